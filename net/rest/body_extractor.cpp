/*
 * Brings several body framings under one pull interface: the base extract loops over the virtual
 * read until it returns 0, so a network framing only has to supply read. The base counts length_
 * down to zero; the chunked reader uses the same counter for the current chunk and refills it from
 * the next size line. The reader that runs until the close leaves it at 0 and goes by the reason
 * the connection ended. The in-memory copy overrides both methods and never touches the stream.
 */
#include "net/rest/body_extractor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "net/rest/http_headers.h"
#include "net/rest/net/network_error.h"
#include "net/rest/net/tcp_iostream.h"

namespace rest {

namespace {

// Why a connection stream ended: an in-memory stream or a peer's orderly close
// is a proper end; anything else is not.
net::io_end end_of(std::istream& stream) {
  auto* connection = dynamic_cast<net::tcp_iostream*>(&stream);
  return connection ? connection->end_reason() : net::io_end::peer_closed;
}

[[noreturn]] void throw_early_end(std::istream& stream) {
  switch (end_of(stream)) {
    case net::io_end::timed_out:
      throw net::network_error("timed out while reading body");
    case net::io_end::interrupted:
      throw net::network_error("connection closed while reading body");
    // An orderly close lands here too: it is a proper end for the connection, but too soon for a
    // body that is still owed bytes.
    default:
      throw net::network_error("Unexpected end of file while reading body");
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "1a;name=value" → 26. Refuses anything but hexadecimal digits before the
// extensions, and sizes that do not fit in 60 bits.
std::int64_t parse_chunk_size(std::string line) {
  const std::size_t semicolon = line.find(';');
  if (semicolon != std::string::npos) line.erase(semicolon);
  trim(line);
  // Fifteen hexadecimal digits stay below 2^60, so the cast to a signed length cannot turn
  // negative. The digit check also refuses the sign and the "0x" prefix that stoull would accept.
  if (line.empty() || line.size() > 15 || !std::all_of(line.begin(), line.end(), is_hex)) {
    throw net::network_error("invalid chunk size line");
  }
  return static_cast<std::int64_t>(std::stoull(line, nullptr, 16));
}

}  // namespace

body_extractor::body_extractor(std::shared_ptr<std::istream> stream, std::int64_t length)
    : stream_(std::move(stream)), length_(std::max<std::int64_t>(length, 0)) {}

body_extractor::~body_extractor() = default;

void body_extractor::read_exactly(char* buffer, std::size_t size) {
  std::size_t taken = 0;
  while (taken < size) {
    // One call may deliver less than asked, hence the loop; only a call that delivers nothing
    // counts as the end.
    std::streamsize n = stream_->rdbuf()->sgetn(buffer + taken, static_cast<std::streamsize>(size - taken));
    if (n <= 0) throw_early_end(*stream_);
    taken += static_cast<std::size_t>(n);
  }
}

void body_extractor::limit_to(std::uint64_t bytes) {
  limit_ = bytes;
  left_ = bytes;
}

void body_extractor::take(std::size_t count) {
  // Compared before subtracting, since left_ is unsigned and would wrap around to a huge
  // allowance.
  if (count > left_) throw body_too_large(limit_);
  left_ -= count;
}

std::size_t body_extractor::read(char* buffer, std::size_t size) {
  // What the framing announced is weighed before any of it is read.
  if (static_cast<std::uint64_t>(length_) > left_) throw body_too_large(limit_);
  // length_ is never negative, so the casts are sound. A length of 10000 read with a 4096-byte
  // buffer gives 4096, 4096, 1808 and then 0.
  const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length_, static_cast<std::int64_t>(size)));
  if (n == 0) return 0;
  read_exactly(buffer, n);
  take(n);
  length_ -= static_cast<std::int64_t>(n);
  return n;
}

namespace {

// A body that could not be stored must not pass for one that was.
void write_checked(std::ostream& out, const char* data, std::size_t size) {
  out.write(data, static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("writing the response body failed");
}

}  // namespace

void body_extractor::extract(std::ostream& out) {
  char buffer[buffer_size];
  while (std::size_t n = read(buffer, sizeof buffer)) write_checked(out, buffer, n);
  // Buffered output may fail only when it is flushed, so the state is checked once more
  // afterwards.
  out.flush();
  if (!out) throw std::runtime_error("writing the response body failed");
}

chunked_body_extractor::chunked_body_extractor(std::shared_ptr<std::istream> stream)
    : body_extractor(std::move(stream), 0) {}

bool chunked_body_extractor::next_chunk() {
  std::string line;
  // The line end that closes the previous chunk's data is still unread at this point; before the
  // first chunk there is none.
  if (started_) {
    net::read_line(*stream_, line);
    if (stream_->eof()) throw_early_end(*stream_);
    if (!line.empty()) throw net::network_error("chunk data longer than its size");
  }
  started_ = true;
  net::read_line(*stream_, line);
  // A size line cut off by the end of the stream is refused, as "1" might be the start of "1a".
  if (stream_->eof()) throw_early_end(*stream_);
  length_ = parse_chunk_size(line);
  if (length_ > 0) return true;
  // The trailer fields up to the empty line leave the connection with the body.
  for (std::size_t lines = 0;; ++lines) {
    net::read_line(*stream_, line);
    // The zero-size chunk has already ended the data, so a connection that ends within the trailer
    // still leaves a whole body.
    if (stream_->eof() || line.empty()) break;
    if (lines >= http_headers::max_count) throw net::network_error("too many trailer lines");
  }
  done_ = true;
  return false;
}

std::size_t chunked_body_extractor::read(char* buffer, std::size_t size) {
  std::size_t taken = 0;
  while (taken < size && !done_) {
    // Short chunks are joined to fill the buffer: with chunks of 3 and 5 bytes and a size of 6,
    // the call returns 6 and leaves length_ at 2.
    if (length_ == 0 && !next_chunk()) break;
    taken += body_extractor::read(buffer + taken, size - taken);
  }
  return taken;
}

end_of_stream_extractor::end_of_stream_extractor(std::shared_ptr<std::istream> stream)
    : body_extractor(std::move(stream), 0) {}

std::size_t end_of_stream_extractor::read(char* buffer, std::size_t size) {
  if (done_ || size == 0) return 0;
  // One byte beyond the limit is enough to know the body passes it.
  if (left_ < size) size = static_cast<std::size_t>(left_) + 1;
  std::streamsize n = stream_->rdbuf()->sgetn(buffer, static_cast<std::streamsize>(size));
  if (n > 0) {
    take(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  if (end_of(*stream_) != net::io_end::peer_closed) throw_early_end(*stream_);
  done_ = true;
  // Reading through the stream buffer does not set the stream's own flags, so the end is marked by
  // hand.
  stream_->setstate(std::ios::eofbit);
  return 0;
}

// The base is initialised before body_, so the size is taken before the text is moved away.
cloned_body_extractor::cloned_body_extractor(std::string body)
    : body_extractor(nullptr, static_cast<std::int64_t>(body.size())), body_(std::move(body)) {}

void cloned_body_extractor::extract(std::ostream& out) {
  write_checked(out, body_.data(), body_.size());
  out.flush();
}

std::size_t cloned_body_extractor::read(char* buffer, std::size_t size) {
  // position_ never passes the body's size, so the subtraction cannot wrap.
  const std::size_t n = std::min(size, body_.size() - position_);
  std::memcpy(buffer, body_.data() + position_, n);
  position_ += n;
  if (n == 0) position_ = 0;
  return n;
}

}  // namespace rest
