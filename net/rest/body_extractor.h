#pragma once
// The body framings of an HTTP response, read from the connection only when
// asked for. Each keeps its place, so a body can be taken in pieces with read()
// or at once with extract(). A body that ends before its framing says
// (content-length not reached, last chunk missing, a time-out or cancel while
// reading until the close) is an error, never a short body taken for a whole
// one; no framing makes the reader allocate more than its fixed buffer.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "net/rest/net/network_error.h"

namespace rest {

// A body longer than its reader's limit.
class body_too_large : public net::network_error {
 public:
  explicit body_too_large(std::uint64_t limit)
      : net::network_error("response body larger than " + std::to_string(limit) + " bytes") {}
};

// A body of fixed length ("content-length").
class body_extractor {
 public:
  static constexpr std::size_t buffer_size = 4096;

  body_extractor(std::shared_ptr<std::istream> stream, std::int64_t length);
  virtual ~body_extractor();
  body_extractor(const body_extractor&) = delete;
  body_extractor& operator=(const body_extractor&) = delete;

  // Copies the rest of the body to `out`, then flushes it; throws
  // std::runtime_error when `out` fails, so a body that was not stored never
  // passes for one that was.
  virtual void extract(std::ostream& out);
  // Up to `size` further bytes of the body; 0 once it has all been read.
  virtual std::size_t read(char* buffer, std::size_t size);
  // True when the whole body has been taken from the connection.
  virtual bool complete() const { return length_ == 0; }
  // From now on at most `bytes` more of the body are read: a length or chunk
  // size beyond them is refused before its bytes are read, a body until the
  // close once it has passed them (body_too_large).
  void limit_to(std::uint64_t bytes);

 protected:
  // Reads exactly `size` bytes or throws: the framing promised them.
  void read_exactly(char* buffer, std::size_t size);

  // Counts `count` bytes read against the limit.
  void take(std::size_t count);

  std::shared_ptr<std::istream> stream_;
  std::int64_t length_;  // bytes still due (of the current chunk for chunked bodies)
  std::uint64_t limit_ = UINT64_MAX;  // as set by limit_to
  std::uint64_t left_ = UINT64_MAX;   // of the limit
};

// "transfer-encoding: chunked": chunks with their size lines; extensions and
// the trailer section are read and dropped.
class chunked_body_extractor : public body_extractor {
 public:
  explicit chunked_body_extractor(std::shared_ptr<std::istream> stream);
  std::size_t read(char* buffer, std::size_t size) override;
  bool complete() const override { return done_; }

 private:
  // Moves to the next chunk; false after the last one.
  bool next_chunk();

  bool started_ = false;
  bool done_ = false;
};

// No framing: the body runs until the server closes the connection.
class end_of_stream_extractor : public body_extractor {
 public:
  explicit end_of_stream_extractor(std::shared_ptr<std::istream> stream);
  std::size_t read(char* buffer, std::size_t size) override;
  bool complete() const override { return done_; }

 private:
  bool done_ = false;
};

// The body of a retained copy, in memory: extract gives all of it every time;
// read goes through it and starts over after reaching its end.
class cloned_body_extractor : public body_extractor {
 public:
  explicit cloned_body_extractor(std::string body);
  const std::string& text() const { return body_; }
  void extract(std::ostream& out) override;
  std::size_t read(char* buffer, std::size_t size) override;
  bool complete() const override { return true; }

 private:
  const std::string body_;
  std::size_t position_ = 0;
};

}  // namespace rest
