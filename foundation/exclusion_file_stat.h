#pragma once
// Whether a file is one never transferred automatically (folder settings,
// thumbnails and the names the user adds in the configuration), and whether a
// watched folder holds anything else. Names are matched whole, in lower case,
// against the configuration's automatic exclusion list, which is looked up in
// the module registry at each check.

#include <memory>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class ExclusionFileStat {
 public:
  explicit ExclusionFileStat(const fileops::FilePath& path);
  virtual ~ExclusionFileStat() = default;

  // The object's own path.
  virtual bool isExcluded();
  // Throws std::out_of_range when no configuration is registered.
  bool isExcluded(const fileops::FilePath& path);

  // True when the folder holds only excluded files (no sub-folder, not even
  // an empty one), or nothing. A folder that cannot be read counts as empty,
  // with an ERROR line, so nothing is uploaded from it.
  bool emptyExceptForExcludedFiles();

 private:
  fileops::FilePath path_;
  std::vector<std::string> exclusionList_;
  std::shared_ptr<logger::logger> logger_;
};
