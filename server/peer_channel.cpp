/*
 * Carries one connection's bytes, in the clear or under TLS, through bounded waits on its socket.
 * Each read, send or handshake first sets io_deadline_ and resets io_status_; raw_read and
 * raw_write then do the socket work and leave the reason for a failure in io_status_. Under TLS
 * the same two functions sit below OpenSSL, whose BIO callbacks lead back into the channel.
 * Received bytes that no caller has taken yet wait in buffer_, which must be used up before
 * anything fresher is handed out.
 */
#include "server/peer_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace brevanto::server {

// The BIO under the server's TLS sessions: reads and writes the channel's
// socket through its bounded waits, and sends with MSG_NOSIGNAL, which
// OpenSSL's own socket BIO does not.
struct PeerChannelBio {
  // Built once for the whole process and never freed. If building fails, the result stays null for
  // good and start_tls reports an error each time.
  static BIO_METHOD* method() {
    static BIO_METHOD* made = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peer_channel");
      if (m != nullptr && BIO_meth_set_write(m, write) && BIO_meth_set_read(m, read) &&
          BIO_meth_set_ctrl(m, ctrl)) {
        made = m;
      } else {
        BIO_meth_free(m);
      }
    });
    return made;
  }

  static int write(BIO* bio, const char* data, int size) {
    // With no retry flag set, OpenSSL takes a failed call as final; that fits, because the waiting
    // for a busy socket has already happened inside raw_read and raw_write.
    BIO_clear_retry_flags(bio);
    auto* channel = static_cast<PeerChannel*>(BIO_get_data(bio));
    return static_cast<int>(channel->tls_write(data, static_cast<size_t>(size)));
  }

  static int read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto* channel = static_cast<PeerChannel*>(BIO_get_data(bio));
    return static_cast<int>(channel->tls_read(data, static_cast<size_t>(size)));
  }

  // OpenSSL flushes the BIO during the handshake and treats a refusal as an error, so flush must
  // answer 1 although nothing is held back at this level.
  static long ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP ? 1 : 0;
  }
};

namespace {

int poll_timeout_ms(PeerChannel::Clock::time_point deadline) {
  // Rounding up keeps the last fraction of a millisecond from becoming a zero time-out that would
  // make wait spin: 0.4 ms left gives 1. The cap of 60000 is harmless because wait polls again:
  // with 90 s left it sleeps 60 s, then 30 s.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PeerChannel::Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

// Takes the oldest entry of OpenSSL's error queue and drops the others, so that they are not
// blamed for a later failure.
std::string tls_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "TLS failure";
}

// Null means that the status alone does not explain the failure; callers then keep the system's
// error text or ask OpenSSL for one.
const char* status_text(PeerChannel::Status status) {
  switch (status) {
    case PeerChannel::Status::end_of_file:
      return "the peer closed the connection";
    case PeerChannel::Status::timed_out:
      return "timed out";
    case PeerChannel::Status::stopped:
      return "the server is stopping";
    default:
      return nullptr;
  }
}

}  // namespace

// The channel owns `socket` and closes it when destroyed; `stop_fd` is only polled and stays the
// caller's. A negative `stop_fd` means there is no stop signal to watch.
PeerChannel::PeerChannel(int socket, int stop_fd, std::string peer_name)
    : socket_(socket), stop_fd_(stop_fd), peer_name_(std::move(peer_name)) {
  set_no_delay(socket_);
}

void PeerChannel::set_no_delay(int socket) {
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

PeerChannel::~PeerChannel() {
  SSL_free(ssl_);  // frees the BIO; no close alert is owed to a peer we leave
  ::close(socket_);
}

PeerChannel::Status PeerChannel::wait(int fd, short events, int stop_fd,
                                      Clock::time_point deadline) {
  // The time-out is worked out again on each round, so interrupted or capped polls do not stretch
  // the deadline. A passed deadline still gets one poll with a zero time-out, so a descriptor that
  // is ready already counts as ok; a stop signal goes before both.
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, poll_timeout_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failed;
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return Status::stopped;
    // Errors and hang-ups count as ready: the next read or send reports them.
    if (fds[0].revents != 0) return Status::ok;
    if (Clock::now() >= deadline) return Status::timed_out;
  }
}

