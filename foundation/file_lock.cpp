#include "foundation/fileops/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Holders only read and replace one small file, so a short poll finds the
// lock free soon after it is released.
constexpr std::chrono::milliseconds kRetryEvery{5};

}  // namespace

FileLock::FileLock(const fileops::FilePath& lockFile, std::chrono::milliseconds bound) {
  auto log = logger::getLogger("FileLock");
  fd_ = ::open(lockFile.toString().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd_ < 0) {
    if (log->isEnabled(logger::ERROR)) {
      log->error("cannot open lock file ", lockFile.toString(), ": ", std::strerror(errno));
    }
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int error = 0;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return;
    }
    error = errno;
    if (error != EWOULDBLOCK && error != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryEvery);
  }
  if (log->isEnabled(logger::ERROR)) {
    log->error("cannot lock ", lockFile.toString(), ": ",
               error == EWOULDBLOCK ? "held by another process" : std::strerror(error));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}
