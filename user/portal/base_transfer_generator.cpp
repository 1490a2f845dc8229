/*
 * Drives a transfer through create, handler registration and start as a chain of asynchronous
 * answers. generate opens an Attempt and sends the create; handleCreateResponse takes its answer,
 * registers the event handler under the new id and sends the start; handleStartResponse ends the
 * chain, or cancels a transfer that may be running unwatched. Each answer handler goes through
 * bind, which drops the answer once the generator is gone, and carries its own Attempt, so an
 * abandoned call is still recognised after a later call has replaced attempt_.
 */
#include "user/portal/base_transfer_generator.h"

#include <exception>

#include "foundation/module/ioc_container.h"
#include "user/portal/i_transfer_event_delegator.h"

BaseTransferGenerator::BaseTransferGenerator()
    : generatorLogger_(logger::getLogger("BaseTransferGenerator")) {}

// Works at the initiator, where abandonPendingCommand leaves the command in place and only marks
// the attempt: here no step of the generator runs for the answer.
void BaseTransferGenerator::cancelPendingCommand() { initiator_.removeCommandCallback(); }

void BaseTransferGenerator::generate(std::shared_ptr<TransferRequest> request, Callback callback) {
  generateTransfer(std::move(request), std::move(callback));
}

std::string BaseTransferGenerator::getTransferId(const CommandResponse& answer) {
  return TransferConfigProperties(answer.getPayload()).getTransferId();
}

// Which of the two forms is returned depends on whether a shared pointer owns the generator at the
// time of this call, not when the answer comes.
BaseTransferGenerator::AnswerHandler BaseTransferGenerator::bind(
    std::function<void(BaseTransferGenerator&, std::shared_ptr<CommandResponse>)> step) {
  std::weak_ptr<BaseTransferGenerator> self = weak_from_this();
  if (!self.expired()) {
    return [self, step = std::move(step)](std::shared_ptr<CommandResponse> answer) {
      // The locked pointer holds the generator until the step returns, even if its last other
      // owner lets go meanwhile.
      if (auto generator = self.lock()) step(*generator, std::move(answer));
    };
  }
  // Not shared: its owner keeps it while its answers may come.
  std::weak_ptr<void> alive = alive_;
  // expired() only tests and holds nothing, so an owner without a shared pointer must not destroy
  // the generator while a step is running.
  return [this, alive, step = std::move(step)](std::shared_ptr<CommandResponse> answer) {
    if (!alive.expired()) step(*this, std::move(answer));
  };
}

// Marks the last generate call only, and does nothing before the first one. The mutex guards the
// pointer attempt_; the flag is atomic because answer handlers read it without that mutex.
void BaseTransferGenerator::abandonPendingCommand() {
  std::lock_guard<std::mutex> lock(attemptMutex_);
  if (attempt_) attempt_->abandoned = true;
}

void BaseTransferGenerator::generateTransfer(std::shared_ptr<TransferRequest> request,
                                             Callback callback) {
  auto attempt = std::make_shared<Attempt>();
  {
    // Entered before the command is sent, so an abandon that comes during the sending already
    // marks this attempt. If a second generate follows, attempt_ names the second, while the first
    // one's handler keeps its own.
    std::lock_guard<std::mutex> lock(attemptMutex_);
    attempt_ = attempt;
  }
  auto handler = bind([request, callback, attempt](BaseTransferGenerator& generator,
                                                   std::shared_ptr<CommandResponse> answer) {
    generator.handleCreateResponse(request, callback, std::move(answer), attempt);
  });
  createTransfer(request, std::move(handler));
}

void BaseTransferGenerator::createTransfer(std::shared_ptr<TransferRequest> request,
                                           AnswerHandler handler) {
  initiator_.initiateTransfer(*request, std::move(handler));
}

// Changes the status in place and leaves the payload: a create answer that came as "ok" reaches
// the caller as "error" with its original content.
void BaseTransferGenerator::fail(std::shared_ptr<CommandResponse>& answer) {
  answer->setStatus(CommandStatus::error);
}

