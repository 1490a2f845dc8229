/*
 * Turns a connected plain socket into a TLS one and carries reads and writes over it. start_tls
 * builds the context and the SSL handle on the taken-over descriptor, runs the handshake and then
 * checks the certificate, each step using what the one before left. ssl_mutex_ covers the OpenSSL
 * objects, which close() may free from another thread, so code coming back from a wait takes the
 * lock again and looks at ssl_ before going on. One flag for the process lets a single handshake
 * run at a time.
 */
#include "net/rest/net/ssl_tcp_socket.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "foundation/crypto/openssl_instance.h"
#include "foundation/qsk/qsk_singleton.h"
#include "net/ssl/ssl_helper.h"
#include "net/ssl/system_openssl_truststore.h"

namespace rest::net {

namespace {

// Held for a whole handshake; waiters look at their socket's close between
// tries, so a cancel still ends their wait.
std::atomic<bool> handshake_lock{false};
std::atomic<int> handshake_seconds{60};

// Gives the turn back on every way out of handshake(), exceptions included.
struct handshake_turn {
  ~handshake_turn() { handshake_lock.store(false, std::memory_order_release); }
};

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone must give
// the TLS layer an error, not the process a SIGPIPE.
int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error report WANT_WRITE, which the callers answer with a
  // wait. Without it a full send buffer would count as a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::recv(fd, buffer, static_cast<size_t>(length), 0);
  // A return of 0, the peer's end of stream, sets no retry flag and so is not waited on.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes anything but a positive answer as
// failure. Nothing is buffered here, so the flush has succeeded already.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once, on first use, and kept for the life of the process; the static's initialisation is
  // thread-safe.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rest socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

void ssl_tcp_socket::set_handshake_timeout(int seconds) { handshake_seconds = seconds; }

int ssl_tcp_socket::handshake_timeout() { return handshake_seconds; }

std::shared_ptr<socket_device> tcp_socket::upgrade(const std::string& host) {
  return std::make_shared<ssl_tcp_socket>(*this, host, SSLhelper::system_openssl_truststore::system_bundle);
}

ssl_tcp_socket::ssl_tcp_socket(tcp_socket& plain, const std::string& host, const std::string& ca_file)
    : tcp_socket(plain, "ssl_tcp_socket"), host_(host), ca_file_(ca_file) {}

ssl_tcp_socket::~ssl_tcp_socket() { close(); }

// Already TLS, so the socket hands out itself. shared_from_this requires that a shared_ptr owns
// it.
std::shared_ptr<socket_device> ssl_tcp_socket::upgrade(const std::string&) { return shared_from_this(); }

void ssl_tcp_socket::do_connect() {
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    // An existing context means TLS was already set up. The lock ends with this block because
    // create_context takes the same non-recursive mutex.
    if (context_) return;
  }
  start_tls();
}

void ssl_tcp_socket::fail(const std::string& message, unsigned long code) {
  throw ssl_network_error(SSLhelper::sslErrorText(message, code));
}

void ssl_tcp_socket::create_context() {
  bv::singleton<SSLhelper::openssl_instance>::instance();
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  // The descriptor is tested under the lock, as close() may have run before TLS was started. On
  // this and the later failures, what was already created stays in the members for close() to
  // free.
  if (fd_ < 0) fail("Failed to connect", SSL_ERROR_SYSCALL);
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) fail("Failed to create SSL context", ERR_get_error());
  if (!SSLhelper::setupVerification(context_, host_)) {
    fail("Failed to setup SSL verification callbacks", ERR_get_error());
  }
  // The trust store has to be filled before the handshake, during which the server's chain is
  // verified.
  bv::singleton<SSLhelper::system_openssl_truststore>::instance()->add_to_store(context_, ca_file_);
  ssl_ = SSL_new(context_);
  if (!ssl_) fail("Could not create ssl handle", ERR_get_error());
  // Server names only: an address in the server name extension is not allowed.
  if (!SSLhelper::isAddress(host_)) {
    SSL_set_tlsext_host_name(ssl_, SSLhelper::withoutRootDot(host_).c_str());
  }
  BIO* bio = BIO_new(socket_bio_method());
  if (!bio) fail("Could not create ssl handle", ERR_get_error());
  // The descriptor itself is stored in the data pointer, where bio_read and bio_write find it. The
  // BIO has no destroy callback, so freeing it leaves the descriptor open for close() to deal
  // with.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.load())));
  // One BIO serves both directions and now belongs to ssl_; SSL_free releases it.
  SSL_set_bio(ssl_, bio, bio);
  // Partial writes let SSL_write return after part of the data, which write() adds up. The
  // moving-buffer mode lets a retry pass another address as long as the contents are the same.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

void ssl_tcp_socket::start_tls() {
  create_context();
  handshake();
  verify_peer();
}

void ssl_tcp_socket::handshake() {
  // One handshake at a time in the process; a close still ends the wait.
  while (handshake_lock.exchange(true, std::memory_order_acquire)) {
    // The exchange returns true while another handshake has the flag. This thread owns nothing
    // yet, so it can leave without releasing anything.
    if (interrupted()) fail("Failed to connect for reading", SSL_ERROR_WANT_READ);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  handshake_turn turn;
  const int saved = timeout();
  // The waits below use the socket's time-out, so the handshake limit is put in its place. It
  // bounds each wait, not the handshake as a whole.
  set_timeout(handshake_seconds);
  while (true) {
    int result;
    int code;
    long verified = X509_V_OK;
    int fd;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      // close() may have freed the handle during the previous wait.
      if (!ssl_) fail("Failed to connect for reading", SSL_ERROR_WANT_READ);
      // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
      // would spoil its answer.
      ERR_clear_error();
      result = SSL_connect(ssl_);
      code = SSL_get_error(ssl_, result);
      // Read while the lock still protects ssl_; the message is put together later, without the
      // lock.
      if (result != 1) verified = SSL_get_verify_result(ssl_);
      fd = fd_;
    }
    if (result == 1) break;
    if (code == SSL_ERROR_WANT_READ) {
      if (!wait_for_read(fd)) fail("Failed to connect for reading", SSL_ERROR_WANT_READ);
    } else if (code == SSL_ERROR_WANT_WRITE) {
      if (!wait_for_write(fd)) fail("Failed to connect for writing", SSL_ERROR_WANT_WRITE);
    } else {
      std::string text = SSLhelper::sslErrorText("Failed to connect", static_cast<unsigned long>(code));
      if (verified != X509_V_OK) {
        text += " - " + SSLhelper::verifyErrorText("certificate verification failed", verified) + "\n";
      }
      throw ssl_network_error(text);
    }
  }
  set_timeout(saved);
}

void ssl_tcp_socket::verify_peer() {
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  if (!ssl_) fail("Failed to connect", SSL_ERROR_SYSCALL);
  peer_ = SSL_get1_peer_certificate(ssl_);
  // This test comes first because SSL_get_verify_result also returns X509_V_OK when the server
  // sent no certificate at all.
  if (!peer_) throw ssl_network_error("Cannot get server cert");
  long result = SSL_get_verify_result(ssl_);
  if (result != X509_V_OK) {
    throw ssl_network_error(SSLhelper::verifyErrorText("Failed to validate host certificate", result));
  }
  SSLhelper::logCertificate("Server certificate for '" + host_ + "':", peer_, logger::DEBUG, true);
}

// The count of a finished call is passed straight on. When OpenSSL wants the descriptor ready, one
// wait runs and 0 asks the caller to repeat the same call, which may want reading even during a
// write.
long ssl_tcp_socket::io_step(const std::function<int(SSL*)>& call) {
  if (interrupted()) {
    set_last_end(io_end::interrupted);
    return -1;
  }
  int n;
  int code;
  int fd;
  {
    std::lock_guard<std::mutex> lock(ssl_mutex_);
    if (!ssl_) return -1;
    ERR_clear_error();
    n = call(ssl_);
    code = SSL_get_error(ssl_, n);
    fd = fd_;
  }
  if (n > 0) return n;
  // The waits run without the lock, so close() can free the objects meanwhile.
  if (code == SSL_ERROR_WANT_READ) return wait_for_read(fd) ? 0 : -1;
  if (code == SSL_ERROR_WANT_WRITE) return wait_for_write(fd) ? 0 : -1;
  // ZERO_RETURN means the peer ended TLS in order; everything else left at this point is a
  // failure.
  set_last_end(code == SSL_ERROR_ZERO_RETURN ? io_end::peer_closed : io_end::failed);
  return -1;
}

long ssl_tcp_socket::write(const char* data, long count) {
  if (count < 1) return 0;
  long written = 0;
  while (written < count) {
    // Chunks hold at most 32768 bytes, so the lock is released between them: 70000 bytes are
    // offered as 32768, 32768 and 4464 when each is taken whole.
    const int chunk = static_cast<int>(std::min<long>(count - written, 32768));
    long n = io_step([&](SSL* ssl) { return SSL_write(ssl, data + written, chunk); });
    // The result is -1 even if earlier chunks went out, so a caller cannot tell how much was sent.
    if (n < 0) return -1;
    // An n of 0 leaves the position alone, and the loop offers the same bytes again, as OpenSSL
    // requires after a retry.
    written += n;
  }
  return written;
}

long ssl_tcp_socket::read(char* buffer, long count) {
  if (count == 0) return 0;
  const int size = static_cast<int>(std::min<long>(count, INT_MAX));
  while (true) {
    long n = io_step([&](SSL* ssl) { return SSL_read(ssl, buffer, size); });
    // Zero only means that a wait succeeded, so for a positive count the caller gets bytes or -1;
    // the peer's orderly close is -1 too.
    if (n != 0) return n;
  }
}

// The base close comes first and without ssl_mutex_, to end waits in other threads. The pointers
// are cleared as they are freed, so a second call, such as the destructor's, finds nothing left to
// free.
void ssl_tcp_socket::close() {
  tcp_socket::close();
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  if (ssl_) {
    // The closing message may be sent only after a completed handshake; OpenSSL reports an error
    // otherwise.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  if (peer_) {
    X509_free(peer_);
    peer_ = nullptr;
  }
  // The descriptor goes last because SSL_shutdown still sends through it.
  close_socket();
  ERR_clear_error();
}

}  // namespace rest::net
