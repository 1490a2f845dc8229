// Runs a program for a test, tied to the test's process: the program gets
// SIGKILL when that process goes. posix_spawn starts this in the program's
// place (with the program's descriptors, folder and session), as it cannot
// ask for that signal itself.
//
//   brevanto-tie PARENT REPORT-FD PROGRAM ARGV0 [ARGUMENT...]
//
// PARENT: the test's process; REPORT-FD: where the error that kept PROGRAM
// from starting is written (errno, as an int); closed by the exec.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 5) return 127;
  const pid_t parent = static_cast<pid_t>(std::atol(argv[1]));
  const int report = std::atoi(argv[2]);
  auto fail = [report](int error) {
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
  };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (getppid() != parent) fail(ESRCH);  // gone before the signal was asked for
  if (fcntl(report, F_SETFD, FD_CLOEXEC) != 0) fail(errno);
  execv(argv[3], argv + 4);
  fail(errno);
}
