/*
 * Accepts TLS WebSocket clients and hands their events to a derived class. A ticking thread
 * starts, moves and stops the listening; a second thread runs the endpoint's I/O loop, on which
 * sockets are admitted, TLS contexts filled and upgrades validated. The two share atomic flags,
 * while tickMutex_ guards the sign that the I/O loop has ended. The setters come before
 * initialize, then start, stop and cleanup. Shutdown passes from one thread to the other: the
 * first stops listening, closes the connections and withdraws what keeps the loop alive, and the
 * loop then runs out.
 */
#include "framework/link/ws_listener.h"

#include <openssl/ssl.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "foundation/format/secret_masker.h"
#include "foundation/logging/logger_stream.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/local_link_tls.h"
#include "framework/link/ws_connection_validator.h"
#include "framework/link/ws_server_endpoint.h"
#include "framework/process/zelk_topic.h"

namespace {

constexpr std::uint16_t kGoingAway = 1001;

}  // namespace

struct WSListener::Impl {
  explicit Impl(std::shared_ptr<logger::logger> endpointLogger) : stream(std::move(endpointLogger)) {}

  // Before the endpoint, whose connections give their places back to it.
  std::unique_ptr<WSConnectionGate> gate = std::make_unique<WSConnectionGate>(WSConnectionLimits{});
  // Members are destroyed in reverse order, so the stream outlives the endpoint that is given it
  // in initialize.
  LoggerStream stream;
  WsServerEndpoint endpoint;
  WSConnectionValidator validator;
};

WSListener::WSListener(const std::string& loggerName)
    : owners_(std::make_shared<platform::LinuxSocketOwners>()),
      user_(geteuid()),
      endpointLogger_(logger::getLogger("WSServerEndpoint")),
      logger_(logger::getLogger(loggerName)) {
  // Made here and not in the initializer list, where impl_, declared first, would be built while
  // endpointLogger_ is still empty.
  impl_ = std::make_unique<Impl>(endpointLogger_);
}

WSListener::~WSListener() {
  stopFlag_ = true;
  tickWake_.notify_all();
  joinThreads();
  // A delivery after this point would reach a destroyed listener.
  Utilities::ZELK::Topic<SystemReadyEvent>::getInstance().unsubscribe(systemReadySubscription_);
}

std::string WSListener::handleToString(ConnectionHandle connection) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", connection.lock().get());
  const std::string printed = text;
  return printed == "(nil)" ? "0x0" : printed;
}

std::shared_ptr<IJsonConfig> WSListener::getJsonConfig() { return ioc::Container::get<IJsonConfig>(); }

void WSListener::initialize() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("initializing...");
  currentPort_ = getPort();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("initializing boost.asio...");
  WsServerEndpoint::Handlers handlers;
  handlers.open = [this](ConnectionHandle h) { onOpen(h); };
  handlers.close = [this](ConnectionHandle h) { onClose(h); };
  handlers.fail = [this](ConnectionHandle h) { onConnectionFailed(h); };
  handlers.validate = [this](ConnectionHandle h) { return validateConnection(h); };
  handlers.admit = [this](const std::string& address, int socket) {
    return admitConnection(address, socket);
  };
  handlers.message = [this](ConnectionHandle h, const std::string& payload) { onMessage(h, payload); };
  handlers.tlsInit = [this](SSL_CTX* context) { onTLSInit(context); };
  handlers.tlsInitFailed = [this](const std::string& error) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: Exception thrown in onTLSInit: ", error);
    onTLSInitFailed();
  };
  // Set even if init then fails. From here on the setters throw, since the endpoint is given the
  // limits once and a replaced gate would not know the places already taken.
  initialized_ = true;
  const WSConnectionLimits& limits = impl_->gate->limits();
  const std::string error =
      impl_->endpoint.init(std::move(handlers), limits.maxMessageBytes, limits.handshakeBound, impl_->stream);
  if (!error.empty()) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("failed to initialize boost.asio: ", error);
    throw std::runtime_error("initialization error");
  }
  if (systemReadySubscription_ == 0) {
    systemReadySubscription_ =
        Utilities::ZELK::Topic<SystemReadyEvent>::getInstance().subscribe([this](const SystemReadyEvent&) {
          onSystemReady();
        });
  }
  impl_->validator.initialize();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("initialized");
}

