#include "foundation/file_stat_unix.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace fileops {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kWriteBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
constexpr fs::perms kReadBits = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

// A folder's identity on disk, whatever path led to it.
using FolderId = std::pair<dev_t, ino_t>;

FolderId identify(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    throw fs::filesystem_error("stat", folder, std::error_code(errno, std::generic_category()));
  }
  return {st.st_dev, st.st_ino};
}

bool hasAny(const fs::file_status& status, fs::perms bits) {
  // A status that could not be read says nothing about permissions.
  if (status.type() == fs::file_type::none) return false;
  return (status.permissions() & bits) != fs::perms::none;
}

// Sums the regular files below `folder`. `chain` holds the folders being summed
// further up, so a link back to one of them is skipped instead of being entered
// until the path grows too long.
std::uint64_t sumFolder(const fs::path& folder, std::vector<FolderId>& chain, logger::logger& log) {
  std::uint64_t sum = 0;
  bool entered = false;
  try {
    chain.push_back(identify(folder));
    entered = true;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      // One entry that cannot be examined (a link loop) must not hide its
      // siblings: it is logged and the listing goes on.
      try {
        if (fs::is_directory(fs::status(entry.path()))) {
          FolderId id = identify(entry.path());
          if (std::find(chain.begin(), chain.end(), id) != chain.end()) continue;
          sum += sumFolder(entry.path(), chain, log);
        } else if (fs::is_regular_file(entry.path())) {
          sum += fs::file_size(entry.path());
        }
      } catch (const std::exception& e) {
        if (log.isEnabled(logger::ERROR)) log.error(" exception in calculateFolderSize ", e.what());
      }
    }
  } catch (const std::exception& e) {
    if (log.isEnabled(logger::ERROR)) log.error(" exception in calculateFolderSize ", e.what());
  }
  if (entered) chain.pop_back();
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
  std::vector<FolderId> chain;
  try {
    return sumFolder(folder.getStdPath(), chain, *logger_);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error(" exception in calculateFolderSize ", e.what());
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
