/*
 * Forwards each operation defined here to the inner channel, so a derived decorator overrides only
 * what it changes and calls the base or inner() for the rest. Handlers, presence callbacks and
 * reported errors are held by the inner channel; nothing is kept here but the pointer to it.
 */
#include "user/messaging/message_channel_decorator.h"

#include <stdexcept>
#include <utility>

namespace messaging {

message_channel_decorator::message_channel_decorator(std::shared_ptr<presence_channel> inner)
    : inner_(std::move(inner)) {
  // The other methods use inner_ without a test, so a null channel is refused here.
  if (!inner_) throw std::invalid_argument("a channel decorator needs an inner channel");
}

subscription message_channel_decorator::subscribe(const std::string& topic,
                                                  const message_callback& callback) {
  // The subscription is the inner channel's own, which is why unsubscribe can pass it back
  // unchanged.
  return inner_->subscribe(topic, callback);
}

void message_channel_decorator::unsubscribe(const subscription& s) { inner_->unsubscribe(s); }

void message_channel_decorator::publish(const message& m) { inner_->publish(m); }

void message_channel_decorator::setErrorHandler(const error_callback& callback) {
  inner_->setErrorHandler(callback);
}

void message_channel_decorator::clearErrorHandler() { inner_->clearErrorHandler(); }

void message_channel_decorator::listen() { inner_->listen(); }

void message_channel_decorator::stop() { inner_->stop(); }

void message_channel_decorator::reportError(const messaging_error& error) {
  inner_->reportError(error);
}

void message_channel_decorator::setPresenceCallback(const presence_callback& callback) {
  inner_->setPresenceCallback(callback);
}

void message_channel_decorator::clearPresenceCallback() { inner_->clearPresenceCallback(); }

void message_channel_decorator::leave() { inner_->leave(); }

}  // namespace messaging
