/*
 * Runs the loopback endpoint for pages: it chooses the port, presents the certificate, checks
 * origins and keeps a table of open connections. initialize loads settings and certificate before
 * the base class starts, since the port, origin and TLS overrides read them. A page's texts go
 * from onMessage to its WSBrowserConnection, whose verified handler leads back here and on to the
 * new-connection handler. A link's port range passes through offerPortRange, which checks it
 * before adoptPortRange stores it and moves the listener if needed. mutex_ guards the settings and
 * tableMutex_ the connections; neither is held while a connection's handlers run.
 */
#include "user/browser/ws_browser_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "framework/link/local_link_tls.h"
#include "framework/process/app_environment.h"
#include "requests/messaging/provider_settings.h"

namespace {

using messaging::isLoopbackName;

// Whether a listener could take `port` at `address` now, as the endpoint
// binds (address reuse on).
bool portFree(const char* address, std::uint16_t port) {
  // The answer holds only for this moment, since the probe socket is closed again before
  // returning. If no socket can be made, the port counts as taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &where.sin_addr);
  // Both steps are tried because, with address reuse on, a bind can succeed on a port where
  // listening is still refused.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
                    ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

}  // namespace

WSBrowserListener::WSBrowserListener() : WSListener("WSBrowserListener") { setServerTlsOnly(); }

WSBrowserListener::~WSBrowserListener() = default;

// A missing certificate does not stop the start: the error is logged, the base class still
// initializes, and loadTLSCredentials then answers false.
void WSBrowserListener::initialize() {
  loadSettings();
  std::shared_ptr<IJsonConfig> config = getJsonConfig();
  std::string error;
  credentials_ = browser_certificate::loadOrMake(
      AppEnvironment::create()->getSslFolder().toString(), config->getLocalCredentialKey(), error);
  if (credentials_) {
    spkiHash_ = browser_certificate::spkiHash(credentials_->certificatePem);
    if (log().isEnabled(logger::INFO))
      log().info("browser certificate SPKI (sha256, base64): ", spkiHash_);
  } else if (log().isEnabled(logger::ERROR)) {
    log().error("SSL_WS: no browser certificate: ", error);
  }
  WSListener::initialize();
}

// Reads the configuration before taking mutex_, then fills the range, service name, preferred port
// and origin policy in one locked step.
void WSBrowserListener::loadSettings() {
  std::shared_ptr<IJsonConfig> config = getJsonConfig();
  const Json::Value setting = config->getWsBrowserSetting();
  const std::uint16_t port = config->getWsBrowserPort();
  std::vector<std::string> extra;
  std::lock_guard<std::mutex> lock(mutex_);
  // Anything but an object is replaced by an empty one, so offerPortRange can add members to it
  // later.
  storedSetting_ = setting.isObject() ? setting : Json::Value(Json::objectValue);
  if (setting.isObject()) {
    // Either member alone counts as a configured range. {"ports": ...} without the from-link mark
    // sets configuredRange_, and the same with the mark true does not; a setting with only
    // "origins" also leaves links free to offer a range.
    if (setting.isMember("range") || setting.isMember("ports")) {
      if (!range_.setConfig(setting) && log().isEnabled(logger::WARN)) {
        log().warn("ignoring the stored \"wsbrowser-setting\": its port range cannot be used");
      }
    }
    // A range written into the configuration holds even when it cannot be
    // used: a link never takes the place of what was configured.
    configuredRange_ = (setting.isMember("range") || setting.isMember("ports")) &&
                       !(setting[kFromLink].isBool() && setting[kFromLink].asBool());
    // The setting is const, so looking up a missing member gives null and adds nothing; a stored
    // name that is not a loopback name leaves the default in place.
    if (setting["serviceurl"].isString() && isLoopbackName(setting["serviceurl"].asString())) {
      serviceUrl_ = setting["serviceurl"].asString();
    }
    // A missing "origins" is null and gives no rounds; entries that are not strings are skipped.
    for (const Json::Value& origin : setting["origins"]) {
      if (origin.isString()) extra.push_back(origin.asString());
    }
  } else if (!setting.isNull() && log().isEnabled(logger::WARN)) {
    log().warn("ignoring the stored \"wsbrowser-setting\": it is not an object");
  }
  // The remembered port is tried first only while the range still holds it. With ports 9000 to
  // 9010 configured, a stored 9005 is preferred, while a stored 9500 leaves preferredPort_ at 0
  // and the walk begins with the range.
  if (range_.contains(port)) preferredPort_ = port;
  origins_.emplace(config->getRestServer(), std::move(extra));
}

void WSBrowserListener::setNewConnectionHandler(ConnectionHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  newConnectionHandler_ = std::move(handler);
}

// Does not wait: onConnectionVerified may already have copied the old handler and still call it
// once.
void WSBrowserListener::clearNewConnectionHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  newConnectionHandler_ = nullptr;
}

