#pragma once
// One running copy of a program per user: the program holds an exclusive
// lock (flock) on a file of its own in the user's data folder for its whole
// life and writes its process id there, so that a second copy (started by
// hand, or by another install in the same home) finds the first, names it
// and ends instead of running beside it. The lock goes with the process: one
// that dies, however it dies, releases it.
//
//   platform::InstanceLock lock(dataFolder + "/BrevantoClient.lock", 3s);
//   if (!lock.held()) report(lock.holder());
//   ...
//   lock.markEnding();  // the ordered stop begins

#include <sys/types.h>

#include <chrono>
#include <string>

namespace platform {

class InstanceLock {
 public:
  // Opens the lock file (made with mode 0600, never through a link) and
  // waits at most `bound` for the lock while its holder is on its way out
  // (it said so with markEnding, it has ended, or it has not written its
  // id yet): such a copy releases it when it ends. A holder that runs on is
  // named at once. The folder must exist.
  InstanceLock(const std::string& file, std::chrono::milliseconds bound);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return held_; }
  // When not held: the process id the holder wrote, 0 when none can be read.
  pid_t holder() const { return holder_; }
  // Says to a copy that starts now that this one is ending (its ordered
  // stop has begun): that copy waits for the lock instead of ending.
  void markEnding();
  // When not held and not for another holder: why (the file cannot be
  // opened or locked). Empty otherwise.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  pid_t holder_ = 0;
  std::string error_;
};

}  // namespace platform
