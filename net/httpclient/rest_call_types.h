#pragma once
// The kinds of REST call the programs make, each with its fixed number; a
// caller names its kind in its RestCallInfo and the HTTP client module names
// it in its log lines.

#include <cstdint>
#include <string>

enum class RestCallType : std::int32_t {
  downloadUpdateFile = 0,
  transferConfigForDownload = 1,
  transferConfigForUpload = 2,
  analyticsDownloadStats = 3,
  getLatestVersion = 4,
  invalidateToken = 5,
  readConfiguration = 6,
  validateToken = 7,
  transferId = 8,
  transferProgressStats = 9,
  transferManifest = 10,
  transferStarted = 11,
  postTransferEvent = 12,
  createControlChannel = 13,
  metadata = 14,
  postTelemetry = 15,
  kavl = 16,
};

namespace rest_call_types {

// The kind's name, or "UNKNOWN REST CALL TYPE".
std::string name(RestCallType callType);

}  // namespace rest_call_types
