/*
 * Keeps the open sessions by id and passes the application's handlers on to them. One mutex guards
 * the session map, the remembered handlers, the push settings and the retired list; the small
 * helpers that touch these expect the caller to hold it. A new session is initialised, entered in
 * the map, given the handlers and set listening under the lock, then started without it. A close
 * removes the session from the map at once but leaves its stop to the worker. An id has at most
 * one open session, and a WebSocket session takes precedence over a PubNub one.
 */
#include "user/messaging/messaging_session_service.h"

#include <exception>
#include <stdexcept>

#include "foundation/format/json_forms.h"
#include "requests/messaging/provider_settings.h"
#include "user/messaging/pub_nub_session.h"
#include "user/messaging/websocket_session.h"

namespace MessagingService {

namespace {
// Logged in place of a request's config, so that the page's text does not reach the log.
constexpr char kMasked[] = "****";
}

MessagingSessionService::MessagingSessionService()
    : logger(logger::getLogger("MessagingSessionService")) {}

MessagingSessionService::~MessagingSessionService() {
  // The worker has to be stopped before the members go, because its tasks call back into this
  // object.
  stop();
  // Released here, on the owner's thread, outside the lock.
  std::vector<std::shared_ptr<MessagingSession>> last;
  std::unordered_map<std::string, std::shared_ptr<MessagingSession>> open;
  {
    std::lock_guard<std::mutex> lock(mutex);
    last.swap(retired);
    open.swap(sessions);
  }
}

// Read under the lock when a request is judged and again when its session is made, so a change in
// between applies to the second step.
void MessagingSessionService::setServiceHostPolicy(const messaging::service_host_policy& policy) {
  std::lock_guard<std::mutex> lock(mutex);
  hostPolicy = policy;
}

void MessagingSessionService::setPushTiming(const messaging::pub_nub_timing& timing) {
  std::lock_guard<std::mutex> lock(mutex);
  pushTiming = timing;
}

// Last step of both create methods. It must be called without the lock, which the failure path
// takes itself; the exception still reaches the caller after the session is closed.
void MessagingSessionService::startOrClose(const std::shared_ptr<MessagingSession>& session) {
  try {
    session->start();
  } catch (...) {
    // A session that cannot start is not left open half-way.
    std::lock_guard<std::mutex> lock(mutex);
    // While start ran unlocked, another session may have taken this id; comparing the pointers
    // keeps that one open.
    if (findSession(session->getId()) == session) closeSessionImpl(session->getId());
    throw;
  }
}

void MessagingSessionService::createPubNubSession(const std::string& config) {
  auto session = newPubNubSession(config);
  if (!session) return;
  if (logger->isEnabled(logger::INFO)) logger->info("Created PubNub session: ", session->getId());
  startOrClose(session);
}

void MessagingSessionService::createWebSocketSession(
    const std::shared_ptr<PageConnection>& connection) {
  auto session = newWebSocketSession(connection);
  if (!session) return;
  if (logger->isEnabled(logger::INFO))
    logger->info("Created WebSocket session: ", session->getId());
  startOrClose(session);
}

void MessagingSessionService::subscribe(const std::string& context,
                                        const SessionMessageHandler& handler) {
  std::lock_guard<std::mutex> lock(mutex);
  if (logger->isEnabled(logger::TRACE)) logger->trace("Subscribe to ", context, " channel");
  // Remembered as well as handed out, so that applyCallbacks can give it to sessions opened later.
  // A second handler for the same context replaces the first here.
  subscriptions[context] = handler;
  for (auto& entry : sessions) {
    // A session without channels is passed over, because asking it for one throws
    // std::runtime_error.
    if (entry.second->hasChannels()) entry.second->subscribe(context, handler);
  }
}

void MessagingSessionService::unsubscribe(const std::string& context) {
  std::lock_guard<std::mutex> lock(mutex);
  if (logger->isEnabled(logger::TRACE)) logger->trace("Unsubscribe from ", context, " channel");
  subscriptions.erase(context);
  for (auto& entry : sessions) {
    if (entry.second->hasChannels()) entry.second->unsubscribe(context);
  }
}

void MessagingSessionService::onError(const SessionErrorCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex);
  // Kept for later sessions too; the ones already open get it right below.
  errorCallback = callback;
  for (auto& entry : sessions) entry.second->onError(callback);
}

