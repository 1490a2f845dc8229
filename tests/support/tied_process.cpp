#include "tests/support/tied_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace brevanto::test {

namespace {

// Above the descriptors a program is handed, so that no action replaces it.
constexpr int kLowestErrorFd = 100;

// A thread that runs what it is handed, one at a time, until the process
// ends: the parent of programs started from threads that may end sooner.
class LastingThread {
 public:
  LastingThread() {
    std::thread([this] { loop(); }).detach();
  }

  void run(const std::function<void()>& work) {
    Job job{&work};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&job);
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
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> queue_;
};

void on_lasting_thread(const std::function<void()>& work) {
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

// In the forked child: only calls that are safe between fork and exec.
[[noreturn]] void become(const ProgramStart& how, const char* file, char* const* argv,
                         char* const* envp, pid_t parent, const sigset_t& mask, int report) {
  auto fail = [report](int error) {
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
  };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (getppid() != parent) _exit(127);  // gone before the signal was asked for
  if (how.own_session && setsid() < 0) fail(errno);
  for (const ProgramStart::Action& action : how.actions) {
    if (action.path.empty()) {
      if (action.from == action.fd) {
        if (fcntl(action.fd, F_SETFD, 0) != 0) fail(errno);
      } else if (dup2(action.from, action.fd) < 0) {
        fail(errno);
      }
      continue;
    }
    const int opened = ::open(action.path.c_str(), action.flags, action.mode);
    if (opened < 0) fail(errno);
    if (opened != action.fd) {
      if (dup2(opened, action.fd) < 0) fail(errno);
      close(opened);
    }
  }
  if (!how.working_dir.empty() && chdir(how.working_dir.c_str()) != 0) fail(errno);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  execve(file, argv, envp);
  fail(errno);
  _exit(127);
}

}  // namespace

ProgramStart& ProgramStart::open(int fd, const std::filesystem::path& path, int flags,
                                 mode_t mode) {
  actions.push_back(Action{fd, path.string(), flags, mode});
  return *this;
}

ProgramStart& ProgramStart::dup(int from, int to) {
  actions.push_back(Action{to, {}, 0, 0, from});
  return *this;
}

int start_tied(const ProgramStart& how, pid_t& pid) {
  pid = -1;
  if (how.arguments.empty()) return EINVAL;
  const std::string file = find_on_path(how.program.empty() ? how.arguments[0] : how.program);
  std::vector<std::string> arguments = how.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = how.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  if (how.environment) {
    for (std::string& entry : entries) envp.push_back(entry.data());
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  // The child tells why it could not run the program; its exec closes the
  // pipe, which tells that it runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  for (int& end : report) {
    const int high = fcntl(end, F_DUPFD_CLOEXEC, kLowestErrorFd);
    if (high < 0) {
      const int error = errno;
      close(report[0]);
      close(report[1]);
      return error;
    }
    close(end);
    end = high;
  }
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  const pid_t parent = getpid();
  int forkError = 0;
  on_lasting_thread([&] {
    pid = fork();
    if (pid == 0) become(how, file.c_str(), argv.data(), envp.data(), parent, mask, report[1]);
    if (pid < 0) forkError = errno;
  });
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return forkError;
  }
  int error = 0;
  ssize_t n;
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    pid = -1;
    return error != 0 ? error : ECHILD;
  }
  return 0;
}

void tie_to_parent(pid_t parent) {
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
