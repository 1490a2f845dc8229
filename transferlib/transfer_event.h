#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transferlib/transfer_notification.h"

namespace Brevanto::Dvt {

enum TransferEventType : int32_t {
  PRE_TRANSFER_EVENT = 0,
  TRANSFER_QUEUED = 1,
  PRE_FILE_EVENT = 2,
  TRANSFER_CANCELLED_EVENT = 3,
  BANDWIDTH_THROTTLE_EVENT = 4,
  RESTART_EVENT = 5,
  POST_TRANSFER_EVENT = 6,
};

// Attribute keys the transfer's events carry.
inline constexpr char kEventSource[] = "SOURCE";
inline constexpr char kEventWaitTimeEstimate[] = "WAIT_TIME_ESTIMATE";
inline constexpr char kEventBandwidthThrottle[] = "BANDWIDTH_THROTTLE";
inline constexpr char kEventCurrentRetry[] = "currentRetry";
inline constexpr char kEventConnectedServer[] = "connected_server";
inline constexpr char kEventUsedRelay[] = "used_relay";

// Something a transfer reports on its way: connected, queued, a file begins,
// cancelled, throttled, restarting, done. Attributes become text values.
class TransferEvent : public TransferNotification {
 public:
  // An attribute named like a fixed key replaces that key's value.
  TransferEvent(TransferEventType type, const std::string& transferId,
                const std::map<std::string, std::string>& attributes, const std::string& message);

  TransferEventType getEventType() const {
    return static_cast<TransferEventType>(getIntValue("event_type"));
  }
  std::string getEventMessage() const { return getStringValue("event_message"); }
  std::string getAttribute(const std::string& key) const { return getStringValue(key); }
  // "UNKNOWN" for a value without a name.
  static std::string eventTypeName(TransferEventType type);
};

}  // namespace Brevanto::Dvt
