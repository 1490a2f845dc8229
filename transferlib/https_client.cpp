/*
 * Performs one HTTPS exchange on a connection of its own, directly or through a proxy's CONNECT
 * tunnel. The order is fixed: connectTo, then for a proxy openTunnel and resetForTunnel, then
 * exchange, which does the handshake, writes the request and reads the response. Each socket step
 * is started asynchronously, and run() drives it on the calling thread until it ends, times out or
 * is cancelled. received_ carries unread bytes from one step to the next.
 */
#include "transferlib/https_client.h"

#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "foundation/qsk/qsk_singleton.h"
#include "net/rest/net/end_point.h"
#include "net/ssl/ssl_helper.h"
#include "net/ssl/system_openssl_truststore.h"
#include "transferlib/engine/engine_tls.h"
#include "transferlib/http_response_reader.h"

namespace Brevanto::Dvt {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::system_error;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadSize = 65536;
// What a server can make the client hold while the reader waits for more.
constexpr std::size_t kMaxReceived = 2 * kMaxResponseBody;

// The host is written into the CONNECT line, where a space or control character would change the
// request; bytes outside ASCII are refused too.
bool isPlainHostName(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '/' && c != '@';
  });
}

asio::ssl::context makeTlsContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression);
  SSL_CTX* native = context.native_handle();
  // Both OpenSSL calls return 1 on success; a context that could not be restricted to TLS 1.2 or
  // later and the chosen ciphers is not used.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, strongCipherList()) != 1) {
    throw system_error(error_code(EINVAL, boost::system::system_category()),
                       "add_certificate_authority");
  }
  bv::singleton<SSLhelper::system_openssl_truststore>::instance()->add_to_store(
      native, SSLhelper::system_openssl_truststore::system_bundle);
  return context;
}

}  // namespace

