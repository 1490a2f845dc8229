/*
 * Answers the questions a listen loop asks through its hooks: which port to try, which certificate
 * and key to present, and what to do when a connection opens, speaks or closes. A port round
 * starts in getPort(), moves on in getNextPort() and ends in onListening(), sharing moves_ and
 * heldByThisUser_. For TLS, loadTLSCredentials() calls credentials(), which answers from loaded_
 * or validates, regenerates and reads the files. Open connections live in connections_ under
 * connectionsMutex_, which is released before a message is dispatched or a session is ended.
 */
#include "client/ws_app_listener.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "client/ws_cert_generator.h"
#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/session_controller.h"
#include "framework/process/app_environment.h"
#include "net/analytics/ga_reporter_impl.h"

namespace {

constexpr char kCategory[] = "Brevanto App";
constexpr char kAction[] = "ssl-local-websocket-auto-corrected";

// A free port of 127.0.0.1 as the system picks it; 0 when there is none.
std::uint16_t systemChosenPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The zeroed address leaves sin_port at 0, which asks bind for any free port; getsockname then
  // tells which one it was. The socket is closed before returning so that the listener can bind
  // the port itself.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The certificate's end of validity, or 0 when it cannot be read.
std::time_t notAfterOf(const std::string& certificatePem) {
  // The BIO reads the string in place without copying it, so certificatePem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  struct tm end {};
  const bool read =
      certificate && ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &end) == 1;
  // Empties the thread's OpenSSL error queue, so that a failed parse here is not taken by
  // loadTLSCredentials() for the cause of its own failure.
  ERR_clear_error();
  // Certificate times are in UTC, so timegm is used; mktime would shift the result by the local
  // time zone.
  return read ? timegm(&end) : 0;
}

}  // namespace

// A file replaced by a rename shows in the inode, one rewritten in place in the modification time
// or size.
bool WSAppListener::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         size == other.size;
}

WSAppListener::WSAppListener()
    : WSListener("WSAppListener"), dispatcher_(std::make_shared<WSClientMessageDispatcher>()) {}

WSAppListener::~WSAppListener() {
  // The threads that call the hooks below end before the members go.
  stop();
  cleanup();
}

// The result of credentials() is dropped: a failure here does not stop the start, because
// loadTLSCredentials() asks for the credentials again.
void WSAppListener::initialize() {
  WSListener::initialize();
  // Before the I/O thread starts, which alone uses them afterwards.
  credentials();
}

std::uint16_t WSAppListener::getPort() {
  // Starts a new round: the walk in getNextPort() counts from the configured port again.
  moves_ = 0;
  return getJsonConfig()->getApiPort();
}

std::uint16_t WSAppListener::getNextPort() {
  const std::uint16_t port = getCurrentPort();
  const std::vector<platform::PortHolder> holders = socketOwners().portHolders(port);
  // Nobody holds it (the failure was another one): the configured port again
  // on the next tick.
  if (holders.empty()) return 0;
  // Only on the first move is the current port still the configured one, so its holder is noted
  // now for the message in onListening(). One holder of this user among several is enough.
  if (moves_ == 0) {
    const uid_t user = geteuid();
    heldByThisUser_ = std::any_of(holders.begin(), holders.end(),
                                  [user](const platform::PortHolder& h) { return h.uid == user; });
  }
  ++moves_;
  // With 9000 configured and each port held, moves 1 to 16 give 9001 to 9016, move 17 gives a port
  // the system picks, and move 18 gives 0.
  if (moves_ <= kPortsAfterConfigured && port < 65535) return static_cast<std::uint16_t>(port + 1);
  return moves_ == kPortsAfterConfigured + 1 ? systemChosenPort() : 0;
}

void WSAppListener::onListening(std::uint16_t port) {
  auto config = getJsonConfig();
  const std::uint16_t configured = config->getApiPort();
  if (port == configured) return;
  // A port that cannot be stored does not end the listening; only the error is logged.
  if (!config->setApiPort(port)) {
    if (log().isEnabled(logger::ERROR)) {
      log().error("Listening at link port ", port,
                  ", which cannot be stored: the other programs look for ", configured);
    }
    return;
  }
  if (log().isEnabled(logger::INFO)) {
    log().info("Link port ", configured, " is held by ",
               heldByThisUser_ ? "another program of this user" : "another user's program",
               "; listening at ", port, ", stored in the configuration for the other programs");
  }
}

void WSAppListener::onOpen(ConnectionHandle handle) {
  if (log().isEnabled(logger::TRACE)) log().trace("connection opened: ", handleToString(handle));
  auto connection = std::make_shared<WSClientConnection>(*this, handle);
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // The map orders handles by their control block, so an entry can still be found after the
  // connection behind its handle has expired.
  connections_[handle] = Entry{handle, std::move(connection)};
}

void WSAppListener::onMessage(ConnectionHandle handle, const std::string& payload) {
  // The copied pointer keeps the connection alive if it is closed and erased meanwhile, and lets
  // the dispatcher work without the lock.
  std::shared_ptr<WSClientConnection> connection;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto found = connections_.find(handle);
    if (found != connections_.end()) connection = found->second.connection;
  }
  if (!connection) {
    if (log().isEnabled(logger::DEBUG))
      log().debug("message from unregistered connection - ignored");
    return;
  }
  dispatcher_->handleMessage(connection, payload);
}

