#pragma once
// Hands a transfer's events from the local link to the handler the user
// program registered for that transfer. Registered in the module registry as
// "23ITransferEventDelegator"; the user program's transfer orchestration
// implements it.

#include <memory>

#include "framework/process/app_events.h"

class ITransferEventDelegator {
 public:
  virtual ~ITransferEventDelegator() = default;
  // A transfer or progress event; one whose transfer has no handler is dropped.
  virtual void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
};
