#pragma once
// Every open messaging session, keyed by session id, and the only way the
// message provider reaches them. It makes push-service sessions from
// interactive requests and WebSocket sessions from verified browser
// connections, keeps at most one session per id (a WebSocket session
// displaces a push-service session of the same id, never the reverse), keeps
// the application's subscriptions and callbacks so that later sessions get
// them too, routes each outgoing message to the session it names, and closes
// sessions on a worker thread of its own.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/logging/logger.h"
#include "foundation/qsk/qsk_task_pool.h"
#include "requests/messaging/service_host_policy.h"
#include "user/messaging/messaging_session.h"
#include "user/messaging/page_connection.h"
#include "user/messaging/pub_nub_channel.h"

namespace MessagingService {

class MessagingSessionService {
 public:
  MessagingSessionService();
  // Runs stop().
  virtual ~MessagingSessionService();

  MessagingSessionService(const MessagingSessionService&) = delete;
  MessagingSessionService& operator=(const MessagingSessionService&) = delete;

  // `config` is the interactive request's payload (the messaging service
  // configuration). No session when it names no "pubnub" provider, when it
  // cannot be made or a WebSocket session holds its id; the reason is
  // logged, a warning when it is the request's own content.
  virtual void createPubNubSession(const std::string& config);
  // No session when the connection's id already has a WebSocket session or
  // its channels cannot be made: the page is told why and the connection
  // is closed.
  virtual void createWebSocketSession(const std::shared_ptr<PageConnection>& connection);
  virtual void subscribe(const std::string& context, const SessionMessageHandler& handler);
  // Sends in the session named by the message; dropped when there is none.
  virtual void publish(const SessionMessage& m);
  virtual void onError(const SessionErrorCallback& callback);
  virtual void setPresenceCallback(const SessionPresenceCallback& callback);
  // Out of the table at once; its channels are stopped on the worker.
  virtual void closeSession(const std::string& sessionId);
  // Stops every session and the worker.
  virtual void stop();

  void unsubscribe(const std::string& context);
  // Every session leaves its subscribe channel (quit); sessions stay.
  void leaveAllSessions();
  bool hasSession(const std::string& sessionId);
  bool hasPubNubSession(const std::string& sessionId);
  bool hasWebSocketSession(const std::string& sessionId);
  // The ids of the open sessions.
  std::vector<std::string> sessionIds();

  // Which push-service hosts a page may name, and the pauses of the
  // push-service channels (for sessions made afterwards).
  void setServiceHostPolicy(const messaging::service_host_policy& policy);
  void setPushTiming(const messaging::pub_nub_timing& timing);

 protected:
  virtual std::shared_ptr<MessagingSession> newPubNubSession(const std::string& config);
  virtual std::shared_ptr<MessagingSession> newWebSocketSession(
      const std::shared_ptr<PageConnection>& connection);
  virtual void stopWorker();
  // Whether `config` asks for a push-service session; `refusal` says why its
  // content allows none (empty when it may have one).
  bool asksPubNubSession(const std::string& config, std::string& refusal);
  virtual std::shared_ptr<MessagingSession> makePubNubSession();
  virtual std::shared_ptr<MessagingSession> makeWebSocketSession();
  // The callers of these three hold the mutex.
  virtual void addSession(const std::shared_ptr<MessagingSession>& session,
                          const std::string& sessionId);
  virtual std::shared_ptr<MessagingSession> findSession(const std::string& sessionId);
  virtual std::shared_ptr<MessagingSession> takeSession(const std::string& sessionId);
  virtual void destroySession(const std::shared_ptr<MessagingSession>& session,
                              const std::string& sessionId);

  void closeSessionImpl(const std::string& sessionId);
  std::vector<std::pair<std::string, std::shared_ptr<MessagingSession>>> snapshot();
  void startOrClose(const std::shared_ptr<MessagingSession>& session);
  void applyCallbacks(const std::shared_ptr<MessagingSession>& session);

 private:
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<MessagingSession>> sessions;
  std::unordered_map<std::string, SessionMessageHandler> subscriptions;
  SessionErrorCallback errorCallback;
  SessionPresenceCallback presenceCallback;
  messaging::service_host_policy hostPolicy;
  messaging::pub_nub_timing pushTiming;
  bool workerRunning = true;
  // Closed after the worker stopped; released with the service.
  std::vector<std::shared_ptr<MessagingSession>> retired;
  bv::qsk::task_pool<std::function<void()>> worker{1};
  std::shared_ptr<logger::logger> logger;
};

}  // namespace MessagingService
