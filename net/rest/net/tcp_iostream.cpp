/*
 * Joins a stream, its buffer and the current socket into one connection that another thread can
 * cancel. connect() puts in a new plain socket and upgrade_to_ssl() replaces it with a TLS one.
 * mutex_ guards the socket's replacement and the cancel flag but is not held while resolving,
 * connecting or shaking hands. Each new socket is placed in the buffer before such a step begins,
 * so that cancel() can find it and close it.
 */
#include "net/rest/net/tcp_iostream.h"

#include "net/rest/net/connect_to.h"
#include "net/rest/net/network_error.h"

namespace rest::net {

// Ends a line at "\n", "\r\n" or a lone "\r" and returns the bytes taken, terminator included.
// "ab\r\n" gives 4 and the text "ab"; a blank line gives 1 or 2 with empty text, so 0 means that
// nothing could be read.
std::size_t read_line(std::istream& in, std::string& text, std::size_t limit) {
  text.clear();
  std::size_t taken = 0;
  // The true keeps leading white space, which the sentry would otherwise skip, blank lines
  // included.
  std::istream::sentry sentry(in, true);
  if (!sentry) return taken;
  std::streambuf* buffer = in.rdbuf();
  using traits = std::char_traits<char>;
  while (true) {
    traits::int_type c = buffer->sbumpc();
    if (traits::eq_int_type(c, traits::eof())) {
      // A last line without terminator is returned as it is; the end is flagged on the next call,
      // which takes nothing.
      if (taken == 0) in.setstate(std::ios::eofbit);
      return taken;
    }
    ++taken;
    if (c == '\n') return taken;
    if (c == '\r') {
      // This only looks at the next byte, so after a lone "\r" it stays for the next line. It may
      // have to wait for the socket to deliver it.
      if (traits::eq_int_type(buffer->sgetc(), '\n')) {
        buffer->sbumpc();
        ++taken;
      }
      return taken;
    }
    // Tested before the append, so a text of exactly limit bytes passes if its terminator follows.
    if (text.size() >= limit) throw network_error("line longer than " + std::to_string(limit) + " bytes");
    text += traits::to_char_type(c);
  }
}

// The base starts without a buffer because buffer_ is not constructed yet, which sets badbit.
// rdbuf clears that, so the exception mask must come after it or it would throw at once. The
// stream then reads as ended until connect().
tcp_iostream::tcp_iostream() : std::iostream(nullptr), logger_(logger::getLogger("tcp_iostream")) {
  rdbuf(&buffer_);
  setstate(std::ios::eofbit);
  exceptions(std::ios::badbit);
}

tcp_iostream::~tcp_iostream() { buffer_.close(); }

void tcp_iostream::connect(const rest::url& target) {
  std::shared_ptr<tcp_socket> socket;
  int timeout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is not cleared here, so a cancel that came before the connect still stops it.
    if (cancelled_) throw network_error("connection cancelled");
    buffer_.close();
    socket = std::make_shared<tcp_socket>();
    socket->set_timeout(timeout_);
    timeout = timeout_;
    // Leftovers of the previous connection are dropped before the new socket can be read.
    buffer_.reset();
    buffer_.set_socket(socket);
    clear();
  }
  try {
    const connect_destination destination = connect_destination_of(target.host(), target.port());
    // The resolver gets the whole time-out, in milliseconds (30 seconds become 30000), and the
    // socket's wake-up descriptor, so a close of the socket can end the look-up too.
    auto endpoint = std::make_shared<end_point_t>(destination.host, destination.port,
                                                  timeout * 1000, socket->wake_fd());
    socket->connect(endpoint);
  } catch (...) {
    // Puts the stream back into its ended state, which clear() had lifted, before the caller sees
    // the error.
    setstate(std::ios::eofbit);
    throw;
  }
}

void tcp_iostream::upgrade_to_ssl(const std::string& host) {
  std::shared_ptr<socket_device> tls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<socket_device> plain = buffer_.socket();
    if (!plain) {
      if (logger_->isEnabled(logger::TRACE)) logger_->trace("cannot upgrade to ssl because socket is null");
      return;
    }
    if (cancelled_) throw network_error("connection cancelled");
    tls = plain->upgrade(host);
    // Set before the handshake; otherwise a cancel would close the plain socket that has already
    // been taken over.
    buffer_.set_socket(tls);
  }
  // The handshake runs without the lock, so cancel() can wake it.
  tls->start_tls();
}

void tcp_iostream::set_timeout(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeout_ = seconds;
  if (auto socket = buffer_.socket()) socket->set_timeout(seconds);
}

void tcp_iostream::check_reusable() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto socket = buffer_.socket();
  if (socket && socket->reuse_status() == -1) {
    socket->close();
    ended();
  }
}

void tcp_iostream::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.close();
  // The stream's own thread: no wait can be using the descriptor, so the
  // peer learns of the close now rather than when the socket is replaced.
  if (auto socket = buffer_.socket()) socket->close_socket();
  ended();
}

void tcp_iostream::ended() {
  // Only eof: a write that failed left badbit, which with the exception
  // mask would make setstate throw here, out of the failure's own handling.
  clear(std::ios::eofbit);
}

// Called from another thread, so it leaves the stream state alone: the woken read or write reports
// the end itself. Closing under the lock means connect() cannot swap the socket in between.
void tcp_iostream::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  buffer_.close();
}

bool tcp_iostream::is_cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool tcp_iostream::reusable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto socket = buffer_.socket();
  // Input already waiting, in the buffer or at the socket, rules out reuse, as it would be read as
  // the start of the next answer.
  return socket && !eof() && buffer_.buffered() == 0 && !socket->has_input();
}

io_end tcp_iostream::end_reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto socket = buffer_.socket();
  return socket ? socket->last_end() : io_end::none;
}

std::shared_ptr<socket_device> tcp_iostream::socket() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets a share of its own, so the socket stays alive even if connect() replaces it.
  return buffer_.socket();
}

}  // namespace rest::net
