#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Brevanto::Dvt {

class MalformedUrlException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The parts of a request or proxy URL the library needs. The port defaults
// from the scheme; the path keeps the query.
struct Url {
  Url() = default;
  // Throws MalformedUrlException "'://' not found in input: <text>" or
  // "invalid port number: <port>"; a port must be decimal digits up to 65535.
  explicit Url(const std::string& text);

  std::string text;
  std::string scheme;
  std::string host;
  int32_t port = 0;
  std::string path;
};

}  // namespace Brevanto::Dvt
