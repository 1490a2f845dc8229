/*
 * Starts a process's logging in a fixed order: settle the folder, clear old files if a flag file
 * asks for it, start the log, then write a test line. A failure of the clearing is held back as
 * text until there is a log to write it to. An exception from the test line leads to a repair of
 * the write permissions on the folder and its entries.
 */
#include "foundation/logfiles/log_delegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;

fs::path logFolderOf(const std::string& processName, const fileops::FilePath& logFolder,
                     const fileops::FilePath& logSubfolder) {
  LogInit layout(processName);
  layout.setLogFolder(logFolder);
  layout.setLogSubfolder(logSubfolder);
  return layout.getLogFolderPath().getStdPath();
}

// Adds the owner-write bit; a link is refused (EOPNOTSUPP) rather than followed.
void addOwnerWrite(const fs::path& path, int followFlag) {
  struct stat status {};
  int rc = followFlag == 0 ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
  // The mask drops the file type bits that st_mode also carries; a mode of 0444 becomes 0644.
  if (rc == 0)
    rc = ::fchmodat(AT_FDCWD, path.c_str(), (status.st_mode & 07777) | S_IWUSR, followFlag);
  if (rc != 0) {
    throw fs::filesystem_error("cannot make writable", path,
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

// The later initialisers read the member, as the parameter is already moved from, so processName_
// has to be declared before them in the class.
LogDelegate::LogDelegate(std::string processName)
    : processName_(std::move(processName)),
      logInit_(processName_),
      flagFile_(".delete." + processName_ + ".log") {}

void LogDelegate::startLogging(const fileops::FilePath& logFolder,
                               const fileops::FilePath& logSubfolder,
                               const std::string& clearingPattern) {
  logInit_.setLogFolder(logFolder);
  logInit_.setLogSubfolder(logSubfolder);

  std::string clearingError;
  try {
    fileops::FilePath flag = logInit_.getLogFolderPath();
    flag.append(flagFile_);
    // A link in the flag's place is a request too; only the link goes.
    if (fs::exists(fs::symlink_status(flag.getStdPath()))) {
      // The flag goes first, so a clearing that fails is not tried again at the next start.
      flag.remove();
      logInit_.clearLogFiles(clearingPattern);
    }
  } catch (const std::exception& e) {
    clearingError = e.what();
  }

  logInit_.start();

  try {
    logger_ = logger::getLogger("LogDelegate");
    if (logger_->isEnabled(logger::INFO)) logger_->info("testing logger file access");
  } catch (const std::exception&) {
    // An exception from the repair is not caught here and reaches the caller.
    fixLogFolderPermissions(logFolder, logSubfolder);
  }

  if (!clearingError.empty()) {
    logger_ = logger::getLogger("LogDelegate");
    if (logger_->isEnabled(logger::ERROR)) logger_->error("error clearing logs :", clearingError);
  }
}

void LogDelegate::fixLogFolderPermissions(const fileops::FilePath& logFolder,
                                          const fileops::FilePath& logSubfolder) {
  const fs::path folder = logFolderOf(processName_, logFolder, logSubfolder);
  // The folder itself may be a link the user made to keep logs elsewhere.
  addOwnerWrite(folder, 0);
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Links among the entries are skipped, so the repair changes no file elsewhere through one;
    // entries that are already writable keep their mode.
    if (entry.is_symlink() || ::access(entry.path().c_str(), W_OK) == 0) continue;
    addOwnerWrite(entry.path(), AT_SYMLINK_NOFOLLOW);
  }
}