void MessagingSessionService::setPresenceCallback(const SessionPresenceCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex);
  presenceCallback = callback;
  for (auto& entry : sessions) entry.second->setPresenceCallback(callback);
}

void MessagingSessionService::publish(const SessionMessage& m) {
  std::shared_ptr<MessagingSession> session;
  {
    if (logger->isEnabled(logger::TRACE)) logger->trace("publish: Acquiring mutex lock");
    std::lock_guard<std::mutex> lock(mutex);
    if (logger->isEnabled(logger::TRACE)) logger->trace("publish: Getting session from map");
    // The shared pointer keeps the session alive after the lock is released, even if it is closed
    // meanwhile.
    session = findSession(m.sessionId);
  }
  if (!session) {
    if (logger->isEnabled(logger::TRACE))
      logger->trace("publish: No session found, will not publish message");
    return;
  }
  // Sent outside the lock, so a slow channel does not hold up the other operations of the service.
  session->publish(m);
}

void MessagingSessionService::closeSession(const std::string& sessionId) {
  if (logger->isEnabled(logger::TRACE)) logger->trace("Attempting to close session: ", sessionId);
  std::lock_guard<std::mutex> lock(mutex);
  closeSessionImpl(sessionId);
}

// The caller holds the lock. The id is free as soon as this returns, although the old session may
// still be waiting for its stop; replacing a session relies on that.
void MessagingSessionService::closeSessionImpl(const std::string& sessionId) {
  auto session = takeSession(sessionId);
  if (!session) {
    if (logger->isEnabled(logger::DEBUG))
      logger->debug("Cannot close session: ", sessionId, ". It does not exist");
    return;
  }
  // Stopped on the worker: a close may come from the session's own delivery
  // thread, which its stop waits for. Once the worker is gone the session is
  // kept until the service goes, never released on that thread.
  if (!workerRunning) {
    retired.push_back(std::move(session));
    return;
  }
  // Moved in: no reference may be left to die on the closing thread.
  worker.push(
      [this, session = std::move(session), sessionId] { destroySession(session, sessionId); });
}

// Copies the map so that callers can walk it unlocked; the copied pointers keep the sessions alive
// even if one is closed during the walk.
std::vector<std::pair<std::string, std::shared_ptr<MessagingSession>>>
MessagingSessionService::snapshot() {
  std::lock_guard<std::mutex> lock(mutex);
  return {sessions.begin(), sessions.end()};
}

// Both act outside the lock: stopping a channel waits for its delivery
// thread, whose callbacks may need the lock (a presence close).
void MessagingSessionService::stop() {
  // The entries stay in the map, so a second call, such as the destructor's after an explicit
  // stop, calls stop on the same sessions again.
  for (auto& entry : snapshot()) destroySession(entry.second, entry.first);
  stopWorker();
}

void MessagingSessionService::leaveAllSessions() {
  for (auto& entry : snapshot()) entry.second->leave();
}

bool MessagingSessionService::hasSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex);
  return findSession(sessionId) != nullptr;
}

bool MessagingSessionService::hasPubNubSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex);
  // The cast of a null pointer is null, so an unknown id answers false just as a session of the
  // other kind does.
  return std::dynamic_pointer_cast<PubNubSession>(findSession(sessionId)) != nullptr;
}

bool MessagingSessionService::hasWebSocketSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex);
  return std::dynamic_pointer_cast<WebSocketSession>(findSession(sessionId)) != nullptr;
}

std::vector<std::string> MessagingSessionService::sessionIds() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> ids;
  for (auto& entry : sessions) ids.push_back(entry.first);
  return ids;
}

// Two results in one: false means that the request names no push provider; true means that it does
// or cannot be read, with the reason in `refusal`. True with an empty `refusal` lets the session
// be made.
bool MessagingSessionService::asksPubNubSession(const std::string& config, std::string& refusal) {
  Json::Value document;
  json_forms::read(config, document);
  refusal = messaging::whyRequestUnreadable(document);
  if (!refusal.empty()) return true;
  const auto entries = messaging::providerEntries(document);
  const auto push = entries.find(messaging::kPushProvider);
  if (push == entries.end()) return false;
  messaging::service_host_policy policy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied so that the check below runs without the lock.
    policy = hostPolicy;
  }
  refusal = messaging::whyPushRefused(push->second, policy);
  return true;
}

