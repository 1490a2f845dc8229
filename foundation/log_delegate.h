#pragma once
// How each program starts logging. A request to clear the program's logs
// arrives as a flag file in the log folder (the clear-log command leaves one
// per program, since a running program's log cannot safely be removed by
// another); it is carried out here, before the log file is opened. Then
// LogInit starts, and a first line tells whether the log file can be written;
// when it cannot, the log folder's permissions are repaired.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logfiles/log_init.h"
#include "foundation/logging/logger.h"

class LogDelegate {
 public:
  explicit LogDelegate(std::string processName);
  virtual ~LogDelegate() = default;

  // Runs once, on the start-up thread, before other threads log. Throws what
  // LogInit::start throws (the folder messages) and what the permission repair
  // throws; the caller reports it and goes on without logging. A clearing that
  // fails does not stop logging: it is logged once the log file is open.
  virtual void startLogging(const fileops::FilePath& logFolder,
                            const fileops::FilePath& logSubfolder,
                            const std::string& clearingPattern);

  // ".delete." + process name + ".log", a name only.
  fileops::FilePath getDeleteFlagFile() const { return flagFile_; }

  // Adds the owner's write permission to the log folder and to every entry in
  // it that this process cannot write. Links in the folder are left as they
  // are, and so is what they point to. Throws std::filesystem::filesystem_error
  // when a mode cannot be changed or the folder cannot be listed.
  void fixLogFolderPermissions(const fileops::FilePath& logFolder,
                               const fileops::FilePath& logSubfolder);

 private:
  std::string processName_;
  LogInit logInit_;
  fileops::FilePath flagFile_;
  std::shared_ptr<logger::logger> logger_;
};
