#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transferlib/file_status_entry.h"

namespace Brevanto::Dvt {

// What a transfer knows about its last run; handed out whole as a copy.
struct TransferStats {
  std::string transferId;
  uint32_t direction = 0;  // 0 upload, 1 download
  uint32_t state = 0;      // TransferState at the last refresh
  uint64_t averageRate = 0;  // bytes per second over the last session
  std::string protocol;
  std::string connectedServer;
  uint16_t currentRetry = 0;
  int64_t filesToTransfer = 0;
  int64_t filesTransferred = 0;
  int64_t filesSkipped = 0;
  int64_t filesInError = 0;
  uint64_t totalBytes = 0;
  uint64_t totalTransferredBytes = 0;
  uint64_t elapsedMs = 0;
  std::vector<FileStatusEntry> fileStatusList;
  std::string hostName;
  std::string ipAddress;
  std::string version;
  uint16_t lastExitCode = 0;
};

}  // namespace Brevanto::Dvt
