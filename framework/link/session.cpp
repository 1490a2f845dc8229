/*
 * Passes texts and JSON to one client connection, and for a user-process session also the transfer
 * events of the bus. The session subscribes itself while being built and unsubscribes when
 * destroyed. Each send first turns the weak connection reference into a strong one, and fails with
 * false when the connection is gone.
 */
#include "framework/link/session.h"

#include "foundation/module/ioc_container.h"
#include "framework/process/event_json_converter.h"

Session::Session(SessionId id, std::string name, std::weak_ptr<IClientConnection> connection)
    : logger_(logger::getLogger("Session")),
      id_(std::move(id)),
      connection_(std::move(connection)),
      name_(std::move(name)) {
  // Runs last because subscribe reads name_ and hands `this` to the bus. If the bus lookup throws,
  // construction fails before anything was registered.
  subscribe();
}

Session::~Session() {
  // An exception leaving a destructor would end the process, so it is logged instead.
  try {
    unsubscribe();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("cannot unsubscribe from transfer events: ", e.what());
  }
}

void Session::subscribe() {
  if (name_ != process_names::kUser) return;
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("subscribed for transfer events");
  auto bus = ioc::Container::get<IAppTransferEventBroker>();
  bus->registerTransferEventHandler(this);
  bus->registerProgressEventHandler(this);
  bus_ = std::move(bus);
}

void Session::unsubscribe() {
  // With both subscription numbers at 0 there is nothing to undo, and no bus is looked up.
  if (transferEventSubscription == 0 && progressEventSubscription == 0) return;
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("unsubscribed from transfer events");
  // The bus subscribed on, not a lookup: the registry may be emptied first.
  auto bus = bus_ ? bus_ : ioc::Container::get<IAppTransferEventBroker>();
  bus->removeTransferEventHandler(this);
  bus->removeProgressEventHandler(this);
}

std::shared_ptr<IClientConnection> Session::connection() {
  // The strong reference keeps the connection alive until the caller's send returns.
  auto strong = connection_.lock();
  if (!strong && logger_->isEnabled(logger::ERROR)) {
    logger_->error("Cannot send send message to session with name ", name_, ", and id ", id_,
                   " because the connection is gone");
  }
  return strong;
}

bool Session::sendText(const std::string& text) {
  auto strong = connection();
  return strong && strong->sendText(text);
}

bool Session::sendJson(const Json::Value& value) {
  auto strong = connection();
  return strong && strong->sendJson(value);
}

void Session::onTransferEvent(std::shared_ptr<AppTransferEvent> event) {
  Json::Value json;
  JsonConverter<AppTransferEvent>().toJson(event, json);
  // The result is dropped: an event that cannot be sent is not kept or retried.
  sendJson(json);
}

void Session::onProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) {
  Json::Value json;
  JsonConverter<AppTransferProgressEvent>().toJson(event, json);
  sendJson(json);
}
