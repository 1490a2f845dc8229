#pragma once
// One client connection of BrevantoClient's local link, as its session and
// the message dispatcher send through it. Sends are serialised and stop for
// good once the connection is marked closed, so a session that outlives its
// socket never touches it again.

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "framework/link/session.h"
#include "framework/link/ws_listener.h"

class WSClientConnection : public IClientConnection {
 public:
  // `listener` sends on the connection's socket and outlives the connection.
  WSClientConnection(WSListener& listener, WSListener::ConnectionHandle handle);

  // One line of compact JSON.
  bool sendJson(const Json::Value& value) override;
  // One text frame; false without sending once closed.
  bool sendText(const std::string& text) override;
  void markClosed();
  // What a log line may show of a message: with "config", only its log level
  // and hot folder with the access and secret keys as "******", its
  // "invalid_params" and "type"; every other secret member masked as well.
  static std::string maskForLog(const Json::Value& value);

  const WSListener::ConnectionHandle& handle() const { return handle_; }

 private:
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
  std::shared_ptr<logger::logger> logger_;
  WSListener& listener_;
  const WSListener::ConnectionHandle handle_;
};
