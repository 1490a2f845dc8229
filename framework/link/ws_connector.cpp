/*
 * Runs the attempts, state and traffic of one client connection. initialize wires the endpoint's
 * handlers, start prepares the I/O service, and reconnect then opens a connection whose outcome
 * arrives through onOpen or onFail. Those handlers record the handle or the failure text first and
 * change the state afterwards, so a thread that acts on the new state finds the data in place.
 * State, connection handle, URI, timing and callbacks have separate mutexes, and the handle is
 * copied out of its lock before the endpoint is called with it.
 */
#include "framework/link/ws_connector.h"

#include <sys/stat.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <stdexcept>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/agent_command.h"
#include "framework/link/local_link_tls.h"
#include "foundation/format/secret_masker.h"
#include "framework/link/ws_client_endpoint.h"

namespace {

// The WebSocket close code for an endpoint that is going away.
constexpr std::uint16_t kGoingAway = 1001;

}  // namespace

WSConnector::WSConnector()
    : environment_(AppEnvironment::create()),
      endpointLogger_(logger::getLogger("WSClientEndpoint")),
      endpointStream_(endpointLogger_),
      endpoint_(std::make_unique<WsClientEndpoint>()),
      logger_(logger::getLogger("WSConnector")) {}

WSConnector::~WSConnector() { reconnectTimer_.cancel(); }

std::string WSConnector::stateName(AgentCommState state) {
  // Indexed by the enum's value, so the order must match AgentCommState and a new last state must
  // also move the bound below. A value of 7 or -1 gives "UNKNOWN".
  static const char* const kNames[] = {"NOT_CONNECT", "FAILED_NOT_CONNECTED", "CONNECTING", "FAILED_CONNECTING",
                                       "CONNECTED",   "BEGINNING_SESSION",    "SESSION_IN_PROGRESS"};
  const auto index = static_cast<std::int32_t>(state);
  return index >= 0 && index <= SESSION_IN_PROGRESS ? kNames[index] : "UNKNOWN";
}

std::string WSConnector::handleToString(ConnectionHandle handle) {
  // Holding the shared pointer keeps the object alive while its address is printed; an expired or
  // empty handle gives "0x0".
  const std::shared_ptr<void> object = handle.lock();
  if (!object) return "0x0";
  char text[32];
  std::snprintf(text, sizeof text, "%p", object.get());
  return text;
}

void WSConnector::setTiming(const Timing& timing) {
  std::lock_guard<std::mutex> lock(timingMutex_);
  timing_ = timing;
}

WSConnector::Timing WSConnector::getTiming() const {
  std::lock_guard<std::mutex> lock(timingMutex_);
  return timing_;
}

void WSConnector::initialize() {
  WsClientEndpoint::Handlers handlers;
  // The handlers keep a bare `this`, so none may run once destruction has begun. onFail and
  // onMessage are virtual: an override in the derived connector is what gets called.
  handlers.open = [this](ConnectionHandle h) { onOpen(h); };
  handlers.close = [this](ConnectionHandle h) { closed(h); };
  handlers.fail = [this](ConnectionHandle h) { onFail(h); };
  handlers.message = [this](ConnectionHandle h, const std::string& message) { onMessage(h, message); };
  handlers.tlsInit = [this](SSL_CTX* context) { onTLSInit(context); };
  handlers.tlsInitFailed = [this](const std::string& error) {
    // At a first start BrevantoClient makes them a moment after the others
    // start trying: the next attempt finds them.
    if (credentialsNotYet_) {
      if (logger_->isEnabled(logger::DEBUG)) {
        logger_->debug("the link's credentials are not there yet (BrevantoClient makes them): ",
                       error);
      }
    } else if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Exception thrown in onTLSInit: ", error);
    }
  };
  endpoint_->init(std::move(handlers), kMaxLinkMessageBytes, endpointStream_);
  // Calls the virtual getPort, which is why this cannot move into the constructor: the derived
  // object must be complete. start depends on the URI set here.
  refreshUri();
}

