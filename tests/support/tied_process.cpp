/*
 * Builds the helper's argument list, environment and descriptor actions in the test's process,
 * then spawns the helper and waits on a pipe for its verdict. An int read from the pipe is the
 * errno that stopped the program, while end of file counts as started. The spawn runs on the main
 * thread, or is handed to one lasting thread that callers on other threads share and wait for.
 */
#include "tests/support/tied_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brevanto::test {

namespace {

// Above the descriptors a program is handed, so that no action replaces it.
constexpr int kLowestReportFd = 100;

// A thread that runs what it is handed, one at a time, until the process
// ends: the parent of programs started from threads that may end sooner.
class LastingThread {
 public:
  // The members are already constructed when this body runs, so the detached loop may use them at
  // once; it keeps using them, so the object must never be destroyed.
  LastingThread() {
    std::thread([this] { loop(); }).detach();
  }

  void run(const std::function<void()>& work) {
    // The job lives on this stack frame, which is sound because run returns only after done is
    // set.
    Job job{&work};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&job);
    // Callers and the loop wait on the same condition variable, so waking just one waiter could
    // pick another caller and leave the loop asleep.
    changed_.notify_all();
    changed_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
  };

  [[noreturn]] void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      // Released while the work runs, so that other callers can queue theirs.
      lock.unlock();
      (*job->work)();
      lock.lock();
      // From here the caller may return and its job vanish, so the job is not touched again.
      job->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> queue_;
};

void on_lasting_thread(const std::function<void()>& work) {
  // Only in the main thread does the thread id equal the process id.
  if (gettid() == getpid()) {
    work();
    return;
  }
  // Never destroyed: a thread may start a program until the process ends.
  static LastingThread* const lasting = new LastingThread;
  lasting->run(work);
}

std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // The bound includes the size, so a trailing empty entry counts as the current folder: with
  // "/bin:", start goes 0, 5, and at 5 the folder is ".".
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

ProgramStart& ProgramStart::open(int fd, const std::filesystem::path& path, int flags,
                                 mode_t mode) {
  // The path must not be empty, as start_tied takes an empty one for a dup.
  actions.push_back(Action{fd, path.string(), flags, mode});
  return *this;
}

ProgramStart& ProgramStart::dup(int from, int to) {
  actions.push_back(Action{to, {}, 0, 0, from});
  return *this;
}

std::string tie_program() {
  // A test re-run as another user is handed a copy it can reach.
  if (const char* copy = std::getenv(kTieProgramEnv)) return copy;
  return BREVANTO_TIE_PROGRAM;
}

int start_tied(const ProgramStart& how, pid_t& pid) {
  // Set first, so that the early returns leave -1 too.
  pid = -1;
  if (how.arguments.empty()) return EINVAL;
  // The helper tells why the program could not start; the program's exec
  // closes the pipe, which tells that it runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  for (int& end : report) {
    const int high = fcntl(end, F_DUPFD_CLOEXEC, kLowestReportFd);
    if (high < 0) {
      const int error = errno;
      // Whichever ends were already moved, both entries hold open descriptors here.
      close(report[0]);
      close(report[1]);
      return error;
    }
    close(end);
    end = high;
  }
  const std::string helper = tie_program();
  // For cat with "-u" this gives: helper, the test's pid, "101", "/usr/bin/cat", "cat", "-u"; the
  // helper passes on everything from the fifth word.
  std::vector<std::string> words = {
      helper, std::to_string(getpid()), std::to_string(report[1]),
      find_on_path(how.program.empty() ? how.arguments[0] : how.program)};
  words.insert(words.end(), how.arguments.begin(), how.arguments.end());
  std::vector<char*> argv;
  // These pointers reach into words, which must not change until the spawn is done.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = how.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  // A set but empty list gives the program an empty environment, not the test's.
  if (how.environment) {
    for (std::string& entry : entries) envp.push_back(entry.data());
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], report[1]);  // kept across the exec
  // Run in the order given, so a dup can copy what an earlier open put in place.
  for (const ProgramStart::Action& action : how.actions) {
    if (action.path.empty()) {
      posix_spawn_file_actions_adddup2(&actions, action.from, action.fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, action.fd, action.path.c_str(), action.flags,
                                       action.mode);
    }
  }
  // Comes after the opens, so their relative paths start from the test's folder.
  if (!how.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, how.working_dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The caller's signal mask, also where the lasting thread starts it.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (how.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  int error = 0;
  on_lasting_thread([&] {
    error = posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), envp.data());
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With this write end still open, the read below would never see end of file.
  close(report[1]);
  if (error != 0) {
    close(report[0]);
    pid = -1;
    return error;
  }
  int failed = 0;
  ssize_t n;
  while ((n = read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    // The helper is exiting, so it is reaped here; the caller gets no pid to wait for.
    waitpid(pid, nullptr, 0);
    pid = -1;
    // Never 0, which would mean started.
    return failed != 0 ? failed : ECHILD;
  }
  return 0;
}

void tie_to_parent(pid_t parent) {
  // The signal is asked for before the parent is checked; the other way round, a parent that went
  // in between would go unnoticed.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
}

std::vector<std::string> tied_setpriv(unsigned uid, unsigned gid) {
  return {"/usr/bin/setpriv",
          "--reuid=" + std::to_string(uid),
          "--regid=" + std::to_string(gid),
          "--clear-groups",
          "--pdeathsig",
          "keep"};
}

}  // namespace brevanto::test
