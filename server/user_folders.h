#pragma once
// The storage root and the users' folders in it: every user is confined to the
// folder of its own name directly under the root.

#include <filesystem>
#include <string>

namespace brevanto::server {

class UserFolders {
 public:
  // Throws ConfigError when the root is not an existing folder this process
  // may make folders in.
  explicit UserFolders(const std::filesystem::path& root);

  // The user's folder, made with mode 0700 when missing. Throws
  // std::runtime_error when it cannot be made or is anything but a folder (a
  // link included), or when the name is not a valid user name.
  std::filesystem::path prepare(const std::string& user) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace brevanto::server
