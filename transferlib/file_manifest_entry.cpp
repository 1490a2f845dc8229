/*
 * Builds manifest entries and compares them; the shorter constructor delegates to the longer one
 * with an empty status.
 */
#include "transferlib/file_manifest_entry.h"

#include <utility>

namespace Brevanto::Dvt {

FileManifestEntry::FileManifestEntry(std::string name, std::string type, int64_t size,
                                     int64_t modificationTime)
    : FileManifestEntry(std::move(name), std::move(type), size, modificationTime, std::string()) {}

FileManifestEntry::FileManifestEntry(std::string name, std::string type, int64_t size,
                                     int64_t modificationTime, std::string status)
    : name_(std::move(name)),
      type_(std::move(type)),
      size_(size),
      modificationTime_(modificationTime),
      status_(std::move(status)) {}

// Name, type, size and time must all match, so a file whose size changed from 10 to 12 no longer
// equals its earlier entry.
bool FileManifestEntry::operator==(const FileManifestEntry& other) const {
  return name_ == other.name_ && type_ == other.type_ && size_ == other.size_ &&
         modificationTime_ == other.modificationTime_;
}

}  // namespace Brevanto::Dvt
