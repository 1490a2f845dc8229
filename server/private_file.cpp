#include "server/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/config_error.h"

namespace brevanto::server {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const char* step, int error) {
  throw ConfigError("cannot write " + file.string() + ": " + step + ": " + std::strerror(error));
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void write_private_file(const std::filesystem::path& target, std::string_view content) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = ".";
  name.append(target.filename().string()).append(".XXXXXX");
  std::string temp = (folder / name).string();
  // mkostemp creates the file with mode 0600.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail(target, "creating a temporary file", errno);
  int error = 0;
  const char* step = nullptr;
  if (::fchmod(fd, 0600) != 0) {
    error = errno, step = "setting mode 0600";
  } else if (!write_all(fd, content)) {
    error = errno, step = "writing";
  } else if (::fsync(fd) != 0) {
    error = errno, step = "flushing";
  }
  if (::close(fd) != 0 && step == nullptr) error = errno, step = "closing";
  if (step == nullptr && ::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno, step = "renaming the temporary file";
  }
  if (step != nullptr) {
    ::unlink(temp.c_str());
    fail(target, step, error);
  }
  // The rename is durable once the folder is flushed too.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

bool is_shared_with_others(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  return (info.st_mode & 077) != 0;
}

}  // namespace brevanto::server
