#pragma once
// One conversation with one instance of the portal page, named by the
// session id the page chose. A session owns the channels page messages travel
// on (push service or the page's own WebSocket) and turns the application's
// handlers into subscriptions on them, adding its id to everything it
// delivers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/logging/logger.h"
#include "user/messaging/channel.h"
#include "user/messaging/session_message.h"

namespace MessagingService {

using SessionMessageHandler = std::function<void(const SessionMessage&)>;
using SessionErrorCallback =
    std::function<void(const messaging::messaging_error&, const std::string& sessionId)>;
using SessionPresenceCallback =
    std::function<void(const messaging::presence_event&, const std::string& sessionId)>;

class MessagingSession {
 public:
  virtual ~MessagingSession() = default;

  virtual bool hasChannels() = 0;
  // Makes the session ready for the page (session-active event, encryption).
  virtual void start() = 0;
  virtual void publish(const messaging::message& m);
  // `handler` must not be empty; it runs on the channel's delivery thread.
  virtual void subscribe(const std::string& context, const SessionMessageHandler& handler);
  virtual void unsubscribe(const std::string& context);
  virtual void onError(const SessionErrorCallback& callback) = 0;
  virtual void setPresenceCallback(const SessionPresenceCallback& callback);
  virtual void listen();
  virtual void stop() = 0;
  virtual void leave() = 0;
  // Both throw std::runtime_error when the channel is not there.
  virtual std::shared_ptr<messaging::presence_channel> getPubChannel() = 0;
  virtual std::shared_ptr<messaging::presence_channel> getSubChannel() = 0;

  const std::string& getId() const { return id; }
  // This session's own number (SessionMessage::connection): never reused in
  // this run, whatever id a page names.
  std::uint64_t connection() const { return connection_; }
  // The push service's host for a session a link opened; empty otherwise.
  // Every message the session delivers carries it.
  virtual std::string linkHost() const { return {}; }
  // The origin of the page's own connection (PageConnection::getOrigin);
  // empty otherwise. Every message the session delivers carries it.
  virtual std::string pageOrigin() const { return {}; }

 protected:
  explicit MessagingSession(const std::string& loggerName);

  std::string id;
  std::shared_ptr<logger::logger> logger;
  std::unordered_map<std::string, messaging::subscription> subscriptions;

 private:
  const std::uint64_t connection_;
};

}  // namespace MessagingService
