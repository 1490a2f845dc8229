/*
 * Checks, removes and moves single files by path for callers that got the path from elsewhere. The
 * checks use lstat, which looks at a link itself and not at its target. Errors come back as text
 * through an out parameter, which is left untouched on success except that moveInto's callers
 * should judge by the returned path.
 */
#include "user/portal/manifest_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace manifest_files {

namespace {

// Names tried for a file moved into a folder that already holds its name.
constexpr int kMaxMoveNames = 1000;

}  // namespace

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isFileDirectlyIn(const fileops::FilePath& folder, const std::string& path) {
  // A NUL byte inside the string would end the path early for the C calls, so the file checked
  // would not be the one named.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  const std::filesystem::path file(path);
  for (const std::filesystem::path& segment : file) {
    if (segment == "." || segment == "..") return false;
  }
  if (!fileops::FilePath(file.filename().string()).isPlainFileName()) return false;
  if (!isRegularFile(path)) return false;
  std::error_code error;
  // Compares the folders' identity on disk, not their spelling, so a folder reached through a link
  // still matches; a folder that cannot be examined gives false.
  return std::filesystem::equivalent(file.parent_path(), folder.toString(), error) && !error;
}

bool removeFile(const std::string& path, std::string& error) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    error = "a folder is never removed";
    return false;
  }
  // The file may vanish between lstat and unlink; ENOENT then still counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

std::string moveInto(const std::string& path, const fileops::FilePath& folder, std::string& error) {
  if (!folder.createPrivateFolder()) {
    error = "cannot make the folder " + folder.toString();
    return {};
  }
  const std::string name = std::filesystem::path(path).filename().string();
  for (int n = 0; n < kMaxMoveNames; ++n) {
    fileops::FilePath target = folder;
    // For "a.json" the names tried are "a.json", "a.json.1" and so on up to "a.json.999".
    target.append(n == 0 ? name : name + "." + std::to_string(n));
    // RENAME_NOREPLACE makes the test for a free name and the move one step, so a file created in
    // between is not overwritten. Only EEXIST leads to the next name; another error would not be
    // cured by one.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.toString().c_str(),
                    RENAME_NOREPLACE) == 0) {
      return target.toString();
    }
    if (errno != EEXIST) {
      error = std::strerror(errno);
      return {};
    }
  }
  error = "every name is taken";
  return {};
}

}  // namespace manifest_files
