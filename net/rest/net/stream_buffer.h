#pragma once
// rest::net::stream_buffer: the std::streambuf between a connection stream and
// its socket, with one 4096-byte buffer each way. Small writes gather in the
// output buffer; bulk reads and writes go straight between the caller's memory
// and the socket once what is buffered has gone first.
//
// A read the socket gives up on (peer closed, time-out, close from another
// thread) is the end of the stream; the socket's last_end says which. A write
// it gives up on throws network_error, so a request that could not be sent
// fails with the reason rather than as an unexplained bad stream.

#include <memory>
#include <streambuf>

#include "net/rest/net/tcp_socket.h"

namespace rest::net {

class stream_buffer : public std::streambuf {
 public:
  static constexpr int buffer_size = 4096;

  stream_buffer();
  // Closes the attached socket.
  ~stream_buffer() override;
  stream_buffer(const stream_buffer&) = delete;
  stream_buffer& operator=(const stream_buffer&) = delete;

  std::shared_ptr<socket_device> socket() const { return socket_; }
  void set_socket(std::shared_ptr<socket_device> socket) { socket_ = std::move(socket); }
  void close();
  // Bytes read from the socket and not yet taken.
  std::streamsize buffered() const { return egptr() - gptr(); }
  // Drops whatever is buffered either way: bytes of an old connection must
  // never be read as the start of a new one.
  void reset();

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void send(const char* data, long count);
  void flush_pending();

  std::shared_ptr<socket_device> socket_;
  char input_[buffer_size];
  char output_[buffer_size];
};

}  // namespace rest::net
