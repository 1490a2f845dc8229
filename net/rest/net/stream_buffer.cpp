/*
 * Moves bytes between a stream and its socket, gathering small pieces and passing large ones
 * straight through. In both directions buffered bytes go before direct ones, which keeps the order
 * of the data. Output reaches the socket when the buffer overflows, when a large write follows or
 * on a flush, so a request must be flushed before its answer is awaited.
 */
#include "net/rest/net/stream_buffer.h"

#include <cstring>

#include "net/rest/net/network_error.h"

namespace rest::net {

namespace {

std::string write_failure(io_end end) {
  switch (end) {
    case io_end::peer_closed:
      return "connection closed by peer while writing";
    case io_end::timed_out:
      return "timed out while writing";
    case io_end::interrupted:
      return "connection closed while writing";
    default:
      return "write failed";
  }
}

}  // namespace

stream_buffer::stream_buffer() { reset(); }

stream_buffer::~stream_buffer() { close(); }

void stream_buffer::close() {
  if (socket_) socket_->close();
}

void stream_buffer::reset() {
  // Three equal pointers make an empty read area, so the next read goes to underflow.
  setg(input_, input_, input_);
  // The last byte stays free so the character that overflows still fits.
  setp(output_, output_ + buffer_size - 1);
}

void stream_buffer::send(const char* data, long count) {
  // Tested before the socket, so flushing an empty buffer without a socket is no error.
  if (count <= 0) return;
  if (!socket_) throw network_error("not connected");
  if (socket_->write(data, count) != count) throw network_error(write_failure(socket_->last_end()));
}

void stream_buffer::flush_pending() {
  const long pending = pptr() - pbase();
  // The area is emptied before the send, so bytes whose send throws are not sent again by a later
  // flush. The data itself stays in output_ for the send.
  setp(output_, output_ + buffer_size - 1);
  send(output_, pending);
}

stream_buffer::int_type stream_buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!socket_) return traits_type::eof();
  long n = socket_->read(input_, buffer_size);
  if (n <= 0) return traits_type::eof();
  setg(input_, input_, input_ + n);
  return traits_type::to_int_type(*gptr());
}

std::streamsize stream_buffer::xsgetn(char* s, std::streamsize n) {
  // Buffered bytes go first, then at most one socket read: with 100 buffered and 5000 wanted, the
  // socket is asked for 4900. The result can therefore be short before the stream has ended.
  std::streamsize taken = std::min<std::streamsize>(n, egptr() - gptr());
  std::memcpy(s, gptr(), static_cast<size_t>(taken));
  gbump(static_cast<int>(taken));
  if (taken < n && socket_) {
    long got = socket_->read(s + taken, static_cast<long>(n - taken));
    if (got > 0) taken += got;
  }
  return taken;
}

stream_buffer::int_type stream_buffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    // At overflow the position is at the reserved last byte, so this makes 4096 bytes pending.
    pbump(1);
  }
  flush_pending();
  return traits_type::not_eof(c);
}

std::streamsize stream_buffer::xsputn(const char* s, std::streamsize n) {
  // With an empty buffer, 4095 bytes are still gathered, while 4096 go directly to the socket.
  if (n <= epptr() - pptr()) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  flush_pending();
  send(s, static_cast<long>(n));
  return n;
}

int stream_buffer::sync() {
  flush_pending();
  return 0;
}

}  // namespace rest::net