// Returns null when no session is wanted, when it is refused, when the id is taken or when setup
// fails; the caller starts only what it gets back.
std::shared_ptr<MessagingSession> MessagingSessionService::newPubNubSession(
    const std::string& config) {
  if (logger->isEnabled(logger::TRACE)) logger->trace("newPubNubSession start");
  std::string refusal;
  if (!asksPubNubSession(config, refusal)) {
    // A request for the browser listener alone.
    if (logger->isEnabled(logger::DEBUG))
      logger->debug("No PubNub session: the request names no \"pubnub\" provider");
    return nullptr;
  }
  if (!refusal.empty()) {
    // The page's own request: its input, not a fault of the program.
    if (logger->isEnabled(logger::WARN)) logger->warn("PubNub session refused: ", refusal);
    return nullptr;
  }
  std::string id;
  std::shared_ptr<MessagingSession> result;
  try {
    // Held from here to the listen call, so that no other session can claim the id between the
    // lookup and the insertion.
    std::lock_guard<std::mutex> lock(mutex);
    auto session = makePubNubSession();
    std::static_pointer_cast<PubNubSession>(session)->init(config);
    // The id is known only after init has read the config; if init throws, the log line below
    // shows an empty id.
    id = session->getId();
    auto existing = findSession(id);
    auto existingPubNub = std::dynamic_pointer_cast<PubNubSession>(existing);
    if (existing && !existingPubNub) {
      if (logger->isEnabled(logger::DEBUG)) {
        logger->debug(
            "Skip creating PubNub session \u2013 WebSocket session already exists for id: ", id,
            " from config: ", kMasked);
      }
      // The newcomer was never added to the map, so it is stopped directly; `result` stays null
      // and nothing gets started.
      session->stop();
    } else if (existingPubNub && existingPubNub->origin() !=
                                     std::static_pointer_cast<PubNubSession>(session)->origin()) {
      // Another page (service, keys or channels) may not take over a
      // session that is in use.
      if (logger->isEnabled(logger::WARN)) {
        logger->warn("Skip creating PubNub session \u2013 session id in use by another origin: ",
                     id, " from config: ", kMasked);
      }
      session->stop();
    } else {
      if (existingPubNub) {
        // The same page asked again (a reload): the old session must not go
        // on polling and beating beside the new one.
        if (logger->isEnabled(logger::DEBUG)) logger->debug("Replace PubNub session with id: ", id);
        // Has to come before addSession: closing goes by id, and the other way round it would take
        // the new session out of the map.
        closeSessionImpl(id);
      }
      if (logger->isEnabled(logger::DEBUG)) {
        logger->debug("Create new PubNub session with id: ", id, " from config: ", kMasked);
      }
      addSession(session, id);
      // Set as soon as the session is in the map, so that the failure path knows there is an entry
      // to remove.
      result = session;
      // Handlers go on before listening begins, so that the first messages already find their
      // subscriptions.
      applyCallbacks(session);
      session->listen();
    }
  } catch (const std::exception& e) {
    if (logger->isEnabled(logger::ERROR)) {
      logger->error("Failed to start PubNub session: ", id, " with config: \"", kMasked,
                    "\", error: ", e.what());
    }
    // The guard of the try block is gone by now, so the mutex can be taken again. In that gap the
    // id may have passed to another session, hence the pointer comparison.
    if (result) {
      std::lock_guard<std::mutex> lock(mutex);
      if (findSession(id) == result) closeSessionImpl(id);
    }
    result.reset();
  }
  if (logger->isEnabled(logger::TRACE)) logger->trace("newPubNubSession end");
  return result;
}

