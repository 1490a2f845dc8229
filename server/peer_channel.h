#pragma once
// One peer connection of the transfer server: its socket, TLS over it while
// TLS is in use, and the reader of the line exchange. Every wait is bounded by
// a deadline on the monotonic clock and ends early when the server stops, so a
// silent or slow peer never holds its thread longer than the caller allows.
// Sends never raise SIGPIPE. Used by one thread at a time.

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brevanto::server {

class PeerChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Longest line a peer may send, without its line feed. The longest line of
  // the logon exchange (a "pqz_param " chunk) has 1998 characters.
  static constexpr size_t kMaxLineLength = 4096;

  enum class Status { ok, end_of_file, timed_out, stopped, too_long, failed };

  // Takes over the connected socket (turning on TCP_NODELAY) and closes it
  // when destroyed. `stop_fd` (or -1) becomes readable when the server stops.
  PeerChannel(int socket, int stop_fd, std::string peer_name);
  ~PeerChannel();
  PeerChannel(const PeerChannel&) = delete;
  PeerChannel& operator=(const PeerChannel&) = delete;

  // The next line, without its line feed. A line longer than kMaxLineLength
  // gives too_long and the channel is of no further use.
  Status read_line(std::string& line, Clock::time_point deadline,
                   size_t max_length = kMaxLineLength);
  // The bytes that arrive next (buffered ones first); ok means data is not empty.
  Status read_some(std::string& data, Clock::time_point deadline);
  // At most `size` of the bytes that arrive next, straight into `data`
  // (buffered ones first); ok means `got` is above 0.
  Status read_into(char* data, size_t size, size_t& got, Clock::time_point deadline);
  // All of `bytes`, through TLS while it is in use; false when they could not
  // be sent before the deadline.
  bool send(std::string_view bytes, Clock::time_point deadline);

  // Server side of a TLS handshake; false (with last_error) when it fails.
  // Bytes the peer sent before the handshake must have been read already.
  bool start_tls(SSL_CTX* context, Clock::time_point deadline);
  // From now on bytes flow in the clear, as after an "off" handshake.
  void drop_tls();
  // Sends a TLS close alert and goes on in the clear on the same connection;
  // a later start_tls begins a new TLS session there.
  void end_tls(Clock::time_point deadline);
  bool tls_in_use() const { return tls_in_use_; }
  // Protocol and cipher of the handshake, e.g. "TLSv1.2 NULL-SHA256".
  std::string tls_description() const;

  // Ends the connection so that the peer still receives what was sent last:
  // a TLS close alert while TLS is in use, the end of our data, then reading
  // and dropping what the peer still sends until it closes too, `linger`
  // passes or 1 MiB has been dropped. Closing with unread data would reset the
  // connection and could destroy our last line before the peer reads it.
  void close_gracefully(std::chrono::milliseconds linger);

  // True when a read would find bytes at once: buffered here, inside TLS, or
  // waiting on the socket (or the connection has ended).
  bool readable_now();

  // Bytes read from the peer that no line or read_some has returned yet.
  bool has_buffered() const { return !buffer_.empty(); }
  std::string take_buffered();

  // Called whenever bytes arrive from the peer (empty: nothing is called).
  void set_on_received(std::function<void()> on_received) { on_received_ = std::move(on_received); }
  // Called after bytes went to the peer.
  void set_on_sent(std::function<void()> on_sent) { on_sent_ = std::move(on_sent); }
  // Called with true when a read starts waiting for the peer's bytes, with
  // false when they came (or the wait ended).
  void set_on_waiting(std::function<void(bool)> on_waiting) { on_waiting_ = std::move(on_waiting); }

  int socket() const { return socket_; }
  int stop_fd() const { return stop_fd_; }
  const std::string& peer_name() const { return peer_name_; }
  const std::string& last_error() const { return last_error_; }

  // Sends small writes at once: the exchange is request and answer, and
  // Nagle's algorithm would hold an answer back for the peer's delayed ACK.
  static void set_no_delay(int socket);

  // Waits until `fd` is ready for `events` (poll flags), the deadline passes
  // or `stop_fd` becomes readable: ok, timed_out or stopped.
  static Status wait(int fd, short events, int stop_fd, Clock::time_point deadline);

 private:
  friend struct PeerChannelBio;
  // Reads and writes that the socket is ready for go ahead without a poll.
  static constexpr int kReadyStreak = 64;
  static constexpr size_t kTlsInput = 256 * 1024;

  Status fill(Clock::time_point deadline);
  // What the socket (through TLS while in use) gives next, past buffer_.
  Status read_fresh(char* data, size_t size, size_t& got, Clock::time_point deadline);
  bool poll_first();
  long raw_read(char* data, size_t size);
  long raw_write(const char* data, size_t size);
  long tls_read(char* data, size_t size);
  long tls_write(const char* data, size_t size);
  void keep_tls_leftover();

  int socket_;
  int stop_fd_;
  std::string peer_name_;
  std::string buffer_;
  // Socket bytes read for the TLS layer and not yet taken by it.
  std::unique_ptr<char[]> tls_input_;
  size_t tls_input_size_ = 0;
  size_t tls_input_used_ = 0;
  // TLS records of one send, written with one system call.
  std::string tls_output_;
  bool gather_output_ = false;
  int ready_streak_ = 0;
  SSL* ssl_ = nullptr;
  bool tls_in_use_ = false;
  // Deadline and outcome of the transport waits under the TLS layer.
  Clock::time_point io_deadline_{};
  Status io_status_ = Status::ok;
  std::string last_error_;
  std::function<void()> on_received_;
  std::function<void()> on_sent_;
  std::function<void(bool)> on_waiting_;
};

}  // namespace brevanto::server
