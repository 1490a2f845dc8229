/*
 * Writes a progress snapshot into the notification's number entries and keeps the transport
 * counters beside them as a typed struct.
 */
#include "transferlib/transfer_progress.h"

namespace Brevanto::Dvt {

// Without counters the struct is all zeros, so getCounters needs no empty case.
TransferProgress::TransferProgress(const std::string& transferId, uint64_t bytesTransferred,
                                   uint64_t totalBytes, uint8_t percentComplete, uint64_t eta,
                                   uint64_t formattedRate,
                                   const std::optional<TransferProgressCounters>& counters)
    : TransferNotification(transferId), counters_(counters.value_or(TransferProgressCounters{})) {
  setNotificationType(kTransferProgressNotification);
  setIntValue("bytesTransferred", bytesTransferred);
  setIntValue("totalBytes", totalBytes);
  // Widened from 8 bits here, narrowed back by getPercentComplete.
  setIntValue("percentComplete", percentComplete);
  setIntValue("ETA", eta);
  setIntValue("formattedRate", formattedRate);
}

}  // namespace Brevanto::Dvt
