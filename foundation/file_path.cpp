/*
 * Keeps a path as plain text and converts it on demand: to std::filesystem for work on the disk,
 * to boost for splitting names. Disk operations go through getStdPath inside a try block, which
 * turns a refused text or a system failure into a logged false.
 */
#include "foundation/fileops/file_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace fileops {

namespace {

const char* const kLoggerName = "FilePath";

}  // namespace

FilePath::FilePath() : FilePath(std::string()) {}

// The other converting constructors and the default one delegate here, so the logger is set for
// them too.
FilePath::FilePath(const std::string& path) : path_(path), logger_(logger::getLogger(kLoggerName)) {}

FilePath::FilePath(const char* path) : FilePath(std::string(path)) {}

FilePath::FilePath(const boost::filesystem::path& path) : FilePath(path.native()) {}

std::filesystem::path FilePath::getStdPath() const {
  if (path_.find('\0') != std::string::npos) {
    throw std::filesystem::filesystem_error("path holds a NUL byte", std::filesystem::path(path_),
                                            std::make_error_code(std::errc::invalid_argument));
  }
  return std::filesystem::path(path_);
}

bool FilePath::exists() const {
  try {
    // Only "not there" answers without throwing; loops, unsearchable parents and
    // over-long names throw and are logged.
    return std::filesystem::exists(getStdPath());
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("exists function throws an exception : ", e.what());
    return false;
  }
}

bool FilePath::createFolder() const {
  try {
    return std::filesystem::create_directories(getStdPath());
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("createfolder function throws an exception : ", e.what());
    return false;
  }
}

bool FilePath::createPrivateFolder() const {
  try {
    std::filesystem::path folder = getStdPath();
    std::vector<std::filesystem::path> missing;
    // Climbs from the target to the first folder that exists, collecting deepest first. With only
    // "/a" present, "/a/b/c" collects "/a/b/c" then "/a/b"; the reverse loop below then makes each
    // parent before its child.
    for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p);
         p = p.parent_path()) {
      missing.push_back(p);
      // The root is its own parent, so without this the climb would not end there.
      if (p == p.parent_path()) break;
    }
    // Each folder is made private in the call that creates it, never loosened
    // and tightened afterwards.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // EEXIST is no failure: another process may have made the folder since the check, and
      // "/a/b/" is collected as well as its parent "/a/b", which names the same folder.
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("mkdir", *it, std::error_code(errno, std::generic_category()));
      }
    }
    // EEXIST also comes from a plain file in the way; this check answers false for it.
    return std::filesystem::is_directory(folder);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("createPrivateFolder function throws an exception : ", e.what());
    return false;
  }
}

bool FilePath::remove() const {
  try {
    std::filesystem::remove_all(getStdPath());
    return true;
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("remove function throws an exception : ", e.what());
    return false;
  }
}

bool FilePath::isEmpty() const {
  if (!exists()) return true;
  // Runs outside any try block, so its filesystem_error reaches the caller.
  return std::filesystem::is_empty(getStdPath());
}

std::string FilePath::getFileName() const { return getBoostPath().filename().string(); }

std::string FilePath::getParentPath() const { return getBoostPath().parent_path().string(); }

bool FilePath::isPlainFileName() const {
  if (path_.empty() || path_ == "." || path_ == "..") return false;
  // Read as unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fall under the 0x20
  // test.
  for (unsigned char c : path_) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void FilePath::append(const FilePath& child) {
  // The front() call below needs a child that is not empty.
  if (child.path_.empty()) return;
  // An empty path gets no separator, so appending "b" to it gives the relative "b", not "/b".
  if (!path_.empty() && path_.back() != '/' && child.path_.front() != '/') path_ += '/';
  path_ += child.path_;
}

}  // namespace fileops
