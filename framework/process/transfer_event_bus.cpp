/*
 * Ties handlers to two process-wide topics, one for transfer events and one for progress, and
 * keeps each subscription's number in the handler itself. That number is what a later remove needs
 * to find the subscription, and registering again goes through the remove first. The two kinds are
 * independent, so a handler registered for both needs both removes before it goes away.
 */
#include "framework/process/transfer_event_bus.h"

#include "framework/process/zelk_topic.h"

namespace {

using TransferTopic = Utilities::ZELK::Topic<std::shared_ptr<AppTransferEvent>>;
using ProgressTopic = Utilities::ZELK::Topic<std::shared_ptr<AppTransferProgressEvent>>;

}  // namespace

// Takes the number by reference so that it is read under the lock; by value, the caller would read
// it before the lock is held.
bool TransferZELKEventBus::registered(const std::uint64_t& number) {
  std::lock_guard<std::mutex> lock(numbersMutex_);
  return number != 0;
}

TransferZELKEventBus::TransferZELKEventBus() : logger_(logger::getLogger("TransferZELKEventBus")) {}

void TransferZELKEventBus::registerTransferEventHandler(IAppTransferEventHandler* handler) {
  // Must come before the lock below, since the remove takes the same non-recursive mutex. A
  // handler registered again moves to the end of the delivery order: with numbers 1 and 2 given
  // out, the first comes back as 3.
  if (registered(handler->transferEventSubscription)) removeTransferEventHandler(handler);
  std::lock_guard<std::mutex> lock(numbersMutex_);
  handler->transferEventSubscription = TransferTopic::getInstance().subscribe(
      [handler](const std::shared_ptr<AppTransferEvent>& event) { handler->onTransferEvent(event); });
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Registered Transfer Event Handler - ", handler->transferEventSubscription);
  }
}

void TransferZELKEventBus::registerProgressEventHandler(IAppTransferEventHandler* handler) {
  if (registered(handler->progressEventSubscription)) removeProgressEventHandler(handler);
  std::lock_guard<std::mutex> lock(numbersMutex_);
  handler->progressEventSubscription = ProgressTopic::getInstance().subscribe(
      [handler](const std::shared_ptr<AppTransferProgressEvent>& event) { handler->onProgressEvent(event); });
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Registered Progress Event Handler - ", handler->progressEventSubscription);
  }
}

void TransferZELKEventBus::removeTransferEventHandler(IAppTransferEventHandler* handler) {
  std::uint64_t number;
  {
    std::lock_guard<std::mutex> lock(numbersMutex_);
    number = handler->transferEventSubscription;
    // Zeroed under the lock that read it: when two removes meet, one gets the number and the other
    // gets 0, which unsubscribe ignores.
    handler->transferEventSubscription = 0;
  }
  // Outside the numbers lock: this waits for a delivery in progress.
  TransferTopic::getInstance().unsubscribe(number);
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Remove Transfer Event Handler - ", number);
}

void TransferZELKEventBus::removeProgressEventHandler(IAppTransferEventHandler* handler) {
  std::uint64_t number;
  {
    std::lock_guard<std::mutex> lock(numbersMutex_);
    number = handler->progressEventSubscription;
    handler->progressEventSubscription = 0;
  }
  // A handler may call this from its own onProgressEvent: the delivering thread already holds the
  // subscriber's recursive mutex, so it does not wait for itself.
  ProgressTopic::getInstance().unsubscribe(number);
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Remove Progress Event Handler - ", number);
}

void TransferZELKEventBus::publishTransferEvent(std::shared_ptr<AppTransferEvent> event) {
  if (isStopped()) return;
  // Each queued delivery copies the pointer, so the handlers share one event object. When the pool
  // is not running, the topic's std::logic_error reaches the publisher.
  TransferTopic::getInstance().publish(event);
}

void TransferZELKEventBus::publishProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) {
  if (isStopped()) return;
  ProgressTopic::getInstance().publish(event);
}
