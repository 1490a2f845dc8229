#pragma once
// Runs a command line through the shell and collects what it printed, for
// tests that drive an outside program (a python client, a system tool).

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "tests/support/tied_process.h"

namespace brevanto::test {

// The exit status (-1 when the command did not exit normally) and the
// standard output; add " 2>&1" to the command for its errors too.
inline std::pair<int, std::string> run_command(const std::string& command) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
  ProgramStart how;
  how.arguments = {"/bin/sh", "-c", command};
  how.dup(out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int error = start_tied(how, pid);
  close(out[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; error == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      output.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(out[0]);
  int status = -1;
  if (error == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace brevanto::test
