#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process_table.h"

namespace platform {
namespace {

constexpr std::chrono::milliseconds kRetryEvery{20};

// Written after the holder's id once its ordered stop has begun.
constexpr char kEnding[] = " ending";

struct Holder {
  pid_t pid = 0;  // 0 when none is written
  bool ending = false;
};

// The holder the file's first line names: "<pid>\n" or "<pid> ending\n".
Holder readHolder(int fd) {
  char text[48] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0) return {};
  const bool ending = std::strncmp(end, kEnding, sizeof kEnding - 1) == 0;
  if (ending) end += sizeof kEnding - 1;
  if (*end != '\n' && *end != '\0') return {};
  return {static_cast<pid_t>(pid), ending};
}

// Whether the lock may be released soon: its holder is ending, has ended,
// or is a copy at its start that has not written its id yet.
bool onItsWayOut(const Holder& holder) {
  return holder.pid == 0 || holder.ending || hasEnded(holder.pid);
}

void writeHolder(int fd, const std::string& line) {
  // Only for the next copy: a failed write costs nothing more.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
  }
}

}  // namespace

InstanceLock::InstanceLock(const std::string& file, std::chrono::milliseconds bound) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd_ < 0) {
    error_ = "cannot open " + file + ": " + std::strerror(errno);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = "cannot lock " + file + ": " + std::strerror(errno);
      return;
    }
    const Holder holder = readHolder(fd_);
    if (!onItsWayOut(holder) || std::chrono::steady_clock::now() >= deadline) {
      holder_ = holder.pid;
      return;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  held_ = true;
  writeHolder(fd_, std::to_string(::getpid()) + "\n");
}

void InstanceLock::markEnding() {
  if (held_) writeHolder(fd_, std::to_string(::getpid()) + kEnding + "\n");
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace platform
