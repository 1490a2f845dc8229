/*
 * Stores a transfer's state number in the notification under "TransferState" and turns such
 * numbers into printable names.
 */
#include "transferlib/transfer_state_event.h"

namespace Brevanto::Dvt {

TransferStateEvent::TransferStateEvent(TransferState state, const std::string& transferId)
    : TransferNotification(transferId) {
  setNotificationType(kTransferStateNotification);
  setIntValue("TransferState", static_cast<uint64_t>(static_cast<int64_t>(state)));
}

std::string TransferStateEvent::stateName(TransferState state) {
  // Indexed by the enum's value, so the order here must follow TransferState: 12 gives
  // "COMPLETED", 13 gives "UNKNOWN".
  static const char* const kNames[] = {
      "IDLE",         "STARTED",       "CONNECTING",   "CONNECTED", "QUEUED",
      "TRANSFERRING", "DISCONNECTING", "DISCONNECTED", "FAILURE",   "CANCELING",
      "FAILED",       "CANCELED",      "COMPLETED",
  };
  if (state < 0 || state >= static_cast<int32_t>(std::size(kNames))) return "UNKNOWN";
  return kNames[state];
}

}  // namespace Brevanto::Dvt
