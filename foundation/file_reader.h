#pragma once
// Reads a whole file into a string: the configuration file, the folder
// whitelist, flag files, manifests and exclusion lists. Never throws; the
// caller chooses per call whether a failure is also written to the
// "FileReader" log.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class FileReader {
 public:
  // Also takes a path text, through FilePath's constructor.
  explicit FileReader(const fileops::FilePath& path);

  // True when the file existed and all of it was read into `out`, byte for
  // byte. False for a missing file (logged at DEBUG when `logErrors`), a file
  // that cannot be opened (not logged), anything but a regular file (a folder,
  // a fifo, a device: refused without waiting) and a read that fails part way
  // (both logged at ERROR when `logErrors`). `out` always receives what was
  // read, empty when nothing was.
  bool readAll(std::string& out, bool logErrors);

 private:
  fileops::FilePath path_;
  std::shared_ptr<logger::logger> logger_;
};
