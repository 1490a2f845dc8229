#pragma once
// The module through which the rest of the user program talks to the portal
// page. Modules subscribe to page request contexts ("fileselect", "upload",
// ...) and publish their answers and events here; the provider owns the
// messaging sessions (one session service) and remembers which page
// originators sent requests in each session, so that a lost session can be
// reported on the command bus ("Session timeout") with them. Interactive
// requests become push-service sessions, verified browser connections
// WebSocket sessions. Registered as "11MsgProvider".

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "user/messaging/messaging_session_service.h"
#include "user/messaging/page_connection.h"

class MsgProvider : public IProcessModule {
 public:
  using SessionMessage = MessagingService::SessionMessage;
  using Handler = MessagingService::SessionMessageHandler;

  MsgProvider();
  // A provider over another session service (tests).
  explicit MsgProvider(std::shared_ptr<MessagingService::MessagingSessionService> service);
  ~MsgProvider() override;

  std::string getName() const override { return "MsgProvider"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override {}

  // Every page request of `context`, from every session present and later,
  // reaches `handler` (not empty) on that session's delivery thread.
  virtual void subscribe(const std::string& context, const Handler& handler);
  virtual void unsubscribe(const std::string& context);
  // Sends in the session named by the message's session id; a failure is
  // logged, not thrown.
  virtual void publish(const SessionMessage& m);
  // Every session leaves the push service (quit).
  virtual void leaveAllSessions();

  // An interactive request's payload: the browser listener's settings, then
  // a push-service session.
  void onInteractiveRequest(const std::string& payload);
  // A verified browser connection becomes a WebSocket session.
  void onBrowserConnection(const std::shared_ptr<MessagingService::PageConnection>& connection);
  // The originators that sent requests in the session.
  std::set<std::string> getSessionOriginators(const std::string& sessionId);
  MessagingService::MessagingSessionService& sessionService() { return *service; }

 protected:
  virtual void registerErrorHandler();
  virtual void registerPresenceHandler();
  virtual void onError(const messaging::messaging_error& error, const std::string& sessionId);
  virtual void onPresenceEvent(const messaging::presence_event& event,
                               const std::string& sessionId);
  virtual void notifySessionTimeout(const std::string& sessionId);
  virtual void removeSessionOriginators(const std::string& sessionId);
  virtual void registerConnectionHandlers();
  virtual void unregisterConnectionHandlers();
  virtual void processWebsocketInfo(const std::string& payload);

 private:
  struct Relay;

  std::shared_ptr<MessagingService::MessagingSessionService> service;
  std::shared_ptr<logger::logger> logger;
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> sessionOriginators;
  std::shared_ptr<Relay> relay;
};
