#pragma once

#include <cstdint>
#include <optional>

#include "transferlib/transfer_notification.h"

namespace Brevanto::Dvt {

// One plane's transport counters: the engine's control channel or its data
// channel.
struct TransferPlaneCounters {
  uint64_t lossPer10000 = 0;
  uint64_t packetsSent = 0;
  uint64_t packetsResent = 0;
  uint64_t packetsAcked = 0;
  uint64_t packetsRead = 0;
  uint64_t rejectedDuplicates = 0;
  uint64_t rejectedLeft = 0;
  uint64_t rejectedRight = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesResent = 0;
  uint64_t bytesAcked = 0;
  uint64_t bytesRead = 0;
};

// The counters a progress notification carries, in the order consumers copy
// them position by position.
struct TransferProgressCounters {
  TransferPlaneCounters control;
  TransferPlaneCounters data;
  uint64_t filesTransferred = 0;
  uint64_t filesSkipped = 0;
  uint64_t filesFailed = 0;
};

// How far a transfer has come: bytes, percent, seconds left and the current
// rate in bits per second.
class TransferProgress : public TransferNotification {
 public:
  TransferProgress(const std::string& transferId, uint64_t bytesTransferred, uint64_t totalBytes,
                   uint8_t percentComplete, uint64_t eta, uint64_t formattedRate,
                   const std::optional<TransferProgressCounters>& counters = std::nullopt);

  uint64_t getBytesTransferred() const { return getIntValue("bytesTransferred"); }
  uint64_t getTotalBytes() const { return getIntValue("totalBytes"); }
  uint8_t getPercentComplete() const {
    return static_cast<uint8_t>(getIntValue("percentComplete"));
  }
  uint64_t getETA() const { return getIntValue("ETA"); }
  uint64_t getFormattedRate() const { return getIntValue("formattedRate"); }
  const TransferProgressCounters& getCounters() const { return counters_; }

 private:
  TransferProgressCounters counters_;
};

}  // namespace Brevanto::Dvt