void WSListener::onSystemReady() {
  systemReady_ = true;
  tickWake_.notify_all();
}

void WSListener::start() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("starting...");
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("launching websocket thread");
  stopFlag_ = false;
  asioDone_ = false;
  // Without this the loop has no work yet, as listening begins only after the system is ready, and
  // run would return at once and end the I/O thread.
  impl_->endpoint.keepWorking();
  websocketThread_ = std::thread([this] { websocketThread(); });
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("launching asio thread");
  asioThread_ = std::thread([this] { asioThread(); });
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("started");
}

void WSListener::stop() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("stopping...");
  stopFlag_ = true;
  tickWake_.notify_all();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("stopped");
}

void WSListener::cleanup() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("cleaning up...");
  stop();
  joinThreads();
  if (systemReadySubscription_ != 0) {
    Utilities::ZELK::Topic<SystemReadyEvent>::getInstance().unsubscribe(systemReadySubscription_);
    systemReadySubscription_ = 0;
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("cleanup done");
}

void WSListener::joinThreads() {
  // The ticking thread goes first: it closes the connections and lets the I/O loop run out, so the
  // time bound below starts only once closing has been asked for.
  if (websocketThread_.joinable()) websocketThread_.join();
  if (!asioThread_.joinable()) return;
  {
    // A client that never completes its close must not hold the process.
    std::unique_lock<std::mutex> lock(tickMutex_);
    if (!tickWake_.wait_for(lock, kCloseBound, [this] { return asioDone_; })) {
      if (logger_->isEnabled(logger::WARN)) logger_->warn("connections did not close in time, ending them");
      impl_->endpoint.abort();
    }
  }
  // Joined outside the block above, because asioThread takes tickMutex_ to set asioDone_ before it
  // ends; with the lock held here neither thread would go on.
  asioThread_.join();
}

void WSListener::websocketThread() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("websocket thread is running...");
  listenFailed_ = false;
  while (!stopFlag_) {
    const auto tickStart = std::chrono::steady_clock::now();
    // A request made before the system is ready stays set, as the left side is tested first. The
    // exchange clears it in the same step, so one that arrives during the restart is kept for the
    // next tick.
    if (systemReady_ && relistenRequested_.exchange(false)) {
      if (impl_->endpoint.isListening()) stopListening();
      currentPort_ = getPort();
      listenFailed_ = false;
    }
    if (systemReady_ && !impl_->endpoint.isListening()) {
      // The old result is kept because startListening reads listenFailed_ to decide what to log.
      // Only the change from false to true calls onListenFailed, so ports that stay taken for 100
      // ticks give one call.
      const bool wasFailed = listenFailed_;
      listenFailed_ = !startListening();
      if (listenFailed_ && !wasFailed) onListenFailed();
      // A walk that found nothing leaves the port at 0, at which startListening gives up at once.
      // Starting over from getPort makes the next tick try again: with ports 5000 and 5001 both
      // taken, each tick tries 5000, then 5001.
      if (listenFailed_ && currentPort_ == 0) currentPort_ = getPort();
    }
    std::unique_lock<std::mutex> lock(tickMutex_);
    // Measured from the start of the tick: after 30 ms of work it waits 20 ms, after 60 ms not at
    // all. Only stopFlag_ ends the wait early; readiness and relisten requests are seen at the
    // next tick.
    tickWake_.wait_until(lock, tickStart + kTick, [this] { return stopFlag_.load(); });
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("shutting down websocket thread...");
  // The order matters: no new client may come in while the others are being closed, and the loop
  // may lose its standing work only after the closes have been asked for.
  if (impl_->endpoint.isListening()) stopListening();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("closing client connections...");
  closeAllConnections();
  impl_->endpoint.stopWorking();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("websocket thread is shut down");
}

void WSListener::asioThread() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("asio thread is running...");
  for (;;) {
    const std::string error = impl_->endpoint.run();
    // An error means a handler threw out of run; the loop is entered again so that one failing
    // handler does not end the server. During shutdown it is left instead.
    if (error.empty() || stopFlag_) break;
    if (logger_->isEnabled(logger::ERROR)) logger_->error("asio: error in WS handler: ", error);
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("asio thread stopped");
  // Set under the lock so that joinThreads cannot test asioDone_, miss this wake-up and then wait
  // out the full three seconds.
  std::lock_guard<std::mutex> lock(tickMutex_);
  asioDone_ = true;
  tickWake_.notify_all();
}