std::string WSConnector::refreshUri() {
  // The port is asked for before the lock is taken, so a slow getPort does not hold up getUri.
  const std::string uri = "ws://127.0.0.1:" + std::to_string(getPort());
  std::lock_guard<std::mutex> lock(uriMutex_);
  if (uri != uri_ && !uri_.empty() && logger_->isEnabled(logger::INFO)) {
    logger_->info("The link's port has changed: connecting to ", uri);
  }
  uri_ = uri;
  return uri;
}

std::string WSConnector::getUri() const {
  std::lock_guard<std::mutex> lock(uriMutex_);
  return uri_;
}

void WSConnector::start() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Start connection to BrevantoClient");
  {
    std::lock_guard<std::mutex> lock(timingMutex_);
    startedAt_ = std::chrono::steady_clock::now();
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("initializing boost.asio...");
  std::string error = endpoint_->createIoService();
  if (!error.empty()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to initialize boost.asio: ", error);
    throw std::runtime_error("failed to initialize boost.asio: " + error);
  }
  const std::string uri = getUri();
  // Checks the URI without opening a connection; the first attempt is left to reconnect.
  error = endpoint_->checkUri(uri);
  if (!error.empty()) {
    const std::string text = "failed to create connection object for " + uri + ": " + error;
    if (logger_->isEnabled(logger::ERROR)) logger_->error(text);
    throw std::runtime_error(text);
  }
}

AgentCommState WSConnector::getState() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.load();
}

void WSConnector::setState(AgentCommState state) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Setting the current state again wakes nobody, so a waiting thread goes on waiting.
  if (state_.load() == state) return;
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("agentCommState = ", stateName(state));
  state_ = state;
  reconnectTimer_.cancel();
}

// Test and change happen under one lock, so no other thread can move the state in between. With
// `from` {CONNECTED} and a current state of NOT_CONNECT it returns false and changes nothing. If
// the current state is in `from` and already equals `state`, it returns true without waking a
// waiter.
bool WSConnector::setStateIf(std::initializer_list<AgentCommState> from, AgentCommState state) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const AgentCommState current = state_.load();
  bool allowed = false;
  for (AgentCommState s : from) allowed = allowed || s == current;
  if (!allowed) return false;
  if (current != state) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("agentCommState = ", stateName(state));
    state_ = state;
    reconnectTimer_.cancel();
  }
  return true;
}

void WSConnector::cancelWait() { reconnectTimer_.cancel(); }

void WSConnector::requestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // Set under the mutex although it is atomic: otherwise the change and its notification could
    // fall between a waiter's check and its sleep, and the waiter would sleep out the full pause.
    stopping = true;
  }
  stopWake_.notify_all();
  // The condition variable ends the pause in reconnect; the timer behind waitForStateChange is a
  // separate wait and needs its own cancel.
  cancelWait();
}

void WSConnector::waitForStateChange() {
  if (!stopping) reconnectTimer_.run(getTiming().retryInterval);
}

void WSConnector::reconnect() {
  // Only a failed attempt leads to a pause. After a close the state is NOT_CONNECT, and the next
  // attempt begins at once.
  const AgentCommState state = getState();
  if (state == FAILED_NOT_CONNECTED) {
    std::chrono::milliseconds pause;
    {
      std::lock_guard<std::mutex> lock(timingMutex_);
      // With a startPeriod of 10000 ms, a failure handled 4000 ms after start waits 250 ms and one
      // handled at 12000 ms waits 3000 ms. The default period of 0 makes this false from the
      // beginning.
      const bool starting = std::chrono::steady_clock::now() - startedAt_ < timing_.startPeriod;
      pause = starting ? timing_.startRetryInterval : timing_.retryInterval;
    }
    // The full pause: only a stop ends it early, state changes do not.
    std::unique_lock<std::mutex> lock(stopMutex_);
    // asioThread notifies the same condition variable when it ends; the predicate keeps that from
    // cutting the pause short.
    stopWake_.wait_for(lock, pause, [this] { return stopping.load(); });
  }
  if (stopping) return;
  // Asked for after the pause, so that a port that moved meanwhile is used for this attempt.
  const std::string uri = refreshUri();
  if (state == NOT_CONNECT && logger_->isEnabled(logger::TRACE))
    logger_->trace("connecting to ", uri);
  // Must come before the attempt: the asio thread may report success or failure before
  // openConnection returns, and a later CONNECTING would overwrite that result.
  setState(CONNECTING);
  openConnection();
}

