/*
 * Turns an event type, a message and free attributes into entries of the notification's key/value
 * store, and maps type numbers to their names.
 */
#include "transferlib/transfer_event.h"

namespace Brevanto::Dvt {

TransferEvent::TransferEvent(TransferEventType type, const std::string& transferId,
                             const std::map<std::string, std::string>& attributes,
                             const std::string& message)
    : TransferNotification(transferId) {
  setNotificationType(kTransferEventNotification);
  setIntValue("event_type", static_cast<uint64_t>(static_cast<int64_t>(type)));
  setStringValue("event_message", message);
  // Runs last, so an attribute called event_type would leave text under that key and make
  // getEventType throw std::bad_cast.
  for (const auto& [key, value] : attributes) setStringValue(key, value);
}

std::string TransferEvent::eventTypeName(TransferEventType type) {
  static const char* const kNames[] = {
      "PRE_TRANSFER_EVENT",       "TRANSFER_QUEUED",          "PRE_FILE_EVENT",
      "TRANSFER_CANCELLED_EVENT", "BANDWIDTH_THROTTLE_EVENT", "RESTART_EVENT",
      "POST_TRANSFER_EVENT",
  };
  // For instance, -1 and 7 have no slot.
  if (type < 0 || type >= static_cast<int32_t>(std::size(kNames))) return "UNKNOWN";
  return kNames[type];
}

}  // namespace Brevanto::Dvt
