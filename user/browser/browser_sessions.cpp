/*
 * Keeps the open browser connections by session id and routes messages both ways: a page's request
 * goes by its context to the subscribed handler through the delivery queue, and publish finds the
 * connection for an outgoing message. One mutex guards the sessions, the handlers and the closer,
 * and is released before anything is sent, closed or notified. When a connection closes, its
 * session is removed and the end is announced with the originators seen in it.
 */
#include "user/browser/browser_sessions.h"

#include <json/reader.h>

#include "foundation/format/secret_masker.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "user/messaging/message.h"

BrowserSessions::BrowserSessions() : logger_(logger::getLogger("BrowserSessions")) {}

BrowserSessions::~BrowserSessions() { stop(); }

void BrowserSessions::attach(IBrowserEndpoint& listener, Closer close) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_ = std::move(close);
  }
  // The listener's callback does not keep this object alive. The object must already be owned by a
  // shared_ptr, or the lock in the callback yields nothing and connections are ignored.
  std::weak_ptr<BrowserSessions> weak = weak_from_this();
  listener.setNewConnectionHandler(
      [weak](const std::shared_ptr<MessagingService::PageConnection>& connection) {
        auto own = std::dynamic_pointer_cast<WSBrowserConnection>(connection);
        auto self = weak.lock();
        if (self && own) self->addConnection(own);
      });
}

// The first connection with an id keeps it. A later one gets no handlers here, is told the reason
// and is closed, leaving the existing session untouched.
bool BrowserSessions::addConnection(const std::shared_ptr<WSBrowserConnection>& connection) {
  const std::string id = connection->sessionId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sessions_.count(id)) {
      sessions_[id].connection = connection;
      std::weak_ptr<BrowserSessions> weak = weak_from_this();
      // The connection stores this callback, so a shared pointer to itself in it would keep it
      // alive forever.
      std::weak_ptr<WSBrowserConnection> weakConnection = connection;
      connection->setMessageHandler([weak, id](const std::string&, const Json::Value* document) {
        if (auto self = weak.lock()) self->onText(id, document);
      });
      connection->setClosedHandler([weak, id, weakConnection] {
        if (auto self = weak.lock()) self->onClosed(id, weakConnection);
      });
      if (logger_->isEnabled(logger::INFO)) logger_->info("Created WebSocket session: ", id);
      return true;
    }
  }
  const std::string reason =
      "Failed to start websocket session: " + id + ", error: Duplicate websocket session\n";
  if (logger_->isEnabled(logger::ERROR)) logger_->error(reason);
  connection->sendMessage(reason);
  // Copied under the lock but called outside it, since closing may lead back into code that takes
  // the same mutex.
  Closer close;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close = close_;
  }
  if (close) {
    close(connection);
  } else {
    connection->markClosed();
  }
  return false;
}

void BrowserSessions::onText(const std::string& sessionId, const Json::Value* document) {
  if (document == nullptr) return;
  // Throws for JSON that is no envelope: the connection then closes.
  const messaging::message envelope(*document);
  if (envelope.type != messaging::kRequest) return;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = sessions_.find(sessionId);
    if (session == sessions_.end()) return;
    // Recorded before the handler lookup, so an originator whose context nobody handles is still
    // named when the session ends.
    if (!envelope.originator.empty()) session->second.originators.insert(envelope.originator);
    auto found = handlers_.find(envelope.context);
    if (found == handlers_.end()) {
      if (logger_->isEnabled(logger::DEBUG)) {
        logger_->debug("no handler for context \"", envelope.context, "\" in session: ", sessionId);
      }
      return;
    }
    handler = found->second;
  }
  MessagingService::SessionMessage request(envelope, sessionId);
  // The task owns copies of handler and request, so an unsubscribe or a closed session does not
  // affect a request already queued.
  delivery_.push([handler, request] { handler(request); });
}

void BrowserSessions::onClosed(const std::string& sessionId,
                               const std::weak_ptr<WSBrowserConnection>& connection) {
  std::set<std::string> originators;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = sessions_.find(sessionId);
    // The id alone is not enough: a late close from a connection that no longer holds the session
    // must not remove the one that does.
    if (session == sessions_.end() || session->second.connection != connection.lock()) return;
    originators = std::move(session->second.originators);
    sessions_.erase(session);
  }
  if (logger_->isEnabled(logger::INFO)) logger_->info("Destroying the session: ", sessionId);
  std::string set;
  // Each name is followed by a comma, the last too: "a" and "b" give "a,b,", and no originators
  // give an empty string.
  for (const std::string& originator : originators) set += originator + ",";
  UserCommandMessage timeout(UserCommandType::SESSION_TIMEOUT);
  timeout.setParam(user_command_params::kOriginatorSet, set);
  timeout.setParam(user_command_params::kSessionId, sessionId);
  // The session is already gone from the table here, so a failed notice is only logged.
  try {
    ioc::Container::get<IEventNotifier>()->notify(timeout);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("cannot report the end of session ", sessionId, ": ", e.what());
  }
}

void BrowserSessions::subscribe(const std::string& context, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second subscription for the same context replaces the first.
  handlers_[context] = std::move(handler);
}

void BrowserSessions::unsubscribe(const std::string& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(context);
}

bool BrowserSessions::publish(const MessagingService::SessionMessage& message) {
  std::shared_ptr<WSBrowserConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = sessions_.find(message.sessionId);
    // The shared pointer keeps the connection alive for the send below, even if the session is
    // removed meanwhile.
    if (session != sessions_.end()) connection = session->second.connection;
  }
  if (!connection) {
    if (logger_->isEnabled(logger::TRACE))
      logger_->trace("publish: No session found, will not publish message");
    return false;
  }
  return connection->sendMessage(messaging::serializeMessage(message) + "\n");
}

std::size_t BrowserSessions::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

bool BrowserSessions::hasSession(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.count(id) != 0;
}

void BrowserSessions::stop() { delivery_.stop(); }
