#pragma once
// File status on a POSIX file system: permission tests, the size of a file or a
// whole folder tree, and copying a file into a folder without replacing
// anything there.

#include <cstdint>

#include "foundation/fileops/file_path.h"
#include "foundation/fileops/file_stat.h"

namespace fileops {

class FileStatUnix : public FileStat {
 public:
  // Reads the status now. A missing path has no permission bits; a status that
  // cannot be read (unsearchable parent, link loop) is logged at DEBUG.
  explicit FileStatUnix(const FilePath& path);

  // False for a missing path and for a status that could not be read.
  bool isWritable() const override;
  bool isReadable() const override;

  // Hidden files included; fifos, sockets and dangling links add nothing. A
  // folder that cannot be listed is logged at ERROR and adds what was summed
  // before the failure. Each folder and each file counts once, however many
  // links or names lead to it.
  std::uint64_t calculateFolderSize(const FilePath& folder) const override;

  // The path exists now and was a directory when the status was read.
  bool isDirectory() const;

  // 0 for a missing path, the tree's sum for a folder, else the file's size.
  // Throws std::filesystem::filesystem_error for anything that is neither a
  // folder nor a regular file (a fifo) or whose size cannot be read.
  std::uint64_t getSize() const;

  // Copies this file to folder/fileName, creating the folder first. An existing
  // file there is never replaced. Returns the new path, or an empty path on
  // failure (logged at ERROR); a failed copy leaves no partial file behind.
  FilePath copyTo(const FilePath& fileName, const FilePath& folder) const;

 private:
  void readStatus();
};

}  // namespace fileops