class BoostHttpsClientImpl::Connection {
 public:
  Connection(const HttpRequest& request, const HttpsClientTimeouts& timeouts)
      : request(request), timeouts_(timeouts), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0)
      throw system_error(error_code(errno, boost::system::system_category()), "eventfd");
    // If the token is already stopped, the callback runs right here; connectTo's first check then
    // throws.
    if (request.cancel.stop_possible()) hook_.emplace(request.cancel, Canceller{this});
  }

  ~Connection() {
    // Must come before the close: a cancel still running would write to wake_, whose number could
    // by then belong to another descriptor.
    hook_.reset();  // waits for a cancel running on another thread
    ::close(wake_);
  }

  // Resolves and connects to `where`, bounded by the connect time-out. Throws
  // system errors "resolve" and "connect".
  void connectTo(const Url& where) {
    throwIfCancelled("resolve");
    if (where.port <= 0 || where.port > 65535) {
      throw system_error(asio::error::invalid_argument, "resolve");
    }
    // One deadline covers the look-up and all addresses. With 30 s, a look-up of 10 s and a first
    // address failing after 15 s leave 5 s for the next.
    const auto deadline = Clock::now() + timeouts_.connect;
    std::optional<rest::net::end_point_t> end;
    try {
      end.emplace(where.host, static_cast<uint16_t>(where.port),
                  static_cast<int>(timeouts_.connect.count()), wake_);
    } catch (const std::exception&) {
      // A look-up ended through wake_ also arrives as an exception, so cancellation is told apart
      // before host_not_found is reported.
      throwIfCancelled("resolve");
      throw system_error(asio::error::host_not_found, "resolve");
    }
    // Stays the reported error when the look-up yields no address.
    error_code last = asio::error::host_not_found;
    for (const auto& address : end->addresses()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        last = asio::error::timed_out;
        break;
      }
      // Closes the socket of the previous attempt, since assign fails on one that is open.
      closeSocket();
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), &address.storage, address.length);
      endpoint.resize(address.length);
      const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = error_code(errno, boost::system::system_category());
        continue;
      }
      error_code assigned;
      socket().assign(endpoint.protocol(), fd, assigned);
      // The socket owns fd only after a successful assign; on failure it has to be closed by hand.
      if (assigned) {
        ::close(fd);
        last = assigned;
        continue;
      }
      last = run(left, [&](const Done& done) {
        socket().async_connect(endpoint, [done](const error_code& ec) { done(ec, 0); });
      });
      if (!last) return;
      // A failed address leads on to the next one, but a cancel must end the loop.
      throwIfCancelled("connect");
    }
    throw system_error(last, "connect");
  }

  // CONNECT through the proxy already connected; fills `response` with the
  // proxy's answer.
  void openTunnel() {
    const Url& target = request.url;
    if (!isPlainHostName(target.host) || target.port <= 0 || target.port > 65535) {
      throw HttpException("Invalid host for the proxy: " + target.host);
    }
    const std::string authority = target.host + ":" + std::to_string(target.port);
    // Plain, because TLS starts only once the tunnel stands.
    write(true, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    // Only the head is read; bytes behind it stay in received_ for resetForTunnel to reject.
    readHead(true);
  }

  // TLS with the request's host, the request text, the whole response.
  void exchange(const std::string& requestText) {
    SSL* ssl = stream_.native_handle();
    const std::string& host = request.url.host;
    // Server names only: an address in the server name extension is not allowed.
    if (!SSLhelper::isAddress(host)) {
      SSL_set_tlsext_host_name(ssl, SSLhelper::withoutRootDot(host).c_str());
    }
    stream_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    // The callback outlives this function inside the stream, so it holds its own copy of host.
    // Returning false makes the handshake fail.
    stream_.set_verify_callback([host](bool preverified, asio::ssl::verify_context& context) {
      return verifyServerIdentity(preverified, context.native_handle(), host);
    });
    wait("handshake", [&](const Done& done) {
      stream_.async_handshake(asio::ssl::stream_base::client,
                              [done](const error_code& ec) { done(ec, 0); });
    });
    write(false, requestText);
    readHead(false);
    readBody();
  }

  // Drops what the proxy's answer left; bytes after it would be taken for
  // the server's TLS.
  void resetForTunnel() {
    if (!received_.empty()) throw HttpException("Unexpected data after the proxy's answer");
    // parseHead adds to the header map without clearing it, so the proxy's headers would otherwise
    // mix with the server's.
    response = HttpResponse();
  }

  const HttpRequest request;
  HttpResponse response;

 private:
  using Done = std::function<void(const error_code&, std::size_t)>;

  struct Canceller {
    Connection* connection;
    void operator()() const { connection->cancelFromOutside(); }
  };

  tcp::socket& socket() { return stream_.next_layer(); }

  void closeSocket() {
    error_code ignored;
    socket().close(ignored);
  }

  // On the thread that stops the token: wakes a name look-up and closes the
  // socket on the I/O thread, which ends whatever it waits for.
  void cancelFromOutside() {
    eventfd_write(wake_, 1);
    // The socket is not thread-safe, so the close is queued for the thread in run(). With no step
    // running it waits there, and throwIfCancelled stops the next step first.
    asio::post(io_, [this] { closeSocket(); });
  }

  void throwIfCancelled(const char* what) const {
    if (request.cancel.stop_requested()) throw system_error(asio::error::operation_aborted, what);
  }

  // Runs one asynchronous step on the calling thread for at most `timeout`.
  template <class Start>
  error_code run(std::chrono::milliseconds timeout, Start start, std::size_t* bytes = nullptr) {
    // Marks that the handler has not run yet; run() tests for it after the time is up.
    error_code result = asio::error::would_block;
    std::size_t count = 0;
    start(Done([&result, &count](const error_code& ec, std::size_t n) {
      result = ec;
      count = n;
    }));
    // An io_context that ran out of work stays stopped, and without a restart the next run would
    // return at once.
    io_.restart();
    io_.run_for(timeout);
    bool timedOut = false;
    // The handler refers to result and count on this stack frame, so run() may not return while
    // the step is pending. Closing the socket aborts the step, and the second run delivers its
    // handler. That overwrites result, hence the separate timedOut flag.
    if (result == asio::error::would_block) {
      timedOut = true;
      closeSocket();
      io_.restart();
      io_.run();
    }
    if (bytes) *bytes = count;
    // A cancel outranks both the time-out and a step that succeeded, so callers see one error for
    // it.
    if (request.cancel.stop_requested()) return asio::error::operation_aborted;
    if (timedOut) return asio::error::timed_out;
    return result;
  }

  template <class Start>
  std::size_t wait(const char* what, Start start) {
    throwIfCancelled(what);
    std::size_t bytes = 0;
    if (error_code ec = run(timeouts_.io, start, &bytes)) throw system_error(ec, what);
    return bytes;
  }

  void write(bool plain, const std::string& text) {
    // A step may take less than it is offered, so the offset advances by what was written. If each
    // piece is taken whole, 150000 bytes go out as 65536, 65536 and 18928. The I/O time-out
    // applies to each step, not to the whole text.
    for (std::size_t offset = 0; offset < text.size();) {
      const auto piece =
          asio::buffer(text.data() + offset, std::min(kReadSize, text.size() - offset));
      offset += wait("write", [&](const Done& done) {
        if (plain) {
          socket().async_write_some(piece, done);
        } else {
          stream_.async_write_some(piece, done);
        }
      });
    }
  }

  // Reads what comes next; false at the orderly end (TLS: close_notify).
  bool readMore(bool plain) {
    // Chunked decoding leaves its input in received_, so this bounds the raw text, framing
    // included. The test precedes the read, so one further read of up to 65536 bytes can exceed
    // it.
    if (received_.size() > kMaxReceived) throw HttpException("Response too large");
    throwIfCancelled("read");
    std::size_t bytes = 0;
    const error_code ec = run(
        timeouts_.io,
        [&](const Done& done) {
          if (plain) {
            socket().async_read_some(asio::buffer(buffer_), done);
          } else {
            stream_.async_read_some(asio::buffer(buffer_), done);
          }
        },
        &bytes);
    // Appended before the error is looked at, so bytes that came with it are kept.
    received_.append(buffer_.data(), bytes);
    if (!ec) return true;
    if (ec == asio::error::eof) return false;
    // Also a TLS stream closed without close_notify: whatever came may be cut short.
    throw system_error(ec, "read");
  }

  // An orderly end before the blank line is an error here, because no response can be made of it.
  void readHead(bool plain) {
    if (!readResponseHead(
            received_, [&] { return readMore(plain); }, response))
      throw system_error(asio::error::eof, "read");
  }

  void readBody() {
    readResponseBody(
        received_, [&] { return readMore(false); }, response);
  }

  HttpsClientTimeouts timeouts_;
  const int wake_;
  // io_ and tls_ are declared before stream_, which is built on them and must be destroyed first.
  asio::io_context io_;
  asio::ssl::context tls_{makeTlsContext()};
  asio::ssl::stream<tcp::socket> stream_{io_, tls_};
  std::vector<char> buffer_ = std::vector<char>(kReadSize);
  std::string received_;  // read and not yet taken
  // Last, so it goes first: a cancel must not reach members already gone.
  std::optional<std::stop_callback<Canceller>> hook_;
};

