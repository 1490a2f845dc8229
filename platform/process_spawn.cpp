/*
 * Starts programs in sessions of their own and collects them once they end, so that they do not
 * stay as zombies. spawnDetached records each process id in one process-wide list; every later
 * start, and reapEndedPrograms, goes through that list without blocking on a running program. The
 * list's mutex guards all of this.
 */
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

extern char** environ;

namespace platform {

namespace {

// Programs started here that have not been collected yet.
struct Started {
  std::mutex mutex;
  std::vector<pid_t> pids;
};

Started& started() {
  static Started instance;
  return instance;
}

// The caller holds the mutex. Waiting for each id by itself leaves the program's other children to
// whoever started them; a result of 0 means still running, and the id stays.
void reapLocked(std::vector<pid_t>& pids) {
  std::erase_if(pids, [](pid_t pid) {
    int status = 0;
    pid_t result = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: collected elsewhere already.
    return result == pid || (result < 0 && errno == ECHILD);
  });
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the error of the first step that failed.
  int prepare() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask and default sets below take effect only with their flags set here.
    int rc = posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &none);
    // Ignored signals would otherwise stay ignored in the new program.
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    // The actions run in the order added: descriptor 1 must be open before 2 is made a copy of it.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    // A relative program path is therefore looked up from "/", not from the caller's folder.
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions_, "/");
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return rc;
  }

  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

pid_t spawnDetached(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(program);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  // argv points into the strings of `texts`, which must not change or grow until the spawn is
  // done.
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.prepare();
  Started& registry = started();
  std::lock_guard<std::mutex> lock(registry.mutex);
  reapLocked(registry.pids);
  pid_t pid = 0;
  if (rc == 0)
    rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                     environ);
  // Setup and start failures both end here, with the error in rc and not in errno, before an id is
  // recorded.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), program);
  registry.pids.push_back(pid);
  return pid;
}

void reapEndedPrograms() {
  Started& registry = started();
  std::lock_guard<std::mutex> lock(registry.mutex);
  reapLocked(registry.pids);
}

}  // namespace platform
