#pragma once
// Creates, finds and removes the sessions of a local-link server. Registered
// in the module registry as "18ISessionController". Sessions are released
// outside the controller's lock, so a session's unsubscribe (which may wait
// for a delivery in progress) never holds up the other callers.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/i_process_module.h"
#include "framework/link/session.h"

class ISessionController {
 public:
  virtual ~ISessionController() = default;
  virtual std::shared_ptr<ISession> createSession(std::weak_ptr<IClientConnection> connection,
                                                  const std::string& name) = 0;
  virtual void removeSessionsByName(const std::string& name) = 0;
  virtual void removeSession(const SessionId& id) = 0;
  virtual void removeAllSessions() = 0;
  // In id order; empty when there is none.
  virtual std::vector<std::shared_ptr<ISession>> findSessionsByName(const std::string& name) = 0;
  // Empty when there is none.
  virtual std::shared_ptr<ISession> findSession(const SessionId& id) = 0;
};

class SessionController : public IProcessModule, public ISessionController {
 public:
  std::string getName() const override { return "SessionController"; }
  void initialize() override {}
  void start() override {}
  void stop() override { removeAllSessions(); }
  void cleanup() override {}

  std::shared_ptr<ISession> createSession(std::weak_ptr<IClientConnection> connection,
                                          const std::string& name) override;
  void removeSessionsByName(const std::string& name) override;
  void removeSession(const SessionId& id) override;
  void removeAllSessions() override;
  std::vector<std::shared_ptr<ISession>> findSessionsByName(const std::string& name) override;
  std::shared_ptr<ISession> findSession(const SessionId& id) override;

  // Enters a session; throws std::invalid_argument "session pointer is null"
  // for an empty one. An id already present keeps its earlier session.
  void addSession(std::shared_ptr<ISession> session);

 private:
  std::mutex mutex_;
  std::map<SessionId, std::shared_ptr<ISession>> sessions_;
};
