/*
 * Implements the part of a session that does not depend on its kind of channel. Handlers are
 * wrapped so that each delivery carries the session's identity, then handed to the channels that
 * the derived class supplies. The derived class must have set the id before handlers are attached,
 * because the wrappers keep the value they find then.
 */
#include "user/messaging/messaging_session.h"

#include <atomic>
#include <stdexcept>

namespace MessagingService {

namespace {

// Counts up before returning, so the first session gets 1, the next 2; atomic, since sessions may
// be built on several threads.
std::uint64_t nextConnection() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

MessagingSession::MessagingSession(const std::string& loggerName)
    : logger(logger::getLogger(loggerName)), connection_(nextConnection()) {}

void MessagingSession::publish(const messaging::message& m) { getPubChannel()->publish(m); }

void MessagingSession::subscribe(const std::string& context, const SessionMessageHandler& handler) {
  if (!handler) throw std::invalid_argument("empty message handler");
  if (logger->isEnabled(logger::TRACE)) {
    logger->trace("Subscribing to '", context, "' for channels in session: ", id);
  }
  // Copied into the wrapper, which therefore never touches the session on the delivery thread;
  // later changes to these values do not reach existing subscriptions.
  const std::string sessionId = id;
  const std::string host = linkHost();
  const std::string origin = pageOrigin();
  const std::uint64_t connection = connection_;
  auto deliver = [handler, sessionId, host, connection, origin](const messaging::message& m) {
    // The delivered message is const, so the part numbers are set on a copy: the handler sees part
    // 1 of 1 whatever numbers arrived.
    messaging::message whole(m);
    whole.currentpart = 1;
    whole.totalparts = 1;
    handler(SessionMessage(whole, sessionId, host, connection, origin));
  };
  // The channel ends a subscription by this handle, not by the context name.
  subscriptions[context] = getSubChannel()->subscribe(context, deliver);
}

void MessagingSession::unsubscribe(const std::string& context) {
  auto found = subscriptions.find(context);
  if (found == subscriptions.end()) {
    if (logger->isEnabled(logger::TRACE)) {
      logger->trace("Cannot Unsubscribe from '", context, "' for channel in session: ", id,
                    ". Never subscribed.");
    }
    return;
  }
  if (logger->isEnabled(logger::TRACE)) {
    logger->trace("Unsubscribing from '", context, "' for channel in session: ", id);
  }
  getSubChannel()->unsubscribe(found->second);
}

void MessagingSession::setPresenceCallback(const SessionPresenceCallback& callback) {
  if (!callback) throw std::invalid_argument("empty presence callback");
  const std::string sessionId = id;
  getSubChannel()->setPresenceCallback(
      [callback, sessionId](const messaging::presence_event& e) { callback(e, sessionId); });
}

void MessagingSession::listen() {
  if (logger->isEnabled(logger::TRACE)) logger->trace("Listening for messages from session: ", id);
  getSubChannel()->listen();
}

}  // namespace MessagingService
