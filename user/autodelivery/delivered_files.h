#pragma once
// What an upload subscription has sent from its watched folder, so that no
// rescan of the folder (a network that came back, events the system
// dropped, folders looked through for want of watches) and no restart of
// the program sends a file again: per path, the version of the file that
// went (inode, size and modification time). A version handed to an upload
// is "sending" until its transfer ends; a completed transfer makes it
// delivered and stored, any other end forgets it, so a later look sends it
// again. A changed file (another version) is new.
//
// The delivered versions are kept in a file of the data folder
// ("Delivered/<autoDeliveryId>.json"), private and replaced atomically after
// each change; "sending" lives in memory only. A file that cannot be read is
// logged and taken as empty: the folder is then sent again, nothing is lost.
// Every operation may run on any thread.
//
// File content:
//   {"files": [{"path": <path>, "inode": <n>, "size": <n>, "modified": <ns>}, ...]}
// A path is any bytes a file system takes, and a JSON text holds UTF-8 only:
// a path that is no UTF-8 is written as "pathEscaped" (utf8_text::escape)
// in place of "path", so it is read back byte for byte.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class DeliveredFiles {
 public:
  struct Version {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    bool operator==(const Version& other) const {
      return inode == other.inode && size == other.size && modified == other.modified;
    }
  };
  struct Entry {
    std::string path;
    Version version;
  };

  // `file` empty: nothing is stored, all is kept in memory.
  explicit DeliveredFiles(fileops::FilePath file);
  // The file of a subscription: "Delivered/<autoDeliveryId>.json" in the
  // application's data folder.
  static fileops::FilePath fileOf(const std::string& autoDeliveryId);
  // The version of a file or folder as it is now (links not followed); none
  // when there is nothing there or it is neither.
  static std::optional<Version> versionOf(const std::string& path);

  // Reads the file, once; later calls do nothing. Every other operation
  // reads it first when it has not been read.
  void load();
  // Something was delivered from this folder before, by this run or an
  // earlier one (the file exists).
  bool hasHistory();
  // The path's file, as it is now, went or is going.
  bool isKnown(const std::string& path);

  // The files among `paths` (a folder stands for the files in it) that are
  // not known, as they are now; each is "sending" from now on.
  std::vector<Entry> take(const std::vector<std::string>& paths);
  // The transfer of `entries` completed: they are delivered and stored.
  void delivered(const std::vector<Entry>& entries);
  // The transfer of `entries` did not complete (or never started): they are
  // forgotten, so that a later look sends them again.
  void failed(const std::vector<Entry>& entries);
  // Forgets the delivered files of `folder` that are no longer there.
  void prune(const std::string& folder);

 private:
  void takeOne(const std::string& path, const Version& version, std::vector<Entry>& taken);
  // mutex_ held:
  void loadLocked();
  void save();

  const fileops::FilePath file_;
  mutable std::mutex mutex_;
  bool loaded_ = false;
  bool history_ = false;
  std::map<std::string, Version> delivered_;
  std::map<std::string, Version> sending_;
  std::shared_ptr<logger::logger> log_;
};