void WSConnector::openConnection() {
  const std::string error = endpoint_->connect(getUri());
  // No error means just that the attempt has begun; onOpen or onFail tells how it ended.
  if (error.empty()) return;
  if (credentialsNotYet_) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("no connection object without the link's credentials: ", error);
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("failed to create connection object: ", error);
  }
  // No handler will report on an attempt that never began.
  setState(FAILED_NOT_CONNECTED);
}

void WSConnector::onOpen(ConnectionHandle handle) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("connection opened: ", handleToString(handle));
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    // Stored before the state becomes CONNECTED, so that a send prompted by that state finds the
    // connection.
    connection_ = handle;
  }
  setState(CONNECTED);
}

void WSConnector::onFail(ConnectionHandle handle) {
  const WsClientEndpoint::Failure failure = endpoint_->failureOf(handle);
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("connection failed: ", handleToString(handle), " message: ", failure.message,
                   " value: ", failure.value);
  }
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    // Written before the state change, so that a thread woken by it reads this attempt's reason. A
    // later success does not clear the text.
    lastFailure_ = failure.message;
  }
  setState(FAILED_NOT_CONNECTED);
}

std::string WSConnector::lastFailure() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return lastFailure_;
}

void WSConnector::closed(ConnectionHandle handle) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("connection closed: ", handleToString(handle));
  {
    // Now, not when the rest is handled: nothing more can go out on it.
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connection_.reset();
  }
  // Held while the queue function or onClose runs, so clearCloseQueue waits for them. Neither may
  // set or clear the queue itself, as that would lock this mutex twice on one thread.
  std::lock_guard<std::mutex> lock(closeQueueMutex_);
  if (closeQueue_) {
    // The task may run later, outside this lock. Clearing the queue function does not take back a
    // task already handed over, and the task still needs the connector alive.
    closeQueue_([this, handle] { onClose(handle); });
  } else {
    onClose(handle);
  }
}

void WSConnector::onClose(ConnectionHandle) { setState(NOT_CONNECT); }

void WSConnector::onMessage(ConnectionHandle, const std::string& message) {
  // The callback runs under this lock, so it must not set or clear the message handler itself, and
  // a clear from another thread waits until it returns.
  std::lock_guard<std::mutex> lock(messageCallbackMutex_);
  if (messageCallback_) messageCallback_(message);
}

bool WSConnector::send(const std::string& text) {
  ConnectionHandle connection;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connection = connection_;
  }
  // A handle that was never set counts as expired too, so a send before the first open fails here
  // without reaching the endpoint.
  const std::string error = connection.expired() ? "no connection" : endpoint_->send(connection, text);
  if (error.empty()) return true;
  if (logger_->isEnabled(logger::ERROR)) {
    // The text is masked first because it may carry secrets that must not reach the log.
    logger_->error("WS connection send failed for ", secrets::maskJsonText(text), ", error message: ", error);
  }
  return false;
}

bool WSConnector::sendJson(const Json::Value& value) { return send(toWireText(value)); }

void WSConnector::disconnect() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("disconnecting...");
  ConnectionHandle connection;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connection = connection_;
  }
  // Does not set the state: that follows in onClose once the endpoint reports the close. Without
  // an open connection, just the wait is cancelled.
  if (endpoint_->isOpen(connection)) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("closing connection...");
    const std::string error = endpoint_->close(connection, kGoingAway, "");
    if (!error.empty() && logger_->isEnabled(logger::ERROR)) logger_->error("Error closing connection: ", error);
  }
  cancelWait();
}

