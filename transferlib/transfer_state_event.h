#pragma once

#include <cstdint>
#include <string>

#include "transferlib/transfer_notification.h"

namespace Brevanto::Dvt {

enum TransferState : int32_t {
  IDLE = 0,
  STARTED = 1,
  CONNECTING = 2,
  CONNECTED = 3,
  QUEUED = 4,
  TRANSFERRING = 5,
  DISCONNECTING = 6,
  DISCONNECTED = 7,
  FAILURE = 8,
  CANCELING = 9,
  FAILED = 10,
  CANCELED = 11,
  COMPLETED = 12,
};

// A transfer entered a new state.
class TransferStateEvent : public TransferNotification {
 public:
  TransferStateEvent(TransferState state, const std::string& transferId);

  TransferState getTransferState() const {
    return static_cast<TransferState>(getIntValue("TransferState"));
  }
  // "UNKNOWN" for a value without a name.
  static std::string stateName(TransferState state);
};

}  // namespace Brevanto::Dvt
