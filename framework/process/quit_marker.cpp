#include "framework/process/quit_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

QuitMarker::QuitMarker(const AppEnvironment& environment)
    : path_(std::filesystem::path(environment.getDataFolder().toString()) / kFileName) {}

bool QuitMarker::present() const {
  std::error_code error;
  // A link in its place counts too: it was not put there by a start.
  return std::filesystem::symlink_status(path_, error).type() !=
         std::filesystem::file_type::not_found;
}

std::string QuitMarker::record() const {
  if (!fileops::FilePath(path_.parent_path().string()).createPrivateFolder()) {
    return "cannot make " + path_.parent_path().string();
  }
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return "cannot write " + path_.string() + ": " + std::strerror(errno);
  // Its presence is the record; the line is for whoever looks at the folder.
  static constexpr char kLine[] = "quit from the menu; cleared when the user starts Brevanto\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, kLine, sizeof kLine - 1);
  ::close(fd);
  return {};
}

std::string QuitMarker::clear() const {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
  return "cannot remove " + path_.string() + ": " + std::strerror(errno);
}
