#pragma once
// The user's save-log command: packs the programs' log files and the transfer
// logs into the ZIP archive "DebugLogs.zip" in the log folder, for the user to
// send in. Each entry is one file, deflated at maximum compression, under its
// bare file name (a later one with a name already taken gets " (2)", " (3)"…
// before its extension), so the archive holds no folders.
//
// Only regular files whose name contains ".log" are packed: from the log
// folder itself and from every depth of the transfer log folder. Links are
// never followed, so nothing outside the log folders gets into the archive.
// The archive is built beside the old one and replaces it when complete: a
// failed command leaves the previous archive, and never a partial one.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class CompressLogService {
 public:
  CompressLogService(fileops::FilePath logFolder, fileops::FilePath transferLogFolder);

  // Never throws: a failure is logged at ERROR.
  void compressLogs();

  fileops::FilePath getArchivePath() const;

 private:
  std::shared_ptr<logger::logger> logger_;
  std::string archiveName_;
  fileops::FilePath logFolder_;
  fileops::FilePath transferLogFolder_;
};