void WSListener::setConnectionLimits(WSConnectionLimits limits) {
  if (initialized_) throw std::logic_error("connection limits are set before initialize");
  impl_->gate = std::make_unique<WSConnectionGate>(std::move(limits));
}

void WSListener::setServerTlsOnly() {
  if (initialized_) throw std::logic_error("server-TLS-only mode is set before initialize");
  serverTlsOnly_ = true;
}

void WSListener::relisten() {
  relistenRequested_ = true;
  tickWake_.notify_all();
}

void WSListener::setSocketOwners(std::shared_ptr<const platform::SocketOwners> owners) {
  if (initialized_) throw std::logic_error("the socket owners are set before initialize");
  owners_ = std::move(owners);
}

bool WSListener::isListening() { return impl_->endpoint.isListening(); }

bool WSListener::startListening() {
  if (currentPort_ == 0) return false;
  for (;;) {
    // Cleared for each port, since listen fills it only for some failures; otherwise the reason
    // for one port could be logged against the next.
    listenError_.clear();
    if (listen()) return true;
    const std::uint16_t failed = currentPort_;
    currentPort_ = getNextPort();
    // A port taken by another program is a case the walk handles: said, not
    // an error. Only a walk that ends without a port is one.
    if (!listenError_.empty() && !listenFailed_) {
      // Reached only on the first of several failing walks in a row, as listenFailed_ still holds
      // the previous walk's result; later walks would repeat these lines up to 20 times a second.
      if (currentPort_ != 0) {
        if (logger_->isEnabled(logger::WARN)) {
          logger_->warn("Cannot listen at wss://", getListenHost(), ":", failed, " (", listenError_,
                        "); trying port ", currentPort_.load());
        }
      } else if (logger_->isEnabled(logger::ERROR)) {
        logger_->error("Failed to start listening at wss://", getListenHost(), ":", failed, ": ",
                       listenError_);
      }
    }
    if (currentPort_ == 0) return false;
  }
}

bool WSListener::listen() {
  const std::uint16_t port = currentPort_;
  if (!listenFailed_ && logger_->isEnabled(logger::TRACE))
    logger_->trace("start listening at wss://", getListenHost(), ":", port);
  const WsServerEndpoint::ListenResult result = impl_->endpoint.listen(getListenHost(), port);
  if (result.ok) {
    listenErrorCounter_ = 0;
    if (logger_->isEnabled(logger::TRACE))
      logger_->trace("accepting connections at wss://", getListenHost(), ":", port);
    onListening(port);
    return true;
  }
  if (result.resolverThrew) {
    // The first failure and then every sixtieth in a row.
    if (listenErrorCounter_ % 60 == 0) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("Failed to listen on ", port, ": ", result.error);
      // The counter goes back to 0 here and then to 1 below, so failures 1, 61 and 121 in a row
      // are logged and the number never grows past 60.
      if (listenErrorCounter_ > 0) listenErrorCounter_ = 0;
    }
    ++listenErrorCounter_;
  } else if (result.acceptFailed) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Failed to start accepting at wss://", getListenHost(), ":", port, ": ",
                     result.error);
    }
  } else {
    listenError_ = result.error;  // logged by the walk, which knows what follows
  }
  return false;
}

void WSListener::stopListening() {
  const std::string error = impl_->endpoint.stopListening();
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("stop listening at wss://", getListenHost(), ":", currentPort_.load(),
                   error.empty() ? "" : " ", error);
  }
}

std::shared_ptr<void> WSListener::admitConnection(const std::string& address, int socket) {
  // Before the gate: another user's connections must not use up this user's
  // places or new-connection allowance.
  const std::optional<uid_t> owner = owners_->peerOwner(socket);
  if (!owner) {
    reportRefusal(address, "the user of the connecting socket cannot be found");
    return nullptr;
  }
  if (*owner != user_) {
    reportRefusal(address, "the connecting program belongs to another user (uid " +
                               std::to_string(*owner) + ")");
    return nullptr;
  }
  WSConnectionGate::Verdict verdict;
  // The user is passed along with the address, since the gate counts places per user.
  std::shared_ptr<void> ticket = impl_->gate->admit(address, verdict, owner);
  if (ticket) return ticket;
  reportRefusal(address, WSConnectionGate::describe(verdict));
  return nullptr;
}

