/*
 * Keeps a table of handlers keyed by transfer id and passes an event to the handler entered under
 * its id; an event with no entry is dropped. Entries leave through removeTransferEventHandler,
 * called directly or by way of the completed message that start subscribes to and stop gives up.
 * The two look-ups scan the same table to find a transfer by who ordered it.
 */
#include "user/portal/transfer_event_delegator.h"

#include <exception>

#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "user/portal/transfer_event_handler.h"

namespace {

// The look-ups compare these with getTypeName, so a handler that returns any other text is passed
// over by both.
constexpr char kApiHandler[] = "ApiTransferEventHandler";
constexpr char kAutoDeliveryHandler[] = "AutoDeliveryTransferEventHandler";

// The message is built from the type alone, so it does not carry the transfer's id.
void announce(UserCommandType type) {
  ioc::Container::get<IEventNotifier>()->notify(UserCommandMessage(type));
}

}  // namespace

TransferEventDelegator::TransferEventDelegator()
    : logger_(logger::getLogger("TransferEventDelegator")) {}

void TransferEventDelegator::addTransferEventHandler(
    const std::string& transferId, std::shared_ptr<TransferEventHandler> handler) {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("adding transfer event handler to map for id: ", transferId);
  announce(UserCommandType::ACTIVE_TRANSFER_ADDED);
  std::lock_guard<std::mutex> lock(mutex_);
  // try_emplace leaves an existing entry alone: a second handler for the same id is not entered,
  // and the first goes on getting the events.
  handlers_.try_emplace(transferId, std::move(handler));
}

void TransferEventDelegator::removeTransferEventHandler(const std::string& transferId) {
  std::shared_ptr<TransferEventHandler> removed;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = handlers_.find(transferId);
  if (found == handlers_.end()) return;
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("removing transfer event handler from map for id: ", transferId);
  }
  removed = std::move(found->second);
  handlers_.erase(found);
  announce(UserCommandType::ACTIVE_TRANSFER_REMOVED);
}

void TransferEventDelegator::dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) {
  if (!event) return;
  std::shared_ptr<TransferEventHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = handlers_.find(event->getTransferId().str());
    if (found == handlers_.end()) return;
    handler = found->second;
  }
  // With the lock released, handleEvent may call back into the delegator, even to remove its own
  // entry; std::mutex is not recursive, so the same call under the lock would block on itself.
  handler->handleEvent(std::move(event));
}

bool TransferEventDelegator::isAutoDeliveryTransferRunning(const std::string& autoDeliveryId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, handler] : handlers_) {
    // These getters run under the mutex, so a handler must not call the delegator from them.
    if (handler->getTypeName() == kAutoDeliveryHandler &&
        handler->autoDeliveryId() == autoDeliveryId)
      return true;
  }
  return false;
}

// Returns the table key of the first match in key order, or an empty string when no handler
// matches both values.
std::string TransferEventDelegator::getJsId(const std::string& originator,
                                            const std::string& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, handler] : handlers_) {
    if (handler->getTypeName() != kApiHandler) continue;
    if (!handler->getTransferRequest()) {
      if (logger_->isEnabled(logger::DEBUG))
        logger_->debug("Transfer request ptr is empty. Cannot get jsID");
      continue;
    }
    if (handler->originator() == originator && handler->pageSession() == session) return id;
  }
  return {};
}

void TransferEventDelegator::start() {
  if (subscribed_) return;
  IEventNotifier::Handler handler;
  // The weak pointer is expired unless a shared_ptr already owns the object, so ownership must be
  // in place before start for the weak form to be chosen.
  std::weak_ptr<TransferEventDelegator> self = weak_from_this();
  if (!self.expired()) {
    handler = [self](const UserCommandMessage& message) {
      if (auto delegator = self.lock()) delegator->onTransferCompleted(message);
    };
  } else {
    // Not shared: stop, or the destructor, ends the subscription.
    handler = [this](const UserCommandMessage& message) { onTransferCompleted(message); };
  }
  subscriptionId_ = ioc::Container::get<IEventNotifier>()->subscribe(
      UserCommandType::TRANSFER_COMPLETED, handler);
  // Set only after subscribe has returned, so a start that threw can be tried again.
  subscribed_ = true;
}

TransferEventDelegator::~TransferEventDelegator() {
  // An exception that left the destructor would end the program.
  try {
    stop();
  } catch (const std::exception&) {
    // The bus is gone already, and with it the subscription.
  }
}

void TransferEventDelegator::stop() {
  if (!subscribed_) return;
  // Cleared before the call that may throw, so a second stop returns at once either way.
  subscribed_ = false;
  ioc::Container::get<IEventNotifier>()->unsubscribe(subscriptionId_);
}

void TransferEventDelegator::onTransferCompleted(const UserCommandMessage& message) {
  removeTransferEventHandler(message.getParam(user_command_params::kTransferId));
}
