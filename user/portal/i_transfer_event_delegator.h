#pragma once
// The table of the user program's running transfers: each transfer's event
// handler under the id BrevantoClient gave the transfer. The transfer
// generators enter and withdraw handlers, the link to BrevantoClient hands
// every transfer event here, and the browser transfer API and auto-delivery
// ask which transfers run. Registered in the module registry as
// "23ITransferEventDelegator".

#include <memory>
#include <string>

#include "framework/process/app_events.h"

class TransferEventHandler;

class ITransferEventDelegator {
 public:
  virtual ~ITransferEventDelegator() = default;

  // Enters the handler under the id unless the id already has one (the first
  // stays); announces "Active transfer added" either way.
  virtual void addTransferEventHandler(const std::string& transferId,
                                       std::shared_ptr<TransferEventHandler> handler) = 0;
  // Drops the id's handler and announces "Active transfer removed"; an id
  // without a handler changes and announces nothing.
  virtual void removeTransferEventHandler(const std::string& transferId) = 0;
  // Whether an auto-delivery transfer of that subscription is registered.
  virtual bool isAutoDeliveryTransferRunning(const std::string& autoDeliveryId) = 0;
  // Hands a transfer or progress event to its transfer's handler; one whose
  // transfer has no handler is dropped.
  virtual void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) = 0;
  // The transfer id of the browser transfer that page (originator and
  // session) ordered; the smallest id when there are several, empty for none.
  virtual std::string getJsId(const std::string& originator, const std::string& session) = 0;
};