// Unlike the PubNub case, a failure here is told to the page over its own connection, which is
// then closed; the caller gets null.
std::shared_ptr<MessagingSession> MessagingSessionService::newWebSocketSession(
    const std::shared_ptr<PageConnection>& connection) {
  if (logger->isEnabled(logger::TRACE)) logger->trace("newWebSocketSession start");
  std::string id;
  // Kept until the failure text is sent: dropping it closes the connection.
  std::shared_ptr<MessagingSession> session;
  bool added = false;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    session = makeWebSocketSession();
    std::static_pointer_cast<WebSocketSession>(session)->init(connection);
    id = session->getId();
    auto existing = findSession(id);
    // Thrown before `added` is set, so the failure path leaves the session that already owns the
    // id untouched.
    if (std::dynamic_pointer_cast<WebSocketSession>(existing))
      throw std::runtime_error("Duplicate websocket session");
    // What remains is a PubNub session, which gives way to the page's direct connection; it leaves
    // the map before the new one enters under the same id.
    if (existing) {
      if (logger->isEnabled(logger::DEBUG)) logger->debug("Close existing PubNub session: ", id);
      closeSessionImpl(id);
    }
    if (logger->isEnabled(logger::DEBUG)) logger->debug("Create new WebSocket session: ", id);
    addSession(session, id);
    added = true;
    applyCallbacks(session);
    session->listen();
  } catch (const std::exception& e) {
    const std::string text =
        "Failed to start websocket session: " + id + ", error: " + e.what() + "\n";
    if (logger->isEnabled(logger::ERROR)) logger->error(text);
    if (added) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the map's reference is dropped; the local one keeps the session, and with it the
      // connection, until the text is sent.
      if (findSession(id) == session) takeSession(id);
    }
    connection->sendMessage(text);
    // The order matters: the text goes out first, then the session is let go, then the connection
    // is marked and closed.
    session.reset();
    connection->markClosed();
    connection->close();
  }
  if (logger->isEnabled(logger::TRACE)) logger->trace("newWebSocketSession end");
  return session;
}

void MessagingSessionService::stopWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Changed under the lock, so a close that gets the lock later sees it and retires its session
    // instead of pushing to a worker that is being stopped.
    workerRunning = false;
  }
  // Called without the lock, because a task still running may wait for a delivery thread whose
  // callback needs it.
  worker.stop();
}

std::shared_ptr<MessagingSession> MessagingSessionService::makePubNubSession() {
  // Reads both settings, so the caller must hold the lock.
  return std::make_shared<PubNubSession>(hostPolicy, pushTiming);
}

std::shared_ptr<MessagingSession> MessagingSessionService::makeWebSocketSession() {
  return std::make_shared<WebSocketSession>();
}

void MessagingSessionService::addSession(const std::shared_ptr<MessagingSession>& session,
                                         const std::string& sessionId) {
  // Overwrites an entry with the same id without stopping it; callers deal with an existing
  // session first.
  sessions[sessionId] = session;
}

std::shared_ptr<MessagingSession> MessagingSessionService::findSession(
    const std::string& sessionId) {
  auto found = sessions.find(sessionId);
  return found == sessions.end() ? nullptr : found->second;
}

// Hands the map's reference to the caller, who then decides where the session is stopped and
// released; null for an unknown id.
std::shared_ptr<MessagingSession> MessagingSessionService::takeSession(
    const std::string& sessionId) {
  auto found = sessions.find(sessionId);
  if (found == sessions.end()) return nullptr;
  auto session = found->second;
  sessions.erase(found);
  return session;
}

// Runs on the worker or in stop, in both cases without the lock, since stopping waits for the
// delivery thread.
void MessagingSessionService::destroySession(const std::shared_ptr<MessagingSession>& session,
                                             const std::string& sessionId) {
  if (logger->isEnabled(logger::INFO)) logger->info("Destroying the session: ", sessionId);
  if (session) session->stop();
}

// Brings a new session level with the open ones. The caller holds the lock, so no handler can be
// registered between this replay and the session's entry in the map.
void MessagingSessionService::applyCallbacks(const std::shared_ptr<MessagingSession>& session) {
  for (auto& entry : subscriptions) session->subscribe(entry.first, entry.second);
  if (errorCallback) session->onError(errorCallback);
  // Skipped while none is registered, because the base session throws on an empty presence
  // callback.
  if (presenceCallback) session->setPresenceCallback(presenceCallback);
}

}  // namespace MessagingService
