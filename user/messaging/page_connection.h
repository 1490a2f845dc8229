#pragma once
// What the messaging layer needs of one verified browser connection (the
// page's secure WebSocket to the local listener, after its handshake): the
// session id and configuration the page sent in its handshake, a way to send
// texts, handlers for what arrives and for the close, and a way to end it.
// The browser listener implements it and hands each verified connection to
// the message provider (MsgProvider::onBrowserConnection).

#include <json/value.h>

#include <functional>
#include <string>

namespace MessagingService {

class PageConnection {
 public:
  // The text as it came and the document the connection parsed from it, once:
  // null when the text is no JSON.
  using MessageHandler = std::function<void(const std::string& text, const Json::Value* document)>;
  using ClosedHandler = std::function<void()>;

  virtual ~PageConnection() = default;

  // The ACK's "sessionid".
  virtual std::string getSessionId() const = 0;
  // The ACK object as it arrived, its "encryptionInfo" replaced by the
  // ACKACKACK's.
  virtual Json::Value getHandshakeConfig() const = 0;
  // The "Origin" of the page's upgrade, which the listener allowed, in lower
  // case: the site of the page. Empty when not known.
  virtual std::string getOrigin() const { return {}; }

  // Each replaces the earlier handler. The message handler gets every text
  // the page sends after the handshake, parsed; the closed handler runs once when
  // the connection has closed. Both run on the listener's thread and may
  // call back into the connection (send, markClosed, close, clear...).
  virtual void setMessageHandler(MessageHandler handler) = 0;
  virtual void setClosedHandler(ClosedHandler handler) = 0;
  // Once these return, the removed handler is not called any more.
  virtual void clearMessageHandler() = 0;
  virtual void clearClosedHandler() = 0;

  // Compact JSON and a line feed as one text message; false when not sent
  // (closed connection, failed send).
  virtual bool sendMessage(const Json::Value& value) = 0;
  virtual bool sendMessage(const std::string& text) = 0;

  // Nothing is sent or handled through the connection any more; the socket
  // stays as it is.
  virtual void markClosed() = 0;
  // Closes the socket; the closed handler follows when the close is done.
  virtual void close() = 0;
};

}  // namespace MessagingService
