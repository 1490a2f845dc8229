#pragma once
// The user program's own small settings that survive a restart
// ("prevAppVersion", "UserEmail"): text values by key in a private JSON file
// of the configuration folder. Every change replaces the file atomically, so
// a failed write keeps the old values.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

namespace user_defaults_keys {
inline constexpr char kPrevAppVersion[] = "prevAppVersion";
inline constexpr char kUserEmail[] = "UserEmail";
}  // namespace user_defaults_keys

class UserDefaults {
 public:
  // The file's name in the configuration folder.
  static constexpr char kFileName[] = "UserDefaults.json";

  // Reads `file` when it exists; a file that is no JSON object counts as
  // empty (with a WARN line) and is replaced at the next change.
  explicit UserDefaults(fileops::FilePath file);

  // Empty when absent.
  std::string stringForKey(const std::string& key) const;
  // Stores the value and writes the file; false (nothing changed) when the
  // file cannot be written.
  bool setString(const std::string& key, const std::string& value);

 private:
  const fileops::FilePath file_;
  std::shared_ptr<logger::logger> logger_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;  // guarded by mutex_
};
