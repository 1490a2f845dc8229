#pragma once
// The user's clear-log command. A process cannot safely remove the log files
// that other running processes write, so the command leaves one flag file per
// product program in the log folder and has the product's processes ended;
// each program removes its own logs at its next start (LogDelegate), before it
// opens them.
//
// Ending the processes belongs to the process launcher, which lies above this
// library; it comes in as `terminateAll`, called once the flag files exist.

#include <functional>
#include <memory>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class ClearLogService {
 public:
  ClearLogService(fileops::FilePath logFolder, std::function<void()> terminateAll);

  // Writes the flag files of the launcher, the watchdog, the user program and
  // the client, in that order; a flag file that is already there counts as
  // written. Then calls terminateAll and lets its exceptions pass. When a flag
  // file cannot be written, that is logged, no further one is written and no
  // process is ended.
  void createFlagFiles();

  // The folder of every program's log file.
  const fileops::FilePath& getLogFolder() const { return logFolder_; }

 private:
  fileops::FilePath logFolder_;
  std::function<void()> terminateAll_;
  std::shared_ptr<logger::logger> logger_;
};
