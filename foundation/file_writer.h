#pragma once
// Writes a string as the whole content of a file. The file is replaced
// atomically: the content goes to a temporary file in the same folder, is
// flushed to disk and renamed over the target, so a reader (another process
// included) sees either the old file or the new one, and a failed write keeps
// the old file. An existing target keeps its permission bits (and, where the
// system allows, its owner); a new file gets mode 0600, since some of these
// files hold credentials. A private writer (setPrivate) makes the new file
// 0600 and the writer's own even where the old one was shared, for files
// that hold nothing but secrets. A link at the target's name is never written
// through: the new file replaces the link itself (as a new file, mode 0600)
// and what the link pointed to stays untouched, since target names may come
// from outside. Never throws; the caller chooses per call whether a failure is
// also written to the "FileWriter" log.

#include <memory>
#include <optional>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class FileWriter {
 public:
  FileWriter(const std::string& content, const fileops::FilePath& target);
  // The target stays empty until setFile.
  explicit FileWriter(const std::string& content);

  // The target becomes `path`; nothing is created.
  void setFile(const fileops::FilePath& path);

  // Takes the current target as a folder, creates it with its missing parents,
  // and makes the target baseName + suffix inside it. A name that is not a plain
  // file name (see FilePath::isPlainFileName) makes the next write fail.
  void setTarget(const std::string& baseName, const std::string& suffix);

  // Every later write leaves a file only its writer may read (mode 0600).
  void setPrivate();

  // True when the target now holds exactly the content. On false (logged at
  // ERROR when `logErrors`) the old file, if any, is unchanged.
  bool write(bool logErrors);

  // Why the last write failed; empty after a success.
  const std::string& error() const { return error_; }

 private:
  const std::string content_;
  fileops::FilePath target_;
  std::optional<std::string> refusedName_;  // set by setTarget for a name that may not be used
  bool private_ = false;
  std::string error_;
  std::shared_ptr<logger::logger> logger_;
};
