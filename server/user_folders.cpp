/*
 * Settles the storage root once, at construction, and then hands out users' folders directly below
 * it. The constructor refuses a root it cannot work in and keeps the canonical path. Each
 * prepare() opens that path anew and makes or checks one folder relative to the descriptor, which
 * it closes before returning.
 */
#include "server/user_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "server/config_error.h"
#include "server/user_store.h"

namespace brevanto::server {

UserFolders::UserFolders(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    throw ConfigError("storage root " + root.string() + " is not an existing folder");
  }
  root_ = std::filesystem::canonical(root, ec);
  if (ec) throw ConfigError("storage root " + root.string() + ": " + ec.message());
  // Found out here, not at the first user's logon, which would fail for a reason
  // only the log tells.
  if (::faccessat(AT_FDCWD, root_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw ConfigError("storage root " + root.string() + " is not writable by this server (uid " +
                      std::to_string(::geteuid()) + "): " + std::strerror(errno));
  }
}

std::filesystem::path UserFolders::prepare(const std::string& user) const {
  // Must come before the name is used as a path: a valid one has no '/' and no leading '.', so
  // mkdirat can only make something directly under the root.
  if (!UserStore::is_valid_name(user)) throw std::runtime_error("invalid user name");
  int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    throw std::runtime_error("cannot open storage root " + root_.string() + ": " +
                             std::strerror(errno));
  }
  std::string error;
  struct stat info {};
  // Making first and accepting EEXIST leaves no gap between a test and the making; the checks
  // below then judge whatever holds the name, new or old.
  if (::mkdirat(root, user.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::string("cannot make the folder: ") + std::strerror(errno);
  } else if (::fstatat(root, user.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    error = std::string("cannot inspect the folder: ") + std::strerror(errno);
  } else if (!S_ISDIR(info.st_mode)) {
    error = "it is not a folder";
  }
  ::close(root);
  if (!error.empty()) {
    throw std::runtime_error("user folder " + (root_ / user).string() + ": " + error);
  }
  return root_ / user;
}

}  // namespace brevanto::server
