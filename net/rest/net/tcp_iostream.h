#pragma once
// rest::net::tcp_iostream: the connection of one HTTP method as a standard
// stream. It connects to a URL's host, can switch the same connection to TLS,
// and can be cancelled from another thread: cancel wakes a blocked connect,
// handshake, read or write at once and no connection is opened afterwards.
//
// A new stream is at its end until it is connected. Failures of the socket
// arrive as exceptions (the stream's exception mask holds badbit); a read
// that finds the end of the connection is the stream's end of file, and
// end_reason() tells a peer's orderly close from a time-out or a cancel.

#include <cstddef>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "net/rest/net/stream_buffer.h"
#include "net/rest/url.h"

namespace rest::net {

// Longest line read_line accepts (status line, header line, chunk-size line).
inline constexpr std::size_t max_line_length = 16384;

// Reads one line: it ends at "\n", at "\r" (a "\n" right after it is taken
// too) or at the end of the stream; terminators are not stored. At the end
// of the stream with nothing read the stream's eofbit is set. A line longer
// than `limit` throws network_error. Returns the count of characters consumed,
// terminators included.
std::size_t read_line(std::istream& in, std::string& text, std::size_t limit = max_line_length);

class tcp_iostream : public std::iostream {
 public:
  tcp_iostream();
  ~tcp_iostream() override;

  // Closes the current connection and connects anew to the URL's host and
  // port (or where a connect-to override sends them, connect_to.h), every
  // resolved address in turn, bounded by the time-out.
  void connect(const rest::url& target);
  // Replaces the plain socket by a TLS socket for `host` and runs the
  // handshake with its certificate checks.
  void upgrade_to_ssl(const std::string& host);
  // Seconds each wait may last, for this connection and later ones.
  void set_timeout(int seconds);
  // Closes a connection that must not carry another request (TLS).
  void check_reusable();
  // Closes the connection; from the stream's own thread.
  void close();
  // From any thread: wakes every wait of the connection and refuses every
  // later connect.
  void cancel();
  bool is_cancelled() const;

  // True when a connection is open, not at its end and idle, so the next
  // request may be written on it.
  bool reusable() const;
  io_end end_reason() const;
  std::shared_ptr<socket_device> socket() const;

 private:
  // At its end, whatever state a failure left.
  void ended();

  stream_buffer buffer_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  int timeout_ = 10;
  std::shared_ptr<logger::logger> logger_;
};

}  // namespace rest::net
