/*
 * Drives one page connection from its first text to its close. Each received text enters through
 * handleMessage, which parses it once and lets the state decide: the two handshake steps validate,
 * record and answer, and a verified connection passes the text to the message handler. A failed
 * check or an exception ends in handleError, which sets CLOSED, and no step here leads out of that
 * state. Two locks divide the work: mutex_ guards the state and the handler slots for short
 * moments, while callMutex_ is held across a running message or closed handler. Where both are
 * needed, callMutex_ is taken first.
 */
#include "user/browser/ws_browser_connection.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"
#include "user/messaging/message.h"

namespace {

constexpr char kWebSocket[] = "websocket";
// Named to the page in the session-active event that answers its ACK; the page's side of it comes
// back as "encryptionInfo" in the ACKACKACK.
constexpr char kEncryption[] = "AES-256-CBC";

// A null value has no members, so a text that was no JSON object fails here instead of throwing.
bool isText(const Json::Value& value, const char* key) {
  return value.isMember(key) && value[key].isString();
}

// Origins compare without regard to case, as the listener's check does.
std::string lowerCase(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The origin is lowered once here and stays const, so getOrigin needs no lock and its callers can
// compare it directly with other lower-case origins.
WSBrowserConnection::WSBrowserConnection(Sender sender, Handle handle, Closer closer,
                                         std::string origin)
    : sender_(std::move(sender)),
      handle_(std::move(handle)),
      closer_(std::move(closer)),
      origin_(lowerCase(std::move(origin))),
      logger_(logger::getLogger("WSBrowserConnection")) {}

// The state goes first, so a sendMessage that starts after this point is refused even while the
// socket is still closing. Without a closer only the state changes.
void WSBrowserConnection::close() {
  markClosed();
  if (closer_) closer_(handle_);
}

// Used for the JSON text nested in an envelope's content. An array or a bare number is valid JSON
// but still gives null and `parsed` false.
Json::Value WSBrowserConnection::parse(const std::string& text, bool& parsed) {
  Json::Value root;
  parsed = readDocument(text, root) && root.isObject();
  return parsed ? root : Json::Value();
}

bool WSBrowserConnection::readDocument(const std::string& text, Json::Value& root) {
  return json_forms::parse(text, root, {.collectComments = false});
}

WSBrowserConnection::State WSBrowserConnection::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// The state is read once and decides the whole call, including the log level in the catch block. A
// handler that closes the connection midway therefore does not change how its own failure is
// reported.
void WSBrowserConnection::handleMessage(const std::string& text) {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("handling message in session: ", sessionId_);
  State current = state();
  try {
    // Read once: the handshake's checks and the handler take this document.
    Json::Value document;
    const bool json = readDocument(text, document);
    // Being JSON and being an object are kept apart: "[1,2]" sets json but not parsed. During the
    // handshake it is checked as null and refused, while a verified connection's handler still
    // gets the array as its document.
    const bool parsed = json && document.isObject();
    const Json::Value& value = parsed ? document : Json::Value::nullSingleton();
    if (!parsed && logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("could not parse message in session: ", sessionId_, ", message: \"",
                     secrets::maskLinkText(text), "\"");
    }
    if (current == State::AWAITING_ACK) {
      if (validateAck(value)) {
        handleAck(value);
        return;
      }
      handleError(text);
      return;
    }
    if (current == State::ACKNOWLEDGED) {
      if (validateAckAckAck(value)) {
        handleAckAckAck();
        return;
      }
      handleError(text);
      return;
    }
    if (current == State::CLOSED) return;
    // Taken before the handler is copied, so once clearMessageHandler returns on another thread,
    // no call is running and none can start with the old handler. The mutex is recursive because
    // the handler may clear itself on this same thread.
    std::lock_guard<std::recursive_mutex> calling(callMutex_);
    MessageHandler handler;
    {
      // Released before the call, because the handler may use state() or sendMessage, which lock
      // this non-recursive mutex again.
      std::lock_guard<std::mutex> lock(mutex_);
      handler = messageHandler_;
    }
    // A null document tells the handler that the text is not JSON; it still receives the text
    // itself.
    if (handler) handler(text, json ? &document : nullptr);
  } catch (const std::exception& e) {
    // A handshake the page got wrong is the page's fault, refused in order;
    // a handler that failed afterwards is this program's.
    const bool handshake = current == State::AWAITING_ACK || current == State::ACKNOWLEDGED;
    const logger::level level = handshake ? logger::WARN : logger::ERROR;
    if (logger_->isEnabled(level)) {
      const std::string line = "exception thrown when handling message in session: " + sessionId_ +
                               ", error: \"" + e.what() + "\", message: \"" +
                               secrets::maskLinkText(text) + "\"";
      if (handshake) {
        logger_->warn(line);
      } else {
        logger_->error(line);
      }
    }
    // Unwinding has already released callMutex_ here. The error handler may have been cleared
    // after verification, so the CLOSED state is what tells the caller to close the socket.
    handleError(text);
  }
}

// Further members are allowed, and "apiVersion" need only be a string, even an empty one. For
// example, provider "websocket", sessionid "s1" and apiVersion "2" pass, while the same ACK with
// sessionid "" is refused.
bool WSBrowserConnection::validateAck(const Json::Value& value) {
  if (isText(value, "provider") && value["provider"].asString() == kWebSocket &&
      isText(value, "sessionid") && !value["sessionid"].asString().empty() &&
      isText(value, "apiVersion")) {
    return true;
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Invalid Ack message in session: ", sessionId_, ", message: \"",
                  secrets::maskJsonText(Json::FastWriter().write(value)), "\"");
  }
  return false;
}

void WSBrowserConnection::handleAck(const Json::Value& value) {
  // Set before anything else because the reply and the later log lines name this session.
  sessionId_ = value["sessionid"].asString();
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("got ACK from KORB session: ", sessionId_,
                   ", version: ", value["apiVersion"].asString());
  }
  // The ACK is kept whole; validateAckAckAck later adds the "encryptionInfo" member to it.
  handshakeConfig_ = value;
  const MessagingService::SessionMessage active =
      formatter_.formatSessionActive(sessionId_, kEncryption);
  // This text goes to the string overload, which adds nothing, so the line feed is appended here;
  // FastWriter already writes one for the JSON overload.
  sendMessage(messaging::serializeMessage(active) + "\n");
  std::lock_guard<std::mutex> lock(mutex_);
  // markClosed may come from another thread while the reply is being sent; without this check the
  // connection would be reopened.
  if (state_ != State::CLOSED) state_ = State::ACKNOWLEDGED;
}

