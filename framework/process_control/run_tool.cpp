/*
 * Spawns a program with its standard streams on /dev/null, waits for it up to a bound and folds
 * the result into a ToolOutcome. The wait polls a pidfd, or calls waitpid at short intervals where
 * no pidfd can be opened. After a successful spawn the child is collected once on either way, by
 * the fallback loop itself or by reap, so no zombie is left behind.
 */
#include "framework/process_control/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ToolOutcome runTool(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds bound) {
  ToolOutcome outcome;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // The array only points into the caller's strings, which outlive the spawn call.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (spawned != 0) {
    outcome.failure = program + " could not be started: " + std::strerror(spawned);
    return outcome;
  }
  outcome.started = true;

  // A pidfd becomes readable when the process ends, so poll can wait with a timeout and leave the
  // exit status for reap.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidFd >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      // Worked out anew on each pass, so a signal that interrupts poll does not lengthen the
      // bound. Less than one millisecond left rounds down to 0 and counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{pidFd, POLLIN, 0};
      const int ready = poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0) {
        ended = true;
        break;
      }
      if (ready < 0 && errno != EINTR) break;
    }
    close(pidFd);
  } else {
    // Without pidfds: look every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      // The child is collected at this point, so this branch returns directly; going on to reap
      // would wait for a process that no longer exists.
      if (done == pid) {
        outcome.finished = true;
        outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (outcome.exitStatus != 0) outcome.failure = program + " failed";
        return outcome;
      }
      usleep(5000);
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    reap(pid);
    outcome.failure = program + " did not finish within " + std::to_string(bound.count()) + " ms";
    return outcome;
  }
  const int status = reap(pid);
  outcome.finished = true;
  if (WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
    if (outcome.exitStatus != 0)
      outcome.failure = program + " exited with status " + std::to_string(outcome.exitStatus);
  } else {
    outcome.failure = program + " ended by signal " + std::to_string(WTERMSIG(status));
  }
  return outcome;
}
