#pragma once

#include <cstdint>
#include <string>

namespace Brevanto::Dvt {

// One file as a compare handler sees it: the engine's manifest item, or an
// entry of the client's own exclusion lists.
class FileManifestEntry {
 public:
  FileManifestEntry(std::string name, std::string type, int64_t size, int64_t modificationTime);
  FileManifestEntry(std::string name, std::string type, int64_t size, int64_t modificationTime,
                    std::string status);
  virtual ~FileManifestEntry() = default;
  FileManifestEntry(const FileManifestEntry&) = default;
  FileManifestEntry& operator=(const FileManifestEntry&) = default;

  // Path with "/" separators.
  std::string getName() const { return name_; }
  // "F" regular file, "D" directory, "L" symbolic link.
  std::string getType() const { return type_; }
  int64_t getSize() const { return size_; }
  int64_t getModificationTime() const { return modificationTime_; }
  // Empty unless the creator gave one.
  std::string getStatus() const { return status_; }

  // The status does not take part: it says where a file stands, not which file it is.
  bool operator==(const FileManifestEntry& other) const;

 private:
  std::string name_;
  std::string type_;
  int64_t size_;
  int64_t modificationTime_;
  std::string status_;
};

}  // namespace Brevanto::Dvt
