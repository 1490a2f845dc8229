/*
 * Carries page messages over one WebSocket connection. A request read from the connection enters
 * at the bottom channel's onMessage, is delivered under its context and climbs through the
 * splitting and encrypting channels to the session's subscribers; what is published at the top
 * goes down the same stack. init builds that stack from the handshake and has to run before start,
 * onError or a channel getter, which throw while there is no channel. The close of the connection
 * travels the same way up, as a "leave" presence event.
 */
#include "user/messaging/websocket_session.h"

#include <json/reader.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "user/messaging/encrypt_message_channel.h"
#include "user/messaging/service_config.h"
#include "user/messaging/split_message_channel.h"

namespace MessagingService {

namespace {
Json::Value encryptOn() {
  Json::Value options(Json::objectValue);
  options["encrypt"] = true;
  return options;
}
}  // namespace

WebSocketChannel::WebSocketChannel(std::shared_ptr<PageConnection> connection)
    : connection(std::move(connection)), log(logger::getLogger("WebSocketChannel")) {
  // The parameter hides the member of the same name and is empty after the move, so the check has
  // to go through `this`.
  if (!this->connection) throw std::invalid_argument("no connection");
}

// The handlers go first, so whatever markClosed sets off no longer finds this channel's. An
// exception that left a destructor would end the program, hence the catch for everything.
WebSocketChannel::~WebSocketChannel() {
  try {
    connection->clearMessageHandler();
    connection->clearClosedHandler();
    connection->markClosed();
  } catch (...) {
  }
}

void WebSocketChannel::publish(const messaging::message& m) { connection->sendMessage(m.toJson()); }

// Needs a shared pointer that already owns the channel, so it cannot be called from the
// constructor: weak_from_this would be empty there and both handlers would do nothing. The pointer
// locked in a handler keeps the channel alive for that one call.
void WebSocketChannel::listen() {
  // The handlers hold the channel weakly: a connection may outlive it.
  std::weak_ptr<WebSocketChannel> self = weak_from_this();
  connection->setMessageHandler([self](const std::string&, const Json::Value* document) {
    if (auto channel = self.lock()) channel->onMessage(document);
  });
  connection->setClosedHandler([self] {
    if (auto channel = self.lock()) channel->onClose();
  });
}

void WebSocketChannel::stop() { connection->markClosed(); }

void WebSocketChannel::onMessage(const Json::Value* document) {
  if (document == nullptr) return;
  const Json::Value& root = *document;
  messaging::message m;
  try {
    if (!root.isObject())
      throw std::runtime_error("Invalid JSON format - message is not a JSON object");
    m.fromJson(root);
  } catch (const std::exception& e) {
    // A peer that speaks something else is not kept open half-alive: the
    // close it gets is reported back as the session's "leave".
    if (log->isEnabled(logger::WARN)) {
      log->warn("Closing connection of session ", connection->getSessionId(),
                ": not a page message: ", e.what());
    }
    connection->markClosed();
    connection->close();
    return;
  }
  // A valid envelope of another type is dropped and the connection stays open.
  if (m.type == messaging::kRequest) deliverMessage(m.context, m);
}

void WebSocketChannel::onClose() {
  if (log->isEnabled(logger::TRACE)) log->trace("handle Close Connection");
  deliverPresence(messaging::presence_event(std::string("leave")));
}

WebSocketSession::WebSocketSession() : MessagingSession("WebSocketSession") {}

bool WebSocketSession::hasChannels() { return channel != nullptr; }

// createChannel is virtual: a stack that an override builds gets its encryption switched on here.
void WebSocketSession::start() { getPubChannel()->configure(encryptOn()); }

// The handler gets a copy of the id and no pointer to the session, so it may outlive the session.
// Call it after init, which sets the id.
void WebSocketSession::onError(const SessionErrorCallback& callback) {
  const std::string sessionId = id;
  getPubChannel()->setErrorHandler(
      [callback, sessionId](const messaging::messaging_error& e) { callback(e, sessionId); });
}

void WebSocketSession::stop() {
  if (logger->isEnabled(logger::TRACE)) logger->trace("Stopping channels in session: ", id);
  if (!channel) return;
  channel->clearErrorHandler();
  channel->clearPresenceCallback();
  channel->stop();
}

// Unlike stop, this keeps the error handler, so errors raised while leaving still have a receiver.
void WebSocketSession::leave() {
  if (logger->isEnabled(logger::TRACE)) logger->trace("Leaving subChannel in session: ", id);
  if (!channel) return;
  channel->clearPresenceCallback();
  channel->stop();
  channel->leave();
}

std::shared_ptr<messaging::presence_channel> WebSocketSession::getPubChannel() {
  if (!channel) throw std::runtime_error("Channel is null pointer");
  return channel;
}

std::shared_ptr<messaging::presence_channel> WebSocketSession::getSubChannel() {
  return getPubChannel();
}

// The channel comes last: when createChannel throws on a first init, hasChannels stays false
// although id and origin are set.
void WebSocketSession::init(const std::shared_ptr<PageConnection>& connection) {
  id = connection->getSessionId();
  origin = connection->getOrigin();
  channel = createChannel(connection);
}

std::shared_ptr<messaging::presence_channel> WebSocketSession::createChannel(
    const std::shared_ptr<PageConnection>& connection) {
  ServiceConfigParser parser;
  parser.parse(connection->getHandshakeConfig());
  auto config = parser.getConfig("websocket");
  if (!config) throw std::runtime_error("No websocket provider in the handshake");
  if (!config->getEncryptionError().empty()) throw std::runtime_error(config->getEncryptionError());
  // Built from the bottom up, each layer over the one before. With encryption above splitting, the
  // size limit applies to the encrypted content; the other way round, encrypting could make a part
  // larger than the limit.
  auto bottom = std::make_shared<WebSocketChannel>(connection);
  auto split = std::make_shared<messaging::split_message_channel>(bottom, config->getMaxSize());
  auto top = std::make_shared<messaging::encrypt_message_channel>(
      split, config->getEncryptionMode(), config->getSymmetricKey());
  // The handshake already sent the session-active event: encryption is on
  // before the first request can arrive (and be answered in clear).
  top->configure(encryptOn());
  return top;
}

}  // namespace MessagingService
