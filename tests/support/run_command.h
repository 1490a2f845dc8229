#pragma once
// Runs a command line through the shell and collects what it printed, for
// tests that drive an outside program (a python client, a system tool).

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace brevanto::test {

// The exit status (-1 when the command did not exit normally) and the
// standard output; add " 2>&1" to the command for its errors too.
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace brevanto::test
