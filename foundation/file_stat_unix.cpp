#include "foundation/fileops/file_stat_unix.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

namespace fileops {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kWriteBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
constexpr fs::perms kReadBits = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

// A file's or folder's identity on disk, whatever path led to it.
using FileId = std::pair<dev_t, ino_t>;

// The status of `path`, links followed; false for a path that is not there
// (a dangling link), which adds nothing. Any other failure throws.
[[noreturn]] void failStat(const fs::path& path) {
  throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
}

bool statOf(const fs::path& path, struct stat& status) {
  if (::stat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  failStat(path);
}

bool hasAny(const fs::file_status& status, fs::perms bits) {
  // A status that could not be read says nothing about permissions.
  if (status.type() == fs::file_type::none) return false;
  return (status.permissions() & bits) != fs::perms::none;
}

// What one size calculation has met so far. Links can lead to the same
// folder many times (folders that link to one another in pairs double the
// walk at every level) and to the same file under several names: each is
// counted once.
struct Walk {
  std::set<FileId> folders;
  std::set<FileId> files;
  logger::logger& log;
};

void logWalkError(logger::logger& log, const std::exception& e) {
  if (log.isEnabled(logger::ERROR)) log.error(" exception in calculateFolderSize ", e.what());
}

// Sums the regular files below `folder`, which the walk has already entered.
std::uint64_t sumFolder(const fs::path& folder, Walk& walk) {
  std::uint64_t sum = 0;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      // One entry that cannot be examined (a link loop) must not hide its
      // siblings: it is logged and the listing goes on.
      try {
        struct stat status {};
        if (!statOf(entry.path(), status)) continue;
        const FileId id{status.st_dev, status.st_ino};
        if (S_ISDIR(status.st_mode)) {
          if (walk.folders.insert(id).second) sum += sumFolder(entry.path(), walk);
        } else if (S_ISREG(status.st_mode)) {
          if (walk.files.insert(id).second) sum += static_cast<std::uint64_t>(status.st_size);
        }
      } catch (const std::exception& e) {
        logWalkError(walk.log, e);
      }
    }
  } catch (const std::exception& e) {
    logWalkError(walk.log, e);
  }
  return sum;
}

}  // namespace

FileStatUnix::FileStatUnix(const FilePath& path) : FileStat(path) { readStatus(); }

void FileStatUnix::readStatus() {
  try {
    fs::file_status status = fs::status(path_.getStdPath());
    if (status.type() == fs::file_type::not_found) {
      status_ = fs::file_status(fs::file_type::not_found, fs::perms::none);
    } else {
      status_ = status;
    }
  } catch (const std::exception& e) {
    status_ = fs::file_status(fs::file_type::none, fs::perms::unknown);
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Failed to get stat for file '", path_.getFileName(), "' : ", e.what());
    }
  }
}

bool FileStatUnix::isWritable() const { return hasAny(status_, kWriteBits); }

bool FileStatUnix::isReadable() const { return hasAny(status_, kReadBits); }

std::uint64_t FileStatUnix::calculateFolderSize(const FilePath& folder) const {
  Walk walk{{}, {}, *logger_};
  try {
    const fs::path start = folder.getStdPath();
    struct stat status {};
    if (::stat(start.c_str(), &status) != 0) failStat(start);
    walk.folders.insert({status.st_dev, status.st_ino});
    return sumFolder(start, walk);
  } catch (const std::exception& e) {
    logWalkError(*logger_, e);
    return 0;
  }
}

bool FileStatUnix::isDirectory() const {
  if (!path_.exists()) return false;
  return status_.type() == fs::file_type::directory;
}

std::uint64_t FileStatUnix::getSize() const {
  if (!path_.exists()) return 0;
  if (status_.type() == fs::file_type::directory) return calculateFolderSize(path_);
  return fs::file_size(path_.getStdPath());
}

FilePath FileStatUnix::copyTo(const FilePath& fileName, const FilePath& folder) const {
  folder.createFolder();
  try {
    if (!fileName.isPlainFileName()) {
      throw fs::filesystem_error("not a plain file name", fs::path(fileName.toString()),
                                 std::make_error_code(std::errc::invalid_argument));
    }
    FilePath target = folder;
    target.append(fileName);
    fs::path destination = target.getStdPath();
    std::error_code probe;
    bool destinationWasThere = fs::symlink_status(destination, probe).type() != fs::file_type::not_found;
    try {
      fs::copy_file(path_.getStdPath(), destination);  // fails when the destination exists
    } catch (const fs::filesystem_error& e) {
      // A copy cut short (disk full) must not leave a partial file that later
      // copies would take for the real one.
      if (!destinationWasThere && e.code() != std::errc::file_exists) {
        std::error_code ignored;
        fs::remove(destination, ignored);
      }
      throw;
    }
    return target;
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Cannot copy file: ", e.what());
    return FilePath();
  }
}

}  // namespace fileops