void WSConnector::asioThread() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("asio thread is running...");
  for (;;) {
    // An error from one handler does not end the thread: it is logged and the loop enters run
    // again. An empty error means that run finished normally.
    const std::string error = endpoint_->run();
    if (error.empty()) break;
    if (logger_->isEnabled(logger::ERROR)) logger_->error("asio: error in WS handler: ", error);
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("asio thread stopped");
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // Never set back to false, so a connector supports one run of this loop.
    asioEnded_ = true;
  }
  stopWake_.notify_all();
}

bool WSConnector::waitAsioEnded(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  // Returns at once if the loop has already ended, and false when `bound` passes first. True does
  // not mean that the thread itself has exited, so it still has to be joined.
  return stopWake_.wait_for(lock, bound, [this] { return asioEnded_; });
}

void WSConnector::keepWorking() { endpoint_->keepWorking(); }

void WSConnector::stopWorking() { endpoint_->stopWorking(); }

void WSConnector::abortIo() { endpoint_->abort(); }

std::vector<unsigned char> WSConnector::getCredentialKey() {
  return ioc::Container::get<IJsonConfig>()->getLocalCredentialKey();
}

void WSConnector::onTLSInit(SSL_CTX* context) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("onTLSInit called");
  std::string error;
  const std::optional<local_link_tls::ProductCredentials> credentials =
      local_link_tls::readProductCredentials(environment_->getSslFolder().toString(), getCredentialKey(), error);
  if (!credentials) {
    struct stat st {};
    // Tells files that are missing from files that cannot be used: one absent file is enough.
    // lstat does not follow links, so a dangling link counts as present. The flag is set before
    // the throw because the code that logs the failure chooses its level by it.
    credentialsNotYet_ = ::lstat(environment_->getSslCertFile().toString().c_str(), &st) != 0 ||
                         ::lstat(environment_->getSslKeyFile().toString().c_str(), &st) != 0;
    throw std::runtime_error(error);
  }
  credentialsNotYet_ = false;
  // Must precede the pinning below, which takes the certificate to expect from this same context.
  if (!local_link_tls::useCertificateAndKey(context, credentials->certificatePem, credentials->keyPem)) {
    throw std::runtime_error("the product certificate and key cannot be used");
  }
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_TLSv1);
  if (SSL_CTX_set_cipher_list(context, local_link_tls::kCipherList) != 1 && logger_->isEnabled(logger::ERROR)) {
    logger_->error("Error setting cipher list");
  }
  // The server must present exactly the certificate we present.
  if (!local_link_tls::pinPeerCertificate(context, SSL_CTX_get0_certificate(context))) {
    throw std::runtime_error("cannot require the product certificate");
  }
}

void WSConnector::setOpenHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(openCallbackMutex_);
  openCallback_ = std::move(handler);
}

void WSConnector::clearOpenHandler() { setOpenHandler({}); }

void WSConnector::setCloseHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(closeCallbackMutex_);
  closeCallback_ = std::move(handler);
}

void WSConnector::clearCloseHandler() { setCloseHandler({}); }

void WSConnector::setMessageHandler(std::function<void(const std::string&)> handler) {
  // Waits for a message callback that is still running, so once this returns the old handler is no
  // longer in use.
  std::lock_guard<std::mutex> lock(messageCallbackMutex_);
  messageCallback_ = std::move(handler);
}

void WSConnector::clearMessageHandler() { setMessageHandler({}); }

// Closes reported after this use the new queue; an empty function makes onClose run directly in
// closed.
void WSConnector::setCloseQueue(std::function<void(std::function<void()>)> queue) {
  std::lock_guard<std::mutex> lock(closeQueueMutex_);
  closeQueue_ = std::move(queue);
}

void WSConnector::clearCloseQueue() { setCloseQueue({}); }