void WSListener::reportRefusal(const std::string& address, const std::string& reason) {
  // A client that keeps trying must not flood the log: the first refusal,
  // then one line per interval that counts the others.
  ++refusedSinceReport_;
  const auto now = impl_->gate->now();
  // For refusals at 0, 10, 20 and 65 seconds, the first is logged with a count of 1, the next two
  // are only counted, and the last is logged with 3. The interval uses the gate's clock.
  if (lastRefusalReport_ && now - *lastRefusalReport_ < kRefusalLogInterval) return;
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("Connection refused from \"", address, "\": ", reason, " (", refusedSinceReport_,
                  " refused since the last report)");
  }
  refusedSinceReport_ = 0;
  lastRefusalReport_ = now;
}

bool WSListener::validateConnection(ConnectionHandle connection) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("validating the connection: ", handleToString(connection));
  std::string address;
  bool local = false;
  try {
    address = impl_->endpoint.peerAddress(connection);
    local = impl_->validator.isLocalAddress(address);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("cannot read the client address: ", e.what());
    return false;
  }
  if (!local) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Connection refused from invalid address \"", address, "\" because it is not localhost");
    }
    return false;
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Successfully validated the client IP: ", address);
  // With client certificates the handshake has already decided who may come in, so the origin is
  // asked about only in this mode.
  if (serverTlsOnly_) {
    // A page of another site must not reach the local endpoint through the
    // user's browser: its upgrade is refused before any message.
    const std::string origin = impl_->endpoint.requestHeader(connection, "Origin");
    if (!acceptOrigin(origin)) {
      // The page chose the header: its control bytes (NUL too) are escaped.
      if (logger_->isEnabled(logger::WARN))
        logger_->warn("Connection refused from origin \"", secrets::escapeControls(origin), "\"");
      return false;
    }
  }
  return true;
}

void WSListener::onConnectionFailed(ConnectionHandle connection) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("connection failed: ", handleToString(connection));
}

// Fills a connection's new context in one of two modes. In the first the server alone shows a
// certificate; in the second the client must too, and SSL_VERIFY_FAIL_IF_NO_PEER_CERT is needed
// because SSL_VERIFY_PEER alone lets a client through that sends none.
void WSListener::onTLSInit(SSL_CTX* context) {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("SSL_WS: onTLSInit called");
  if (serverTlsOnly_) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 || !loadTLSCredentials(context)) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: cannot set up server TLS");
      onTLSInitFailed();
      return;
    }
    SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    if (SSL_CTX_set_cipher_list(context, local_link_tls::kCipherList) != 1 && logger_->isEnabled(logger::ERROR)) {
      logger_->error("SSL_WS: Error setting cipher list");
    }
    return;
  }
  // No client gets in without the product certificate, whatever follows.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (!loadTLSCredentials(context)) return;
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_TLSv1);
  if (SSL_CTX_set_cipher_list(context, local_link_tls::kCipherList) != 1 && logger_->isEnabled(logger::ERROR)) {
    logger_->error("SSL_WS: Error setting cipher list");
  }
  // Comes after loadTLSCredentials, because the certificate to compare with is the one just loaded
  // into this context. The get0 call only lends the pointer; the context still owns it and it must
  // not be freed here.
  if (!local_link_tls::pinPeerCertificate(context, SSL_CTX_get0_certificate(context))) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("SSL_WS: cannot require the product certificate");
    onTLSInitFailed();
  }
}

bool WSListener::sendText(ConnectionHandle connection, const std::string& text) {
  return impl_->endpoint.send(connection, text);
}

std::string WSListener::requestHeader(ConnectionHandle connection, const std::string& name) {
  return impl_->endpoint.requestHeader(connection, name);
}

void WSListener::closeConnection(ConnectionHandle connection) {
  // The close is only begun here: the peer still has to answer it, which is why joinThreads limits
  // its wait.
  const std::string error = impl_->endpoint.close(connection, kGoingAway, "shutting down");
  if (!error.empty() && logger_->isEnabled(logger::ERROR)) {
    logger_->error("Exception thrown while shutting down websocket: ", error);
  }
}