// Called without mutex_, since it reads the configuration and probes sockets. An empty result
// means the range may be used, and the first usable port settles that.
std::string WSBrowserListener::linkRangeRefusal(const WSBrowserPortRange& range) {
  // As the file holds it now: the transfer client may have moved it.
  const std::uint16_t own = getJsonConfig()->getStoredApiPort();
  if (range.contains(own)) return "port " + std::to_string(own) + " is Brevanto's own link port";
  // A range whose every port another program holds would leave the page
  // without a listener, and the range is kept for the next start. One with
  // a free port is walked past the busy ones.
  const std::uint16_t mine = isListening() ? getCurrentPort() : 0;
  std::string busy;
  for (const std::uint16_t port : range.ports()) {
    // This listener's own port would fail the probe because the listener itself holds it, so it is
    // accepted by number. With 9000 held by another program and 9001 free, the loop notes 9000,
    // then returns empty at 9001.
    if (port == mine || portFree(kListenAddress, port)) return {};
    busy = std::to_string(port);
  }
  // `busy` holds the last port probed, which names the culprit only if the range has a single
  // port; otherwise the message speaks of them all.
  return range.ports().size() == 1
             ? "port " + busy + " of " + kListenAddress + " is in use by another program"
             : std::string("every port of it on ") + kListenAddress +
                   " is in use by another program";
  return {};
}

// True means the offered range is in use or has been adopted, false that it was refused and
// nothing changed. The checks go from cheap to costly: configured range, parsing, link bounds,
// then the port probes outside the lock.
bool WSBrowserListener::offerPortRange(const Json::Value& setting) {
  WSBrowserPortRange range;
  Json::Value stored;
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (configuredRange_) {
      if (log().isEnabled(logger::INFO)) {
        log().info("The port range of a link's request is not used: the browser listener keeps "
                   "its configured ports");
      }
      return false;
    }
    // Parsed into a local range, so a refused setting leaves range_ as it was.
    if (!range.setConfig(setting)) {
      refusal = range.fault();
    } else {
      refusal = range.linkRefusal();
    }
    // A page repeating the range already in use ends here, without another store or probe. After a
    // failed walk the same range goes on, which is how a page's next request restarts listening.
    if (refusal.empty() && range == range_ && !walkFailed_) return true;
  }
  if (refusal.empty()) refusal = linkRangeRefusal(range);
  if (!refusal.empty()) {
    if (log().isEnabled(logger::WARN)) {
      log().warn("ignoring the port range of a link's request, the listener stays where it is: ",
                 refusal);
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What the configuration holds beside the range ("origins", a
    // "serviceurl") stays as it is.
    stored = storedSetting_;
    // Both members are overwritten together. One that the new setting lacks becomes null, so an
    // earlier link's "ports" cannot remain beside a new "range".
    stored["range"] = setting["range"];
    stored["ports"] = setting["ports"];
    // On the next start this mark keeps loadSettings from taking the range for a configured one,
    // so later links can still move it.
    stored[kFromLink] = true;
  }
  adoptPortRange(range, stored);
  return true;
}

void WSBrowserListener::adoptPortRange(const WSBrowserPortRange& range,
                                       const Json::Value& stored) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    range_ = range;
    range_.setConfig(stored);
    storedSetting_ = stored;
  }
  // Stored before any attempt to listen, so the range is kept for the next start even if the walk
  // below fails. mutex_ is already released for the call.
  getJsonConfig()->setWsBrowserSetting(stored);
  const std::uint16_t current = getCurrentPort();
  // Open pages are left undisturbed when the port still fits. A listener on 9005 stays put for
  // 9000 to 9010, but for 9100 to 9110 it goes on to relisten.
  if (isListening() && range.contains(current)) return;
  if (log().isEnabled(logger::DEBUG)) {
    log().debug("Current port ", current, " is not in the range. Trying to listen on new port range");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are reset before relisten: the old preferred port lies outside the new range, and with
    // walkFailed_ still set getPort would answer 0. The lock ends first because getPort takes it
    // again.
    preferredPort_ = 0;
    walkFailed_ = false;
  }
  relisten();
}

