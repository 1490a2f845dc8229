#include "foundation/logfiles/log_file_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/fileops/write_all.h"

namespace {

// The first line of a daily rotated file; older files written by the same
// channel carry it too, so it stays as it is.
const std::string kCreatedTag = "# Log file created/rotated ";

const Poco::Timespan kDay(1, 0, 0, 0, 0);

std::string describe(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

bool isPrivateMode(mode_t mode) {
  mode &= 07777;
  return mode == 0600 || mode == 0640;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::string archiveName(const std::string& path, int n) { return path + "." + std::to_string(n); }

// When a file that is already there was started: the time on its first line,
// or else its last change.
Poco::Timestamp startOf(int fd, const struct stat& status) {
  char head[128];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n > 0) {
    std::string line(head, static_cast<std::size_t>(n));
    line = line.substr(0, line.find('\n'));
    Poco::DateTime when;
    int zone = 0;
    if (line.starts_with(kCreatedTag) &&
        Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::RFC1036_FORMAT,
                                       line.substr(kCreatedTag.size()), when, zone)) {
      return when.timestamp();
    }
  }
  return Poco::Timestamp::fromEpochTime(status.st_mtime);
}

}  // namespace

LogFileChannel::LogFileChannel(std::string path, std::int32_t rotationSizeMb)
    : path_(std::move(path)),
      rotationBytes_(rotationSizeMb > 0 ? std::uint64_t(rotationSizeMb) * 1024 * 1024 : 0) {}

LogFileChannel::~LogFileChannel() { closeFile(); }

void LogFileChannel::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) openFile();
}

void LogFileChannel::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeFile();
}

void LogFileChannel::log(const Poco::Message& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) openFile();
  if (mustRotate()) rotate();
  if (rotationBytes_ == 0 && size_ == 0) {
    createdAt_.update();
    write(kCreatedTag + Poco::DateTimeFormatter::format(createdAt_,
                                                        Poco::DateTimeFormat::RFC1036_FORMAT));
  }
  write(message.getText());
}

// Created with mode 0600 in the same call that opens it, so no other user can
// open it in between; a link at the name makes the open fail.
void LogFileChannel::openFile() {
  int fd = ::open(path_.c_str(),
                  O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
  if (fd < 0) throw Poco::FileException("cannot open log file", describe(path_, errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    throw Poco::FileException("log file is not a regular file", path_);
  }
  // An existing file may have been readable by others (or the umask took
  // away the owner's bits); a file we cannot make private is not used.
  if (!isPrivateMode(status.st_mode) && ::fchmod(fd, 0600) != 0) {
    int error = errno;
    ::close(fd);
    throw Poco::FileException("cannot make log file private", describe(path_, error));
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(status.st_size);
  if (rotationBytes_ == 0 && size_ > 0) createdAt_ = startOf(fd, status);
}

void LogFileChannel::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogFileChannel::mustRotate() const {
  if (size_ == 0) return false;
  if (rotationBytes_ != 0) return size_ >= rotationBytes_;
  return Poco::Timestamp() - createdAt_ >= kDay.totalMicroseconds();
}

// <path>.N becomes <path>.N+1 from the oldest down, then the file becomes
// <path>.0. Renames replace names and never follow links. When one fails the
// file is kept and appended to, so no archive is overwritten.
void LogFileChannel::rotate() {
  closeFile();
  int unused = 0;
  while (exists(archiveName(path_, unused))) ++unused;
  bool shifted = true;
  for (int n = unused; n > 0 && shifted; --n) {
    shifted = ::rename(archiveName(path_, n - 1).c_str(), archiveName(path_, n).c_str()) == 0;
  }
  if (shifted) ::rename(path_.c_str(), archiveName(path_, 0).c_str());
  openFile();
}

void LogFileChannel::write(const std::string& text) {
  const std::string line = text + "\n";
  const std::size_t written = fileops::writeAll(fd_, line);
  size_ += written;
  if (written != line.size()) throw Poco::WriteFileException(describe(path_, errno));
}