// Reads two layers: the envelope, then its content, which is itself JSON text. Success also stores
// "encryptionInfo" in the handshake config, so it is complete before handleAckAckAck hands the
// connection on.
bool WSBrowserConnection::validateAckAckAck(const Json::Value& value) {
  // An envelope that cannot be read throws; the caller closes.
  const messaging::message envelope(value);
  bool parsed = false;
  const Json::Value content = parse(envelope.content, parsed);
  // isMember separates a missing "encryptionInfo", which is refused, from an explicit null, which
  // passes.
  if (parsed && isText(content, "provider") && content["provider"].asString() == kWebSocket &&
      content.isMember("encryptionInfo") &&
      (content["encryptionInfo"].isObject() || content["encryptionInfo"].isNull())) {
    handshakeConfig_["encryptionInfo"] = content["encryptionInfo"];
    return true;
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Invalid AckAckAck message in session: ", sessionId_, ", message: \"",
                  secrets::maskJsonText(Json::FastWriter().write(value)), "\"");
  }
  return false;
}

void WSBrowserConnection::handleAckAckAck() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("got ACKACKACK from KORB session: ", sessionId_);
  std::function<void(Handle)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A close that came in first wins: the verified handler is then not called, and nobody is
    // given a closed connection.
    if (state_ == State::CLOSED) return;
    state_ = State::VERIFIED;
    handler = verifiedHandler_;
  }
  // Called from a copy with mutex_ released. The listener's handler clears the verified handler,
  // which locks mutex_ and empties the slot this callable came from.
  if (handler) handler(handle_);
}

// Sets the state and tells the error handler, but does not touch the socket. The listener's
// onMessage closes it when it sees CLOSED after handleMessage returns.
void WSBrowserConnection::handleError(const std::string& text) {
  // A page that does not keep to the handshake is refused in order: no
  // fault of this program's.
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("connection error in session: ", sessionId_, ", error: \"",
                  secrets::maskLinkText(text), "\"");
  }
  std::function<void(Handle)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::CLOSED;
    handler = errorHandler_;
  }
  if (handler) handler(handle_);
}

bool WSBrowserConnection::sendMessage(const Json::Value& value) {
  return sendMessage(Json::FastWriter().write(value));
}

bool WSBrowserConnection::sendMessage(const std::string& text) {
  // state() locks and releases mutex_, so sender_ runs with no lock of this class held.
  if (state() == State::CLOSED) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Skip sending message in session: ", sessionId_,
                     "; Connection is already closed");
    }
    return false;
  }
  if (sender_(handle_, text)) return true;
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("sending message failed in session: ", sessionId_,
                   ", message: \"the connection is gone\"");
  }
  return false;
}

// Waits for a message handler still running on another thread, so the closed handler does not
// overlap with it.
void WSBrowserConnection::onClosed() {
  std::lock_guard<std::recursive_mutex> calling(callMutex_);
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = closedHandler_;
  }
  if (handler) handler();
}

void WSBrowserConnection::markClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::CLOSED;
}

// The setters replace a slot under mutex_ only; a call that already copied the old handler still
// finishes with it.
void WSBrowserConnection::setVerifiedHandler(std::function<void(Handle)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  verifiedHandler_ = std::move(handler);
}
void WSBrowserConnection::setErrorHandler(std::function<void(Handle)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorHandler_ = std::move(handler);
}
void WSBrowserConnection::setMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  messageHandler_ = std::move(handler);
}
void WSBrowserConnection::setClosedHandler(ClosedHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  closedHandler_ = std::move(handler);
}
void WSBrowserConnection::clearVerifiedHandler() { setVerifiedHandler(nullptr); }
void WSBrowserConnection::clearErrorHandler() { setErrorHandler(nullptr); }
// Returns only when a handler call on another thread has ended, so the owner may then destroy what
// the handler refers to. The caller must hold no lock that the handler takes, or both would wait
// for each other.
void WSBrowserConnection::clearMessageHandler() {
  std::lock_guard<std::recursive_mutex> calling(callMutex_);
  setMessageHandler(nullptr);
}
void WSBrowserConnection::clearClosedHandler() {
  std::lock_guard<std::recursive_mutex> calling(callMutex_);
  setClosedHandler(nullptr);
}