// A socket that stays ready is still looked at with poll now and then, so
// that a stopping server or a passed deadline is noticed.
bool PeerChannel::poll_first() {
  // Reads and writes share this counter. Every kReadyStreak-th call answers true and makes the
  // caller poll before it touches the socket.
  if (++ready_streak_ < kReadyStreak) return false;
  ready_streak_ = 0;
  return true;
}

long PeerChannel::tls_read(char* data, size_t size) {
  if (tls_input_used_ == tls_input_size_) {
    // Many records with one system call; TLS takes them from here.
    if (!tls_input_) tls_input_ = std::make_unique<char[]>(kTlsInput);
    // A failed or ended read leaves the input empty, so the next call goes to the socket again
    // instead of handing out old bytes.
    long n = raw_read(tls_input_.get(), kTlsInput);
    tls_input_size_ = n > 0 ? static_cast<size_t>(n) : 0;
    tls_input_used_ = 0;
    if (n <= 0) return n;
  }
  size_t take = std::min(size, tls_input_size_ - tls_input_used_);
  std::memcpy(data, tls_input_.get() + tls_input_used_, take);
  tls_input_used_ += take;
  return static_cast<long>(take);
}

long PeerChannel::tls_write(const char* data, size_t size) {
  // While gathering, success only means that the bytes were stored; send must still write
  // tls_output_ out. Handshake messages and alerts are written outside a gathering send and go
  // straight to the socket.
  if (!gather_output_) return raw_write(data, size);
  // Records of one send go out together, after the last of them.
  tls_output_.append(data, size);
  return static_cast<long>(size);
}

// Bytes the TLS layer read past its end belong to what follows in the clear.
void PeerChannel::keep_tls_leftover() {
  // Appending keeps the order: what buffer_ already holds was received before these bytes.
  if (tls_input_)
    buffer_.append(tls_input_.get() + tls_input_used_, tls_input_size_ - tls_input_used_);
  tls_input_size_ = tls_input_used_ = 0;
}

