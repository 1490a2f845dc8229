#pragma once
// The server side's record of one client process that began a session over a
// local WebSocket connection: an id, the name the client gave, and a weak
// reference to the connection. A session of the user process ("BrevantoUser")
// forwards every transfer and progress event to its client as JSON; sessions
// of other programs receive none.

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/process_names.h"
#include "framework/process/transfer_event_bus.h"

using SessionId = std::string;

class ISession;

// What a session needs of its connection (the server's connection class),
// and the session begun on it. The session is read and changed from the
// server's threads, so it is kept under the connection's own lock.
class IClientConnection {
 public:
  virtual ~IClientConnection() = default;
  // Whether the message was taken for sending.
  virtual bool sendJson(const Json::Value& value) = 0;
  virtual bool sendText(const std::string& text) = 0;

  // Empty until a session begins, and again once it ended.
  std::shared_ptr<ISession> getSession() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return session_;
  }
  // Answers the session it replaces.
  std::shared_ptr<ISession> exchangeSession(std::shared_ptr<ISession> session) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    session_.swap(session);
    return session;
  }

 private:
  mutable std::mutex sessionMutex_;
  std::shared_ptr<ISession> session_;
};

class ISession {
 public:
  virtual ~ISession() = default;
  virtual SessionId getId() const = 0;
  virtual std::string getName() const = 0;
  // Whether the message was handed to the connection.
  virtual bool sendText(const std::string& text) = 0;
  virtual bool sendJson(const Json::Value& value) = 0;
  virtual void onTransferEvent(std::shared_ptr<AppTransferEvent> event) = 0;
  virtual void onProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) = 0;
  virtual void subscribe() = 0;
  virtual void unsubscribe() = 0;
};

class Session : public ISession, public IAppTransferEventHandler {
 public:
  // Subscribes a "BrevantoUser" session to the transfer event bus, which it
  // looks up in the module registry (std::out_of_range when there is none).
  Session(SessionId id, std::string name, std::weak_ptr<IClientConnection> connection);
  // Unsubscribes; no event reaches the session afterwards.
  ~Session() override;

  SessionId getId() const override { return id_; }
  std::string getName() const override { return name_; }
  bool sendText(const std::string& text) override;
  bool sendJson(const Json::Value& value) override;
  void onTransferEvent(std::shared_ptr<AppTransferEvent> event) override;
  void onProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) override;
  void subscribe() override;
  void unsubscribe() override;

 private:
  std::shared_ptr<IClientConnection> connection();

  std::shared_ptr<logger::logger> logger_;
  const SessionId id_;
  const std::weak_ptr<IClientConnection> connection_;
  const std::string name_;
  // The bus the session subscribed on, kept for its unsubscribe.
  std::shared_ptr<IAppTransferEventBroker> bus_;
};
