#pragma once
// The status of one path (type and permission bits), read once when the object
// is made, so a caller can ask several questions about the same moment. The
// status is read following links: a link counts as what it points to and a
// dangling link as missing. Failures go to the "FileStat" logger.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

namespace fileops {

class FileStat {
 public:
  explicit FileStat(const FilePath& path);
  virtual ~FileStat() = default;

  // Any write (0222) or read (0444) bit of the stored permissions. These are the
  // mode bits, not the calling process's own right of access.
  virtual bool isWritable() const = 0;
  virtual bool isReadable() const = 0;

  // Bytes of all regular files below `folder`, links followed.
  virtual std::uint64_t calculateFolderSize(const FilePath& folder) const = 0;

 protected:
  FilePath path_;
  // file_type::none until read, and after a read that failed.
  std::filesystem::file_status status_;
  std::shared_ptr<logger::logger> logger_;
};

}  // namespace fileops