void BaseTransferGenerator::handleCreateResponse(std::shared_ptr<TransferRequest> request,
                                                 Callback callback,
                                                 std::shared_ptr<CommandResponse> answer,
                                                 std::shared_ptr<Attempt> attempt) {
  const std::string masked = TransferConfigMask(answer->getPayload()).mask();
  // Tested before the status, so that a failed create does not call back a caller who has given up
  // either.
  if (attempt->abandoned) {
    // Created for nobody: never started, BrevantoClient drops it in time.
    if (generatorLogger_->isEnabled(logger::WARN))
      generatorLogger_->warn("Create transfer answered after it was given up: ", masked);
    return;
  }
  if (answer->status() != CommandStatus::ok) {
    if (generatorLogger_->isEnabled(logger::ERROR))
      generatorLogger_->error("Create transfer failed: ", masked);
    callback(std::move(answer));
    return;
  }
  // Without an id there is nothing to follow or start.
  const std::string transferId = getTransferId(*answer);
  if (transferId.empty()) {
    if (generatorLogger_->isEnabled(logger::ERROR)) {
      generatorLogger_->error("Create transfer failed: the answer names no transfer id: ", masked);
    }
    fail(answer);
    callback(std::move(answer));
    return;
  }
  // From here on the delegator may hold a handler for the id, so each later way out without a
  // running transfer has to withdraw it.
  try {
    registerEventHandler(transferId, request);
  } catch (const std::exception& e) {
    if (generatorLogger_->isEnabled(logger::ERROR)) {
      generatorLogger_->error("Create transfer failed: cannot register the handler of ", transferId,
                              ": ", e.what());
    }
    fail(answer);
    callback(std::move(answer));
    return;
  }
  try {
    // The callback is copied, not moved, because the catch below still needs it when the sending
    // throws.
    startTransfer(answer->getPayload(), transferId, callback, attempt);
  } catch (const std::exception& e) {
    if (generatorLogger_->isEnabled(logger::ERROR)) {
      generatorLogger_->error("Start transfer failed: cannot send it for ", transferId, ": ",
                              e.what());
    }
    // The start was not sent, so no answer will come to clean up: the handler just entered has to
    // go here, or it would stay under an id that is never started.
    withdrawHandler(transferId);
    fail(answer);
    callback(std::move(answer));
  }
}

void BaseTransferGenerator::startTransfer(const std::string& payload, const std::string& transferId,
                                          Callback callback, std::shared_ptr<Attempt> attempt) {
  auto handler = bind([transferId, callback, attempt](BaseTransferGenerator& generator,
                                                      std::shared_ptr<CommandResponse> answer) {
    generator.handleStartResponse(transferId, callback, std::move(answer), attempt);
  });
  initiator_.startTransfer(payload, std::move(handler));
}

// Sorts the start's answer by status: "ok" ends the chain, "timeout" leads to a cancel, and any
// other status counts as a start that did not happen, which leaves only the handler to remove.
void BaseTransferGenerator::handleStartResponse(const std::string& transferId, Callback callback,
                                                std::shared_ptr<CommandResponse> answer,
                                                std::shared_ptr<Attempt> attempt) {
  const CommandStatus status = answer->status();
  if (attempt->abandoned) {
    if (status == CommandStatus::ok) {
      // Started for nobody: it must not run unwatched.
      if (generatorLogger_->isEnabled(logger::WARN))
        generatorLogger_->warn("Start transfer answered after it was given up; cancelling ",
                               transferId);
      cancelStarted(transferId, [] {});
    } else {
      withdrawHandler(transferId);
    }
    return;
  }
  if (status == CommandStatus::ok) {
    callback(std::move(answer));
    return;
  }
  if (generatorLogger_->isEnabled(logger::ERROR)) {
    generatorLogger_->error("Start transfer failed: ",
                            TransferConfigMask(answer->getPayload()).mask());
  }
  if (status != CommandStatus::timeout) {
    withdrawHandler(transferId);
    callback(std::move(answer));
    return;
  }
  // No answer in time: the transfer may have started all the same.
  cancelStarted(transferId, [callback, answer, attempt] {
    // Read again here, because the caller may give up between the start's timeout and the cancel's
    // answer. The caller gets the start's answer, not the cancel's.
    if (!attempt->abandoned) callback(answer);
  });
}

// `then` is called from the cancel's answer or, when the cancel cannot be sent, from the catch. It
// does not run if the generator is gone before the answer comes, since bind drops that answer.
void BaseTransferGenerator::cancelStarted(const std::string& transferId,
                                          std::function<void()> then) {
  auto answered = [transferId, then](BaseTransferGenerator& generator,
                                     std::shared_ptr<CommandResponse> answer) {
    // "ok": it was running and ends with its own events, which its handler
    // still takes; otherwise nothing of it runs.
    if (!answer || answer->status() != CommandStatus::ok) generator.withdrawHandler(transferId);
    then();
  };
  try {
    initiator_.cancelTransfer(transferId, bind(answered));
  } catch (const std::exception& e) {
    if (generatorLogger_->isEnabled(logger::ERROR))
      generatorLogger_->error("Cannot cancel transfer ", transferId, ": ", e.what());
    withdrawHandler(transferId);
    then();
  }
}

// Exceptions end here because callers go on to run the caller's callback; one that escaped would
// keep the answer from it.
void BaseTransferGenerator::withdrawHandler(const std::string& transferId) {
  try {
    ioc::Container::get<ITransferEventDelegator>()->removeTransferEventHandler(transferId);
  } catch (const std::exception& e) {
    if (generatorLogger_->isEnabled(logger::ERROR)) {
      generatorLogger_->error("Cannot withdraw the handler of ", transferId, ": ", e.what());
    }
  }
}
