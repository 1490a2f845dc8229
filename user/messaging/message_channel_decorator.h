#pragma once
// The base of the channel decorators (encryption, splitting): every operation
// goes to the inner channel unchanged, except configure, which belongs to
// the object it is called on. A decorator that changes subscribe or publish
// still hands the changed call to the inner channel.

#include <memory>

#include "user/messaging/channel.h"

namespace messaging {

class message_channel_decorator : public presence_channel {
 public:
  explicit message_channel_decorator(std::shared_ptr<presence_channel> inner);

  subscription subscribe(const std::string& topic, const message_callback& callback) override;
  void unsubscribe(const subscription& s) override;
  void publish(const message& m) override;
  void setErrorHandler(const error_callback& callback) override;
  void clearErrorHandler() override;
  void listen() override;
  void stop() override;
  void reportError(const messaging_error& error) override;
  void setPresenceCallback(const presence_callback& callback) override;
  void clearPresenceCallback() override;
  void leave() override;

 protected:
  const std::shared_ptr<presence_channel>& inner() const { return inner_; }

 private:
  std::shared_ptr<presence_channel> inner_;
};

}  // namespace messaging
