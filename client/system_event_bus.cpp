/*
 * Forwards SystemCommand values to handlers through one process-wide topic. registerHandler stores
 * the subscription id in the caller's registration, and removeHandler needs that same registration
 * back to end it.
 */
#include "client/system_event_bus.h"

#include "framework/process/zelk_topic.h"

namespace {

using Topic = Utilities::ZELK::Topic<SystemCommand>;

}  // namespace

SystemEventBus::SystemEventBus() : logger_(logger::getLogger("ConfigErrorEventBus")) {}

void SystemEventBus::registerHandler(SystemEventRegistration& registration) {
  ISystemEventHandler* handler = registration.handler;
  // The lambda keeps the raw handler pointer, not the registration, so the handler must live until
  // removeHandler returns.
  registration.subscription = Topic::getInstance().subscribe(
      [handler](const SystemCommand& command) { handler->handleSystemCommand(command); });
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Registered System Command Event Handler - ", registration.subscription);
  }
}

void SystemEventBus::removeHandler(SystemEventRegistration& registration) {
  Topic::getInstance().unsubscribe(registration.subscription);
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Removed System Command Event Handler - ", registration.subscription);
  }
  // Cleared after the trace, which still logs the old id.
  registration.subscription = 0;
}

void SystemEventBus::publish(SystemCommand command) {
  if (isStopped()) return;
  Topic::getInstance().publish(command);
}
