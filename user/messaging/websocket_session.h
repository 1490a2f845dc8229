#pragma once
// A messaging session over the page's own secure WebSocket to the local
// browser listener. Its id is the session id of the page's handshake; its one
// channel serves both directions: encryption over splitting over the
// connection itself, configured from the handshake.

#include <memory>
#include <string>

#include "user/messaging/abstract_channel.h"
#include "user/messaging/messaging_session.h"
#include "user/messaging/page_connection.h"

namespace MessagingService {

// The bottom of the stack: publish writes an envelope on the connection;
// every "request" envelope the page sends reaches the subscribers of its
// context; the connection's close becomes a presence "leave".
class WebSocketChannel : public messaging::abstract_channel,
                         public std::enable_shared_from_this<WebSocketChannel> {
 public:
  // Install the connection's handlers with listen().
  explicit WebSocketChannel(std::shared_ptr<PageConnection> connection);
  // Marks the connection closed and removes this channel's handlers.
  ~WebSocketChannel() override;

  void publish(const messaging::message& m) override;
  void listen() override;
  void stop() override;

  // A text that is no JSON is dropped; JSON that is no envelope ends the
  // connection (closed, socket shut), which then reports its close.
  void onMessage(const Json::Value* document);
  void onClose();

 private:
  std::shared_ptr<PageConnection> connection;
  std::shared_ptr<logger::logger> log;
};

class WebSocketSession : public MessagingSession {
 public:
  WebSocketSession();

  bool hasChannels() override;
  void start() override;
  void onError(const SessionErrorCallback& callback) override;
  void stop() override;
  void leave() override;
  std::shared_ptr<messaging::presence_channel> getPubChannel() override;
  std::shared_ptr<messaging::presence_channel> getSubChannel() override;

  // The id, the origin and the channel stack from the connection's handshake.
  virtual void init(const std::shared_ptr<PageConnection>& connection);
  std::string pageOrigin() const override { return origin; }

 protected:
  virtual std::shared_ptr<messaging::presence_channel> createChannel(
      const std::shared_ptr<PageConnection>& connection);

 private:
  std::shared_ptr<messaging::presence_channel> channel;
  std::string origin;
};

}  // namespace MessagingService
