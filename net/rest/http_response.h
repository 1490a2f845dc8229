#pragma once
// rest::http_response: the answer to one attempt of a request. Made from the
// connection, it reads the status line and the header block (interim 1xx
// answers are skipped) and leaves the body on the connection until a caller
// asks for it. Other kinds: the error response of a failed attempt and the
// cancellation response (both status -1, the reason says why), and the
// retained copy whose body is held in memory.
//
// Reading has fixed limits: a line over rest::net::max_line_length, more than
// rest::http_headers::max_count header lines, a bad or conflicting
// "content-length", a status code that is not three digits or a truncated
// header block is an error, never an unbounded allocation. A body is held in
// memory (a retained copy, body()) only up to retained_body_limit(); a larger
// one is streamed with read() or extract(), or refused.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "net/rest/body_extractor.h"
#include "net/rest/http_headers.h"

namespace rest {

class http_response {
 public:
  // 16 MiB, unless a test lowers it.
  static void set_retained_body_limit(std::size_t bytes);
  static std::size_t retained_body_limit();

  // Reads status line and headers. Throws network_error "Unexpected end of
  // file while reading response" when the connection ends first, and
  // std::runtime_error "unexpected response from server" for a status line
  // that is not one.
  explicit http_response(std::shared_ptr<std::istream> stream);
  // A failed attempt: status -1, reason `message`.
  http_response(std::shared_ptr<std::istream> stream, const std::string& message);
  // A cancelled attempt: status -1, reason "Request Cancelled".
  http_response();
  // A retained copy of `source` holding `body`; shares its headers.
  http_response(const http_response& source, std::string body);
  virtual ~http_response();

  // Retained copy whose body has been read from the connection into memory.
  // Throws body_too_large, having read no more than the limit and one buffer.
  static std::shared_ptr<http_response> clone(http_response& response);

  // The body to `out` (nothing without one).
  virtual void extract(std::ostream& out);
  // Up to `size` further bytes of the body; 0 at its end or without one.
  virtual std::size_t read(char* buffer, std::size_t size);
  // The rest of the body as text; body_too_large beyond the limit.
  virtual std::string body();

  // The status; -1 reads as 4294967295.
  std::uint32_t status_code() const { return static_cast<std::uint32_t>(status_); }
  const std::string& reason() const { return reason_; }
  const std::string& version() const { return version_; }
  // Empty for error and cancellation responses.
  std::shared_ptr<http_headers> headers() const { return headers_; }
  // "content-length" as a number; 0 when absent or not a number.
  std::uint64_t content_length() const;

  // True when the body has been read to its end (or there is none).
  bool body_complete() const;
  // True when the connection may carry the next request: the body read to its
  // end, framed by length or chunks, and no "connection: close".
  bool keeps_connection() const;

 protected:
  // The answer to a HEAD request: no body, whatever the headers announce.
  struct headers_only {};
  http_response(std::shared_ptr<std::istream> stream, headers_only);

 private:
  void read_head();
  void read_status_line();
  void choose_extractor();

  std::shared_ptr<std::istream> stream_;
  std::int32_t status_ = -1;
  std::string version_;
  std::string status_text_;
  std::string reason_;
  std::shared_ptr<http_headers> headers_;
  std::shared_ptr<body_extractor> extractor_;
};

// The answer to a HEAD request: headers only, whatever they announce.
class http_head_response : public http_response {
 public:
  explicit http_head_response(std::shared_ptr<std::istream> stream)
      : http_response(std::move(stream), headers_only{}) {}
};

}  // namespace rest
