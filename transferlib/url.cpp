#include "transferlib/url.h"

#include <strings.h>

namespace Brevanto::Dvt {
namespace {

int32_t portFrom(const std::string& digits) {
  if (digits.empty()) return 0;
  int32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw MalformedUrlException("invalid port number: " + digits);
    port = port * 10 + (c - '0');
    // Testing after each digit also prevents overflow: the value cannot exceed 65535 * 10 + 9
    // before it is refused.
    if (port > 65535) throw MalformedUrlException("invalid port number: " + digits);
  }
  return port;
}

}  // namespace

Url::Url(const std::string& input) : text(input) {
  const size_t separator = input.find("://");
  if (separator == std::string::npos)
    throw MalformedUrlException("'://' not found in input: " + input);
  scheme = input.substr(0, separator);
  const size_t authorityStart = separator + 3;
  const size_t pathStart = input.find('/', authorityStart);
  // Without a path, pathStart is npos and the oversized length makes substr run to the end.
  const std::string authority = input.substr(authorityStart, pathStart - authorityStart);
  const size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    port = portFrom(authority.substr(colon + 1));
  } else if (strcasecmp(scheme.c_str(), "http") == 0) {
    port = 80;
  } else if (strcasecmp(scheme.c_str(), "https") == 0) {
    port = 443;
  }
  path = pathStart == std::string::npos ? "/" : input.substr(pathStart);
}

}  // namespace Brevanto::Dvt