// Changes only the name that getServiceUrl reports, and only in memory; neither the socket nor the
// stored setting is touched. Naming the current host again also returns true.
bool WSBrowserListener::applyServiceUrl(const std::string& host) {
  if (!isLoopbackName(host)) {
    if (log().isEnabled(logger::WARN))
      log().warn("ignoring service url \"", host, "\": not a loopback name");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (host != serviceUrl_ && log().isEnabled(logger::DEBUG)) {
    log().debug("Updating service url to \"", host,
                "\" which is different than current listening url \"", serviceUrl_, "\"");
  }
  // The endpoint stays on the loopback address whatever the name.
  serviceUrl_ = host;
  return true;
}

std::string WSBrowserListener::getServiceUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serviceUrl_;
}

std::string WSBrowserListener::spkiHash() const { return spkiHash_; }

std::string WSBrowserListener::certificatePem() const {
  return credentials_ ? credentials_->certificatePem : std::string();
}

// Starts a walk over the candidate ports, and getNextPort continues it. With 9005 preferred in a
// range that begins at 9000, the order is 9005, then 9000, then whatever range_.next() gives.
// After a failed walk it answers 0 until adoptPortRange or a successful listen clears the flag.
std::uint16_t WSBrowserListener::getPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (walkFailed_) return 0;
  walkingPreferred_ = preferredPort_ != 0;
  if (walkingPreferred_) {
    if (log().isEnabled(logger::DEBUG))
      log().debug("Trying to listen to default port: ", preferredPort_);
    return preferredPort_;
  }
  const std::uint16_t first = range_.first();
  if (first != 0 && log().isEnabled(logger::DEBUG)) {
    log().debug("Listen to ports in default range, start from port: ", first);
  }
  return first;
}

std::uint16_t WSBrowserListener::getNextPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The preferred port stands outside the range's own order, so the step after it is the range's
  // first port, not its next.
  if (walkingPreferred_) {
    walkingPreferred_ = false;
    return range_.first();
  }
  return range_.next();
}

// The port that worked becomes the preferred one, both for a later relisten and, through the
// configuration, for the next start.
void WSBrowserListener::onListening(std::uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    preferredPort_ = port;
    walkFailed_ = false;
  }
  if (log().isEnabled(logger::INFO)) {
    // getServiceUrl locks mutex_ itself, so the block above has to end before this line or the
    // thread would deadlock.
    log().info("Successfully listening at wss://", getServiceUrl(), ":", port, " (bound to ",
               kListenAddress, ")");
  }
  getJsonConfig()->setWsBrowserPort(port);
}

void WSBrowserListener::onListenFailed() {
  std::string ports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No endless retries: the next setting from a page starts a new walk.
    if (range_.isEmpty()) return;
    // Makes getPort answer 0 from now on, and lets offerPortRange accept the same range again as a
    // fresh try.
    walkFailed_ = true;
    ports = range_.toString();
  }
  if (log().isEnabled(logger::WARN)) {
    log().warn("Failed to listen to all WebSocket ports in the configured port range: ", ports);
  }
}

// Until loadSettings has built the policy, no origin is accepted.
bool WSBrowserListener::acceptOrigin(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  return origins_ && origins_->allows(origin);
}

// False without a certificate pair, so the caller learns that there is nothing to present.
bool WSBrowserListener::loadTLSCredentials(SSL_CTX* context) {
  if (!credentials_) return false;
  if (local_link_tls::useCertificateAndKey(context, credentials_->certificatePem,
                                           credentials_->keyPem))
    return true;
  if (log().isEnabled(logger::ERROR)) log().error("SSL_WS: the browser certificate does not load");
  return false;
}

// Returns a shared pointer, so the connection outlives the lock even if onClose erases its entry
// meanwhile. The table orders handles by owner, which keeps an expired handle findable.
std::shared_ptr<WSBrowserConnection> WSBrowserListener::find(ConnectionHandle connection) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  auto found = connections_.find(connection);
  return found == connections_.end() ? nullptr : found->second;
}