IHttpClientImpl::~IHttpClientImpl() = default;

BoostHttpsClientImpl::BoostHttpsClientImpl(const HttpRequest& request,
                                           const HttpsClientTimeouts& timeouts)
    : connection_(std::make_unique<Connection>(request, timeouts)) {}

BoostHttpsClientImpl::~BoostHttpsClientImpl() = default;

HttpResponse BoostHttpsClientImpl::sendRequest(const std::string& requestText) {
  // Stored in a member because start() is virtual and takes no argument.
  requestText_ = requestText;
  start();
  return connection_->response;
}

void BoostHttpsClientImpl::start() {
  // Outside the try block, so look-up and connect failures reach the caller as system errors,
  // while those of the exchange become HttpException.
  connection_->connectTo(connection_->request.url);
  try {
    connection_->exchange(requestText_);
  } catch (const std::exception& e) {
    throw HttpException(std::string("Https start connect error: ") + e.what());
  }
}

void BoostProxyHttpsClient::start() {
  try {
    // Unlike the direct client, a failed look-up or connect is wrapped too, which tells the caller
    // that the proxy was the peer.
    connection_->connectTo(connection_->request.proxy);
    connection_->openTunnel();
  } catch (const std::exception& e) {
    throw HttpException(std::string("Failed to establish connection to proxy: ") + e.what());
  }
  // response still holds the proxy's answer at this point; resetForTunnel clears it.
  if (connection_->response.status != 200) throw std::runtime_error("Response from proxy error");
  try {
    connection_->resetForTunnel();
    // The same socket now leads to the server, so the certificate is checked against the request's
    // host, not the proxy's.
    connection_->exchange(requestText_);
  } catch (const std::exception& e) {
    throw HttpException(std::string("Https start connect error: ") + e.what());
  }
}

}  // namespace Brevanto::Dvt
