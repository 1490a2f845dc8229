#pragma once

#include <cstdint>
#include <string>

namespace Brevanto::Dvt {

// Where one file of a finished engine session stands.
struct FileStatusEntry {
  std::string path;  // "/" separators
  // "SKIPPED", "WAITING_TO_SEND", "WAITING_TO_DELETE", "SUCCESS", "DELETED" or
  // "FAILED", by the engine's disposition of the file.
  std::string status;
  int64_t size = 0;
  int64_t offset = 0;  // the byte offset the engine reports for the file
  std::string type;    // "F" file, "D" directory, "L" symbolic link
  int64_t modificationTime = 0;
};

}  // namespace Brevanto::Dvt
