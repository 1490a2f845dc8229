#pragma once
// Makes the page message of any transfer event with the marshaller of its
// category: progress, status, "event" and error events have one; metadata
// events (the transfer's manifest) have none and give no message. A
// generator is cheap to make and belongs to the thread that made it.

#include <cstdint>
#include <map>
#include <memory>

#include "foundation/logging/logger.h"
#include "user/messaging/session_message.h"
#include "user/portal/transfer_event_marshaller.h"

class TransferEventGenerator {
 public:
  TransferEventGenerator();
  virtual ~TransferEventGenerator() = default;

  // The event's message, originator and session left for the caller; empty
  // when its category has no marshaller or making it failed (DEBUG line).
  std::shared_ptr<MessagingService::SessionMessage> makeEventMessage(
      const std::shared_ptr<AppTransferEventIdentifier>& event);

 private:
  std::map<std::uint32_t, std::shared_ptr<TransferEventMarshaller>> marshallers_;
  std::shared_ptr<logger::logger> logger_;
};
