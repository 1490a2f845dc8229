#include "platform/file_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

enum class Lease { granted, refused, unsupported };

// A read lease is refused exactly while the file is open for writing. It is
// given back at once; should a writer open the file in between, the kernel
// signals the break to us: SIGURG, which is ignored unless handled, instead of
// the default SIGIO, which would end the process.
Lease probeLease(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Lease::unsupported;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Lease::granted;
  }
  // EACCES: another user's file; EINVAL: no leases on this file system.
  return errno == EAGAIN ? Lease::refused : Lease::unsupported;
}

bool isProcessId(const char* name) {
  if (*name < '1' || *name > '9') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The open flags of one descriptor from its fdinfo ("flags:\t0100002"); -1
// when they cannot be read (the process or descriptor has gone).
long descriptorFlags(const std::string& pid, const char* fd) {
  const std::string path = "/proc/" + pid + "/fdinfo/" + fd;
  const int info = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return -1;
  char text[512];
  const ssize_t got = ::read(info, text, sizeof text - 1);
  ::close(info);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return -1;
  return std::strtol(flags + std::strlen("flags:"), nullptr, 8);
}

// Adds to `found` those of `files` that process `pid` holds open for writing.
void scanProcess(const std::string& pid, const std::set<FileId>& files, std::set<FileId>& found) {
  const std::string folder = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return;  // another user's process, or gone
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat status {};
    // Follows the descriptor's link to the open file itself.
    if (::fstatat(::dirfd(fds), entry->d_name, &status, 0) != 0) continue;
    const FileId id{status.st_dev, status.st_ino};
    if (files.count(id) == 0 || found.count(id) != 0) continue;
    const long flags = descriptorFlags(pid, entry->d_name);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) found.insert(id);
  }
  ::closedir(fds);
}

}  // namespace

std::set<FileId> filesOpenForWriting(const std::set<FileId>& files) {
  std::set<FileId> found;
  if (files.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    if (!isProcessId(entry->d_name)) continue;
    scanProcess(entry->d_name, files, found);
    if (found.size() == files.size()) break;
  }
  ::closedir(proc);
  return found;
}

std::vector<WriterState> findWriters(const std::vector<std::string>& files) {
  std::vector<WriterState> states(files.size(), WriterState::closed);
  // Files whose lease was not allowed, for one pass over /proc.
  std::vector<std::pair<size_t, FileId>> unleased;
  for (size_t i = 0; i < files.size(); ++i) {
    // Non-blocking: a fifo must not wait for a writer, and a file under
    // another holder's lease must not wait for its break.
    const int fd =
        ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case ENOENT:
        case ENOTDIR: states[i] = WriterState::missing; break;
        case ELOOP: states[i] = WriterState::notAFile; break;
        case EWOULDBLOCK: states[i] = WriterState::writing; break;
        default: states[i] = WriterState::unreadable; break;
      }
      continue;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      states[i] = WriterState::notAFile;
    } else {
      switch (probeLease(fd)) {
        case Lease::granted: states[i] = WriterState::closed; break;
        case Lease::refused: states[i] = WriterState::writing; break;
        case Lease::unsupported:
          unleased.emplace_back(i, FileId{status.st_dev, status.st_ino});
          break;
      }
    }
    ::close(fd);
  }
  if (unleased.empty()) return states;
  std::set<FileId> ids;
  for (const auto& [index, id] : unleased) ids.insert(id);
  const std::set<FileId> open = filesOpenForWriting(ids);
  for (const auto& [index, id] : unleased) {
    states[index] = open.count(id) != 0 ? WriterState::writing : WriterState::closed;
  }
  return states;
}

}  // namespace platform
