/*
 * Runs one child process at a time, with pid_ at -1 whenever there is nothing left to signal or
 * reap.
 */
#include "tests/support/logged_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

#include "tests/support/tied_process.h"
#include "tests/support/wait.h"

namespace brevanto::test {

void LoggedProgram::start(const std::vector<std::string>& arguments,
                          const std::filesystem::path& log) {
  ProgramStart how;
  how.arguments = arguments;
  how.open(0, "/dev/null", O_RDONLY).open(1, log).dup(1, 2);
  if (start_tied(how, pid_) != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + arguments.front());
  }
}

bool LoggedProgram::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // WNOHANG yields 0 while the child still runs, so a poll never blocks.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void LoggedProgram::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Polling through exited() also reaps the child, so SIGKILL goes only to one that outlasted the
  // wait.
  if (!wait_until([this] { return exited(); })) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace brevanto::test