// The handlers are set before the connection enters the table, so its first message already finds
// them. The lambdas hold a plain `this`: the connection must not send or report once the listener
// is destroyed.
void WSBrowserListener::onOpen(ConnectionHandle connection) {
  if (log().isEnabled(logger::TRACE))
    log().trace("connection opened, HANDLE=", handleToString(connection));
  // The origin its upgrade passed with: what the page's requests are told apart by.
  auto created = std::make_shared<WSBrowserConnection>(
      [this](ConnectionHandle h, const std::string& text) { return sendText(h, text); }, connection,
      WSBrowserConnection::Closer{}, requestHeader(connection, "Origin"));
  created->setVerifiedHandler([this](ConnectionHandle h) { onConnectionVerified(h); });
  created->setErrorHandler([this](ConnectionHandle h) { onConnectionError(h); });
  std::lock_guard<std::mutex> lock(tableMutex_);
  connections_[connection] = created;
}

// Runs inside the connection's handleMessage, on the page's ACKACKACK. It ends the handshake's
// handlers and passes the connection to whoever serves its session.
void WSBrowserListener::onConnectionVerified(ConnectionHandle connection) {
  std::shared_ptr<WSBrowserConnection> found = find(connection);
  if (!found) {
    if (log().isEnabled(logger::WARN)) {
      log().warn("Could not find a verified connection, handle: ", handleToString(connection));
    }
    return;
  }
  // The connection calls its verified handler from a copy, so it can be cleared while it runs.
  // With the error handler gone too, a later failure shows only in the state, which onMessage
  // checks.
  found->clearVerifiedHandler();
  found->clearErrorHandler();
  ConnectionHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the handler runs without mutex_ and may call back into this listener's
    // setters.
    handler = newConnectionHandler_;
  }
  if (!handler) {
    if (log().isEnabled(logger::WARN))
      log().warn("No messaging for the verified connection, closing it: ", found->sessionId());
    stopConnection(found);
    return;
  }
  if (log().isEnabled(logger::TRACE))
    log().trace("connection has been verified: ", found->sessionId());
  handler(found);
}

void WSBrowserListener::onConnectionError(ConnectionHandle connection) {
  // Closed once, by onMessage, which delivered the message that failed: a
  // second close of the same connection finds it closing.
  if (!find(connection) && log().isEnabled(logger::WARN)) {
    log().warn("Could not find connection that had error, handle: ", handleToString(connection));
  }
}

// `found` keeps the connection alive through the whole call, even if its table entry goes away
// while the handler runs. For an unknown handle only the payload's size is logged, not its text.
void WSBrowserListener::onMessage(ConnectionHandle connection, const std::string& payload) {
  std::shared_ptr<WSBrowserConnection> found = find(connection);
  if (found) {
    found->handleMessage(payload);
    // A handler that threw left the connection closed for good.
    if (found->state() == WSBrowserConnection::State::CLOSED) closeConnection(connection);
  } else if (log().isEnabled(logger::WARN)) {
    log().warn("Could not find connection to accept message: ", payload.size(), " bytes");
  }
}

// The entry is removed first and the closed handler told after the lock ends, since onClosed may
// wait for a running message handler and that handler may need the table.
void WSBrowserListener::onClose(ConnectionHandle connection) {
  if (log().isEnabled(logger::TRACE))
    log().trace("connection closed HANDLE=", handleToString(connection));
  std::shared_ptr<WSBrowserConnection> found;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto entry = connections_.find(connection);
    if (entry != connections_.end()) {
      found = entry->second;
      connections_.erase(entry);
    }
  }
  if (found) {
    found->onClosed();
  } else if (log().isEnabled(logger::WARN)) {
    log().warn("Could not find connection to close from the given handle");
  }
}

// Marked first, so sends from other threads are refused before the socket begins to close. The
// table entry stays until onClose removes it.
void WSBrowserListener::stopConnection(const std::shared_ptr<WSBrowserConnection>& connection) {
  if (log().isEnabled(logger::DEBUG)) log().debug("stopConnection: ", connection->sessionId());
  connection->markClosed();
  closeConnection(connection->handle());
}

std::size_t WSBrowserListener::connectionCount() const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  return connections_.size();
}

// The table is emptied in one swap, so the loop runs without tableMutex_ and closed handlers may
// use the listener. An onClose arriving later for one of these finds no entry, so its closed
// handler is not told twice.
void WSBrowserListener::closeAllConnections() {
  Table table;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    table.swap(connections_);
  }
  if (log().isEnabled(logger::TRACE)) log().trace("cleaning up: ", table.size(), " sessions");
  for (auto& [handle, connection] : table) {
    // Each connection refuses sends first, then its socket is closed, and only then does its owner
    // hear of it.
    connection->markClosed();
    closeConnection(handle);
    connection->onClosed();
  }
}
