#pragma once
// A path held as text, with the few file-system operations the application code
// needs. The operations never throw (except where noted): a failure is logged
// at DEBUG on the "FilePath" logger and answered with false, so callers can
// probe paths that may be missing, unreadable or half-removed.
//
// Names and parents follow boost::filesystem path rules: the file name of
// "/a/b/" is "." and that of "/" is "/".

#include <filesystem>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "foundation/logging/logger.h"

namespace fileops {

class FilePath {
 public:
  FilePath();  // the empty path
  FilePath(const std::string& path);
  FilePath(const char* path);
  FilePath(const boost::filesystem::path& path);
  virtual ~FilePath() = default;

  FilePath(const FilePath&) = default;
  FilePath& operator=(const FilePath&) = default;

  // Whether the path exists now, links followed (a dangling link does not).
  bool exists() const;

  // Creates the folder and its missing parents. False when it already existed
  // or could not be made.
  bool createFolder() const;

  // Creates the folder and its missing parents, each new one with mode 0700:
  // the user's own folders for configuration and credentials. Folders that
  // already exist keep their mode. True when the path is a folder afterwards.
  bool createPrivateFolder() const;

  // Removes a file, a link (never its target) or a folder with all it holds.
  // True when nothing is left, also when nothing was there.
  virtual bool remove() const;

  // True for a missing path, an empty folder or an empty file. Throws
  // std::filesystem::filesystem_error when an existing path cannot be examined
  // (a folder that cannot be read).
  virtual bool isEmpty() const;

  std::string getFileName() const;    // the last element
  std::string getParentPath() const;  // all but the last element
  std::string toString() const { return path_; }
  boost::filesystem::path getBoostPath() const { return boost::filesystem::path(path_); }

  // The path for std::filesystem calls. Throws std::filesystem::filesystem_error
  // for a text holding a NUL byte, which a system call would silently cut short.
  std::filesystem::path getStdPath() const;

  // A single plain name: not empty, not "." or "..", without "/", NUL or
  // control characters. Names that arrive from outside must be of this kind
  // before they are appended to a folder.
  bool isPlainFileName() const;

  // Appends `child` below this path with exactly one separator between them;
  // a child beginning with "/" is still put below ("/a" + "/b" is "/a/b").
  void append(const FilePath& child);

 private:
  std::string path_;
  std::shared_ptr<logger::logger> logger_;
};

}  // namespace fileops
