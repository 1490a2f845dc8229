#pragma once
// The user program's module that routes every transfer event from
// BrevantoClient to the handler of its transfer, and drops a handler once it
// announces "Transfer completed" on the command bus. One mutex guards the
// table in every operation and is never held while a handler works, so
// handlers may be entered and withdrawn from any thread while events flow;
// a handler being given an event lives until that call returns.
//
// Owned by a shared pointer, the bus holds only a weak reference to it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "user/portal/i_transfer_event_delegator.h"

class TransferEventDelegator : public ITransferEventDelegator,
                               public IProcessModule,
                               public std::enable_shared_from_this<TransferEventDelegator> {
 public:
  TransferEventDelegator();
  ~TransferEventDelegator() override;

  void addTransferEventHandler(const std::string& transferId,
                               std::shared_ptr<TransferEventHandler> handler) override;
  void removeTransferEventHandler(const std::string& transferId) override;
  bool isAutoDeliveryTransferRunning(const std::string& autoDeliveryId) override;
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  std::string getJsId(const std::string& originator, const std::string& session) override;

  std::string getName() const override { return "TransferEventDelegator"; }
  void initialize() override {}
  // Subscribes to "Transfer completed" on the command bus.
  void start() override;
  void stop() override;
  void cleanup() override {}

  // The bus's "Transfer completed": drops the handler of its "transferid".
  void onTransferCompleted(const UserCommandMessage& message);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TransferEventHandler>> handlers_;
  std::shared_ptr<logger::logger> logger_;
  std::uint64_t subscriptionId_ = 0;
  bool subscribed_ = false;
};
