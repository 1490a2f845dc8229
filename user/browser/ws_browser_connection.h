#pragma once
// One page connection to the browser listener and its handshake: the page's
// ACK {"provider": "websocket", "sessionid", "apiVersion"} (all strings) is
// answered with the session-active event; the page's ACKACKACK, an envelope
// whose content is {"provider": "websocket", "encryptionInfo": object or
// null}, completes it. Anything else during the handshake, or a message the
// messaging layer cannot take afterwards (its handler throws), closes the
// connection for good. Received texts run on the listener's I/O thread, one
// at a time; sending and markClosed may come from any thread.

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/page_connection.h"

class WSBrowserConnection : public MessagingService::PageConnection,
                            public std::enable_shared_from_this<WSBrowserConnection> {
 public:
  using Handle = std::weak_ptr<void>;
  // Queues one text frame on the connection; false when it is gone.
  using Sender = std::function<bool(Handle, const std::string&)>;
  // Closes the connection's socket.
  using Closer = std::function<void(Handle)>;

  enum class State { AWAITING_ACK = 0, ACKNOWLEDGED = 1, VERIFIED = 2, CLOSED = 3 };

  // `origin`: the "Origin" of the connection's upgrade.
  WSBrowserConnection(Sender sender, Handle handle, Closer closer = {}, std::string origin = {});
  ~WSBrowserConnection() override = default;

  std::string getSessionId() const override { return sessionId_; }
  Json::Value getHandshakeConfig() const override { return handshakeConfig_; }
  std::string getOrigin() const override { return origin_; }
  // Compact JSON and a line feed, as one text frame.
  bool sendMessage(const Json::Value& value) override;
  // False, nothing sent, once CLOSED.
  bool sendMessage(const std::string& text) override;
  void close() override;
  virtual void handleMessage(const std::string& text);
  // Tells the closed handler; the state stays.
  virtual void onClosed();

  void setVerifiedHandler(std::function<void(Handle)> handler);
  void setErrorHandler(std::function<void(Handle)> handler);
  // Throwing from it closes the connection.
  void setMessageHandler(MessageHandler handler) override;
  void setClosedHandler(ClosedHandler handler) override;
  void clearVerifiedHandler();
  void clearErrorHandler();
  void clearMessageHandler() override;
  void clearClosedHandler() override;

  void markClosed() override;
  State state() const;
  Handle handle() const { return handle_; }
  // Written only during the handshake, before the connection is handed on.
  const std::string& sessionId() const { return sessionId_; }
  // The ACK with the ACKACKACK's "encryptionInfo".
  const Json::Value& handshakeConfig() const { return handshakeConfig_; }

 private:
  // The one reader of what the page sends: true when the text is JSON.
  static bool readDocument(const std::string& text, Json::Value& root);
  // An object read from the text; null (and `parsed` false) otherwise.
  static Json::Value parse(const std::string& text, bool& parsed);
  bool validateAck(const Json::Value& value);
  void handleAck(const Json::Value& value);
  bool validateAckAckAck(const Json::Value& value);
  void handleAckAckAck();
  void handleError(const std::string& text);

  Sender sender_;
  Handle handle_;
  Closer closer_;
  mutable std::mutex mutex_;
  // Held while the message or closed handler runs, so that clearing one
  // waits for a call in progress (a handler may clear itself).
  std::recursive_mutex callMutex_;
  State state_ = State::AWAITING_ACK;
  // Guarded by mutex_; called from copies so a handler may clear itself.
  std::function<void(Handle)> verifiedHandler_;
  std::function<void(Handle)> errorHandler_;
  MessageHandler messageHandler_;
  std::function<void()> closedHandler_;
  std::string sessionId_;
  const std::string origin_;
  Json::Value handshakeConfig_;
  MessageFormatter formatter_;
  std::shared_ptr<logger::logger> logger_;
};