long PeerChannel::raw_read(char* data, size_t size) {
  // Normally recv is tried first and poll is called only when nothing was there, which saves a
  // system call on a busy connection. After one try `ready` is false, so each further round waits.
  // on_waiting_ is told only about real waits, not about reads that succeed at once.
  bool ready = !poll_first();
  for (;;) {
    if (!ready) {
      if (on_waiting_) on_waiting_(true);
      io_status_ = wait(socket_, POLLIN, stop_fd_, io_deadline_);
      if (on_waiting_) on_waiting_(false);
      if (io_status_ != Status::ok) return -1;
    }
    ready = false;
    ssize_t n = ::recv(socket_, data, size, MSG_DONTWAIT);
    if (n > 0) {
      if (on_received_) on_received_();
      return n;
    }
    if (n == 0) {
      io_status_ = Status::end_of_file;
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    io_status_ = Status::failed;
    last_error_ = std::strerror(errno);
    return -1;
  }
}

// Returns `size` only when everything went out. On -1 a part may have been sent already, so the
// same bytes cannot simply be sent again.
long PeerChannel::raw_write(const char* data, size_t size) {
  size_t sent = 0;
  bool ready = !poll_first();
  while (sent < size) {
    if (!ready) {
      io_status_ = wait(socket_, POLLOUT, stop_fd_, io_deadline_);
      if (io_status_ != Status::ok) return -1;
    }
    ssize_t n = ::send(socket_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      // A partial send goes on without polling: if 60000 of 100000 bytes were taken, the next send
      // offers the other 40000, and only a full socket buffer leads back to wait.
      ready = true;
      continue;
    }
    ready = errno == EINTR;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    io_status_ = Status::failed;
    last_error_ = std::strerror(errno);
    return -1;
  }
  if (on_sent_ && size > 0) on_sent_();
  return static_cast<long>(size);
}

PeerChannel::Status PeerChannel::fill(Clock::time_point deadline) {
  // A whole TLS record at a time: data elements arrive in records of 16 KiB.
  char chunk[16384];
  size_t got = 0;
  Status status = read_fresh(chunk, sizeof chunk, got, deadline);
  if (status == Status::ok) buffer_.append(chunk, got);
  return status;
}

PeerChannel::Status PeerChannel::read_into(char* data, size_t size, size_t& got,
                                           Clock::time_point deadline) {
  got = 0;
  // Fresh data goes straight into the caller's memory without passing through buffer_. When bytes
  // are buffered, only those are returned, so `got` may be less than `size` though more is waiting
  // on the socket.
  if (buffer_.empty()) return read_fresh(data, size, got, deadline);
  got = std::min(size, buffer_.size());
  std::memcpy(data, buffer_.data(), got);
  buffer_.erase(0, got);
  return Status::ok;
}

// Bypasses buffer_, so a caller must either have found it empty or append the result to it;
// otherwise bytes would be delivered out of order.
PeerChannel::Status PeerChannel::read_fresh(char* data, size_t size, size_t& got,
                                            Clock::time_point deadline) {
  got = 0;
  io_deadline_ = deadline;
  io_status_ = Status::ok;
  if (!tls_in_use_) {
    long n = raw_read(data, size);
    if (n <= 0) return io_status_;
    got = static_cast<size_t>(n);
    return Status::ok;
  }
  ERR_clear_error();
  int n = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (n > 0) {
    got = static_cast<size_t>(n);
    return Status::ok;
  }
  int error = SSL_get_error(ssl_, n);
  // The peer's TLS close alert counts as the end of the stream. Other failures are first looked up
  // in io_status_, since a time-out or stop below OpenSSL reaches it only as a failed read; if
  // that is still ok, the fault lies in TLS itself.
  if (error == SSL_ERROR_ZERO_RETURN) return Status::end_of_file;
  if (io_status_ != Status::ok) {
    ERR_clear_error();
    return io_status_;
  }
  last_error_ = tls_error_text();
  return Status::failed;
}

PeerChannel::Status PeerChannel::read_line(std::string& line, Clock::time_point deadline,
                                           size_t max_length) {
  size_t scanned = 0;
  for (;;) {
    size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      // The limit leaves out the line feed: with max_length 10, ten bytes and a line feed pass,
      // while eleven bytes are refused even before a line feed arrives. A refused line stays in
      // buffer_.
      if (end > max_length) return Status::too_long;
      line.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      return Status::ok;
    }
    if (buffer_.size() > max_length) return Status::too_long;
    // Bytes already searched hold no line feed, so the next search starts at the newly read ones.
    scanned = buffer_.size();
    Status status = fill(deadline);
    if (status != Status::ok) return status;
  }
}

