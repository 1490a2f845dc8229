#pragma once
// An exclusive lock shared by the processes of the product, held on a lock
// file beside a file they all rewrite (the configuration). A process takes it
// around read, change and replace, so no process's change is lost to another
// that stores at the same time. The lock goes with the descriptor: a process
// that dies releases it.

#include <chrono>
#include <memory>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class FileLock {
 public:
  // Opens the lock file (created with mode 0600; a link at its name is
  // refused) and waits at most `bound` for the lock. Never throws: a lock that
  // could not be had is logged at ERROR on the "FileLock" logger and
  // locked() is false.
  FileLock(const fileops::FilePath& lockFile, std::chrono::milliseconds bound);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};
