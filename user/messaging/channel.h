#pragma once
// The interface every page-message channel and channel decorator implements.
// A session stacks decorators (encryption, splitting) over a concrete channel
// (push service, browser WebSocket) and talks to the outermost one only.
//
// Received messages reach the callbacks subscribed under their topic; the
// presence notices of the service reach the presence callback; failures reach
// the error callback with their kind. A channel's callbacks run one at a time
// on the channel's own delivery thread, in the order they were raised.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "user/messaging/message.h"

namespace messaging {

enum error_type : std::int32_t {
  connection = 0,     // the service could not be reached
  authorization = 1,  // the service refused the credentials (HTTP 403)
  format = 2,         // a message could not be encrypted, decrypted or read
  service = 3,        // the service answered with a status other than 200
};

struct messaging_error {
  std::int32_t type = connection;
  std::string message;
};

// A presence notice of the service ("join", "leave", "timeout", ...).
struct presence_event {
  presence_event() = default;
  explicit presence_event(std::string action) : action(std::move(action)) {}
  // "action" and "uuid" as text; empty when missing or when `root` is no
  // object.
  explicit presence_event(const Json::Value& root);

  std::string action;
  // Whose presence changed; empty when the channel cannot tell.
  std::string uuid;
};

// One registered callback, as subscribe returns it and unsubscribe takes it.
struct subscription {
  std::uint32_t id = 0;
  std::string topic;
};

using message_callback = std::function<void(const message&)>;
using presence_callback = std::function<void(const presence_event&)>;
using error_callback = std::function<void(const messaging_error&)>;

// The topic under which presence notices are delivered.
inline constexpr char kPresenceTopic[] = "presence";

class channel {
 public:
  virtual ~channel() = default;

  // Ids count from 0 per channel, whatever the topic.
  virtual subscription subscribe(const std::string& topic, const message_callback& callback) = 0;
  // An unknown subscription changes nothing.
  virtual void unsubscribe(const subscription& s) = 0;
  virtual void publish(const message& m) = 0;
  virtual void setErrorHandler(const error_callback& callback) = 0;
  virtual void clearErrorHandler() = 0;
  // Starts reception.
  virtual void listen() = 0;
  virtual void stop() = 0;
  virtual void reportError(const messaging_error& error) = 0;
  // Options for this object only; decorators do not pass them on.
  virtual void configure(const Json::Value& options) {}

 protected:
  // Named after the class that installs it; empty in the base.
  std::shared_ptr<logger::logger> logger_;
};

class presence_channel : public channel {
 public:
  virtual void setPresenceCallback(const presence_callback& callback) = 0;
  virtual void clearPresenceCallback() = 0;
  // Leaves the service's channel (a presence "leave"); nothing by default.
  virtual void leave() {}
};

}  // namespace messaging
