#pragma once
// Turns one transfer request into a running transfer in BrevantoClient with
// one call: "create_transfer"; once created, the transfer's event handler is
// entered under the new transfer id (before the start, so the first events
// find it) and "start_transfer" is sent; a failed start withdraws the handler
// again. The caller's callback gets the deciding answer once:
//
//   create "ok", start "ok"          the start answer ("ok"); handler stays
//   create not "ok"                  the create answer; nothing registered
//   create "ok" without transfer id  the create answer, its status made
//                                    "error"; nothing registered or started
//   create "ok", start not "ok"      the start answer; handler withdrawn
//   create "ok", start "timeout"     the start answer, once the transfer
//                                    is cancelled; the handler stays until
//                                    the cancel's answer, and goes unless
//                                    that is "ok" (the transfer then ends
//                                    with its own events)
//   pending command withdrawn        nothing (cancelPendingCommand)
//   attempt abandoned                nothing; a transfer it makes never
//                                    runs (abandonPendingCommand)
//
// Failures are logged at ERROR with the answer's payload, secrets masked.
// The generator never retries. The browser transfer API and auto-delivery
// derive from it and make the handler for their kind of request.
//
// Answers run on the command channel's threads. An answer that comes after
// the generator is gone reaches nobody; one owned by a shared pointer is kept
// alive while an answer of its is being handled.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "framework/link/remote_command.h"
#include "requests/transfer_request.h"
#include "user/portal/transfer_event_handler.h"
#include "user/portal/transfer_initiator.h"

class BaseTransferGenerator : public std::enable_shared_from_this<BaseTransferGenerator> {
 public:
  using Callback = std::function<void(std::shared_ptr<CommandResponse>)>;

  BaseTransferGenerator();
  virtual ~BaseTransferGenerator() = default;

  // Withdraws the callback of the last command sent: a pending create's
  // answer then starts nothing; a pending start's answer reaches nobody and
  // the handler stays.
  virtual void cancelPendingCommand();
  // The caller no longer waits for the attempt under way: its callback never
  // runs, a create's "ok" starts nothing, and a start's late "ok" cancels
  // the transfer it started (its handler stays until the cancel's answer).
  void abandonPendingCommand();

  // The entry point. `callback` must not be empty. Throws what the module
  // registry throws for a missing module; nothing is sent then.
  void generate(std::shared_ptr<TransferRequest> request, Callback callback);

  // The root "transferId" of the answer's payload; empty when it has none.
  static std::string getTransferId(const CommandResponse& answer);

 protected:
  using AnswerHandler = TransferInitiator::AnswerCallback;

  // One generate call; abandoned by abandonPendingCommand.
  struct Attempt {
    std::atomic<bool> abandoned{false};
  };

  virtual void generateTransfer(std::shared_ptr<TransferRequest> request, Callback callback);
  virtual void createTransfer(std::shared_ptr<TransferRequest> request, AnswerHandler handler);
  virtual void handleCreateResponse(std::shared_ptr<TransferRequest> request, Callback callback,
                                    std::shared_ptr<CommandResponse> answer,
                                    std::shared_ptr<Attempt> attempt);
  // Makes the handler (createEventHandler) and enters it in the delegator
  // under the id; afterwards the delegator must hold a handler for it.
  virtual void registerEventHandler(const std::string& transferId,
                                    std::shared_ptr<TransferRequest> request) = 0;
  virtual std::shared_ptr<TransferEventHandler> createEventHandler(
      std::shared_ptr<TransferRequest> request) = 0;

  // "start_transfer" with the create answer's payload; `transferId` is the
  // id the handler was entered under.
  void startTransfer(const std::string& payload, const std::string& transferId, Callback callback,
                     std::shared_ptr<Attempt> attempt);
  void handleStartResponse(const std::string& transferId, Callback callback,
                           std::shared_ptr<CommandResponse> answer,
                           std::shared_ptr<Attempt> attempt);
  // Cancels a transfer that may run unwatched; its handler goes unless the
  // cancel's answer is "ok". `then` runs after the answer.
  void cancelStarted(const std::string& transferId, std::function<void()> then);

  // An answer handler that runs `step` on this generator while it exists.
  AnswerHandler bind(
      std::function<void(BaseTransferGenerator&, std::shared_ptr<CommandResponse>)> step);

  TransferInitiator initiator_;
  std::shared_ptr<logger::logger> generatorLogger_;

 private:
  // Withdraws the handler entered under the id; failures are logged.
  void withdrawHandler(const std::string& transferId);
  static void fail(std::shared_ptr<CommandResponse>& answer);

  std::mutex attemptMutex_;
  std::shared_ptr<Attempt> attempt_;  // the last generate call's
  // Gone with the generator: answers check it when no shared pointer owns it.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};
