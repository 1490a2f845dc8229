#pragma once
// Turns a path that a user, the portal page or a configuration file gave into
// an absolute, normalised path: "~" becomes the home folder, a relative path
// is taken from the current directory, "." and ".." are collapsed. Works on
// the text only; no link in the path is resolved, and ".." never climbs above
// the root. Never fails.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class FilePathOperations {
 public:
  FilePathOperations();
  virtual ~FilePathOperations() = default;

  // The canonical current directory; the root path (with a WARN line) when it
  // cannot be resolved.
  virtual std::string getCurrentDirectory() const;
  virtual std::string getRootPath() const { return "/"; }

  // Not empty and beginning with neither "/" nor "~" (so "~user/x" is not
  // relative).
  bool isRelativePath(const std::string& path) const;

  // Whether expansion would change more than separators: "/../" anywhere or
  // a leading "~".
  bool containsRelativeItems(const std::string& path) const;

  // The expanded path. "~" alone gives $HOME exactly as set; an empty path
  // gives the root. Without a usable HOME the account's home folder is used.
  std::string expandPath(const fileops::FilePath& path) const;

 private:
  std::string homeFolder() const;

  std::shared_ptr<logger::logger> logger_;
};