bool PeerChannel::readable_now() {
  // Data may wait in three places that poll cannot see: buffer_, OpenSSL's decrypted bytes and the
  // undecrypted records in tls_input_. Asking the socket alone could report nothing while a
  // message is already here.
  if (!buffer_.empty() || (tls_in_use_ && SSL_pending(ssl_) > 0)) return true;
  if (tls_in_use_ && tls_input_used_ < tls_input_size_) return true;
  pollfd fd = {socket_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

// Replaces `data` with all that is buffered, after at most one fill; on failure `data` is left as
// it was.
PeerChannel::Status PeerChannel::read_some(std::string& data, Clock::time_point deadline) {
  if (buffer_.empty()) {
    Status status = fill(deadline);
    if (status != Status::ok) return status;
  }
  data = take_buffered();
  return Status::ok;
}

bool PeerChannel::send(std::string_view bytes, Clock::time_point deadline) {
  io_deadline_ = deadline;
  io_status_ = Status::ok;
  if (!tls_in_use_) {
    if (raw_write(bytes.data(), bytes.size()) >= 0) return true;
  } else {
    ERR_clear_error();
    gather_output_ = true;
    // An empty send skips SSL_write, which is not defined for zero bytes.
    bool written =
        bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    gather_output_ = false;
    // The records' buffer keeps its size for the next send.
    bool sent = written && raw_write(tls_output_.data(), tls_output_.size()) >= 0;
    tls_output_.clear();
    if (sent) return true;
    if (written) ERR_clear_error();
    // Only when the socket reported no trouble is the error TLS's own; otherwise the text set by
    // raw_write or by status_text stands.
    if (io_status_ == Status::ok) last_error_ = tls_error_text();
  }
  if (const char* text = status_text(io_status_)) last_error_ = text;
  ERR_clear_error();
  return false;
}

bool PeerChannel::start_tls(SSL_CTX* context, Clock::time_point deadline) {
  SSL_free(ssl_);  // a TLS session ended before
  ssl_ = nullptr;
  tls_in_use_ = false;
  BIO_METHOD* method = PeerChannelBio::method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  ssl_ = bio != nullptr ? SSL_new(context) : nullptr;
  if (ssl_ == nullptr) {
    // Until SSL_set_bio the BIO belongs to this function and must be freed here; afterwards
    // SSL_free releases it.
    BIO_free(bio);
    last_error_ = "cannot set up TLS: " + tls_error_text();
    return false;
  }
  // The callbacks find the channel through this pointer, so the channel must stay at the same
  // address while ssl_ lives. OpenSSL refuses to use a BIO that is not marked as initialised.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  io_deadline_ = deadline;
  io_status_ = Status::ok;
  ERR_clear_error();
  if (SSL_do_handshake(ssl_) == 1) {
    tls_in_use_ = true;
    return true;
  }
  const char* text = status_text(io_status_);
  last_error_ = "TLS handshake failed: " + (text != nullptr ? std::string(text) : tls_error_text());
  ERR_clear_error();
  return false;
}

// Leaves TLS without sending a close alert, unlike end_tls. Both keep ssl_ until the next
// start_tls or the destructor.
void PeerChannel::drop_tls() {
  tls_in_use_ = false;
  keep_tls_leftover();
}

void PeerChannel::end_tls(Clock::time_point deadline) {
  if (!tls_in_use_) return;
  io_deadline_ = deadline;
  io_status_ = Status::ok;
  // Called once, this sends our close alert and does not wait for the peer's.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  tls_in_use_ = false;
  keep_tls_leftover();
}

// Ends our sending side, then discards what the peer still sends until it closes. Closing a socket
// with unread input can reset the connection and cost the peer our last bytes. The time `linger`
// and the limit of 1 MiB keep a peer that goes on sending from holding the connection; the
// destructor closes the socket.
void PeerChannel::close_gracefully(std::chrono::milliseconds linger) {
  constexpr size_t kMaxDropped = 1 << 20;
  auto deadline = Clock::now() + linger;
  if (tls_in_use_) {
    io_deadline_ = deadline;
    SSL_shutdown(ssl_);
    ERR_clear_error();
    tls_in_use_ = false;
  }
  ::shutdown(socket_, SHUT_WR);
  char scratch[16384];
  for (size_t dropped = 0; dropped < kMaxDropped;) {
    if (wait(socket_, POLLIN, stop_fd_, deadline) != Status::ok) return;
    ssize_t n = ::recv(socket_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
}

std::string PeerChannel::tls_description() const {
  if (ssl_ == nullptr) return "no TLS";
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

std::string PeerChannel::take_buffered() {
  std::string data;
  data.swap(buffer_);
  return data;
}

}  // namespace brevanto::server