void WSAppListener::onClose(ConnectionHandle handle) {
  if (log().isEnabled(logger::TRACE)) log().trace("connection closed: ", handleToString(handle));
  std::shared_ptr<WSClientConnection> connection;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto found = connections_.find(handle);
    // closeAllConnections() may have taken the entry already; the session is then its business and
    // nothing is left to do here.
    if (found == connections_.end()) return;
    connection = std::move(found->second.connection);
    connections_.erase(found);
  }
  connection->markClosed();
  // Released here, outside the lock: a session's end may wait for a
  // transfer event being delivered to it.
  std::shared_ptr<ISession> session = connection->exchangeSession(nullptr);
  if (session) ioc::Container::get<ISessionController>()->removeSession(session->getId());
}

void WSAppListener::closeAllConnections() {
  std::map<ConnectionHandle, Entry, std::owner_less<ConnectionHandle>> closing;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    if (log().isEnabled(logger::TRACE)) log().trace("conns size: ", connections_.size());
    // The swap empties the map in one step. Closing then runs without the lock, and an onClose()
    // that follows finds no entry and returns early.
    closing.swap(connections_);
  }
  try {
    ioc::Container::get<ISessionController>()->removeAllSessions();
  } catch (const std::exception& e) {
    // Logged and not passed on, so that the connections below are closed even when the sessions
    // cannot be removed.
    if (log().isEnabled(logger::ERROR)) log().error("cannot remove the sessions: ", e.what());
  }
  for (auto& [key, entry] : closing) {
    entry.connection->exchangeSession(nullptr);
    entry.connection->markClosed();
    closeConnection(entry.handle);
  }
}

std::optional<WSAppListener::FileStamp> WSAppListener::stampOf(const fileops::FilePath& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link put in place of a file gives a different
  // stamp.
  if (lstat(path.toString().c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_size};
}

std::optional<local_link_tls::ProductCredentials> WSAppListener::credentials() {
  auto environment = AppEnvironment::create();
  const auto keyStamp = stampOf(environment->getSslKeyFile());
  const auto certificateStamp = stampOf(environment->getSslCertFile());
  // Unchanged files are not enough: a certificate can expire while its file stays the same, so the
  // end of validity is compared with the clock on each call.
  if (loaded_ && keyStamp && certificateStamp && *keyStamp == loaded_->key &&
      *certificateStamp == loaded_->certificate &&
      notAfterOf(loaded_->credentials.certificatePem) > std::time(nullptr)) {
    return loaded_->credentials;
  }
  // Dropped before the check, so a failure further down leaves no old credentials to be served
  // later.
  loaded_.reset();
  const std::vector<unsigned char> key = getJsonConfig()->getLocalCredentialKey();
  WSCertGenerator generator(environment, key);
  if (!generator.isValid()) {
    if (log().isEnabled(logger::DEBUG)) log().debug("SSL_WS: Creating new certs");
    report("SSL Cert/Key regenerated");
    // generate() returns no result; whether it worked shows in the read that follows.
    generator.generate();
  }
  std::string error;
  auto read =
      local_link_tls::readProductCredentials(environment->getSslFolder().toString(), key, error);
  if (!read) {
    if (log().isEnabled(logger::DEBUG)) log().debug("SSL_WS: ", error);
    return std::nullopt;
  }
  // Stamped anew, since generate() may have replaced the files. If either stamp is missing, the
  // credentials are returned but not kept, and the next call does the full check again.
  const auto newKeyStamp = stampOf(environment->getSslKeyFile());
  const auto newCertificateStamp = stampOf(environment->getSslCertFile());
  if (newKeyStamp && newCertificateStamp)
    loaded_ = Loaded{*read, *newKeyStamp, *newCertificateStamp};
  return read;
}

bool WSAppListener::loadTLSCredentials(SSL_CTX* context) {
  auto credentials = this->credentials();
  if (credentials && local_link_tls::useCertificateAndKey(context, credentials->certificatePem,
                                                          credentials->keyPem)) {
    return true;
  }
  // From here on the pair counts as unusable. Forgetting it and deleting its files makes the next
  // credentials() call generate a new pair; this attempt still fails.
  loaded_.reset();
  // Must come before ERR_clear_error(), which would discard the code. It can be 0 when the
  // credentials were never obtained and OpenSSL recorded nothing.
  const unsigned long code = ERR_get_error();
  char message[256] = "";
  ERR_error_string_n(code, message, sizeof message);
  ERR_clear_error();
  if (log().isEnabled(logger::DEBUG))
    log().debug("SSL_WS: use_certificate_and_key error: ", code, ", message: ", message);
  if (log().isEnabled(logger::WARN))
    log().warn("SSL_WS: Private key or cert file cannot be read. Deleting certs");
  deleteCredentials();
  report("SSL Cert/Key deleted");
  return false;
}

void WSAppListener::deleteCredentials() {
  auto environment = AppEnvironment::create();
  environment->getSslKeyFile().remove();
  environment->getSslCertFile().remove();
}

void WSAppListener::onTLSInitFailed() { report("SSL authentication rejected"); }

void WSAppListener::report(const std::string& detail) {
  // Reporting is a side matter: an exception from making the reporter or sending is logged, and
  // the TLS work that led here goes on.
  try {
    if (!reporter_)
      reporter_ = std::make_shared<GAReporterImpl>(getJsonConfig()->getAnalyticsUrl());
    reporter_->sendEvent(kCategory, kAction, detail, IGAReporter::kNoValue);
  } catch (const std::exception& e) {
    if (log().isEnabled(logger::ERROR)) log().error("cannot report \"", detail, "\": ", e.what());
  }
}
