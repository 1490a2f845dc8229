// libFuzzer target for the transfer server's tunnel request reader: the
// input's lines are a request line and its header lines, read as the HTTP
// tunnel endpoint reads them; what follows the empty line is a POST's body.
// A request taken is then walked segment by segment as the endpoint answers
// it: its first segment picks a new tunnel or a known one.

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "engine/wire/httptrans_wire.h"
#include "server/tunnel_endpoint.h"

namespace {

using brevanto::server::TunnelEndpoint;

constexpr int kMaxHeaderLines = 64;

void check(bool condition) {
  if (!condition) abort();
}

// The next line of input from *at, its "\n" and a "\r" before it taken off;
// false at the end of the input.
bool next_line(std::string_view input, size_t* at, std::string_view* line) {
  if (*at >= input.size()) return false;
  size_t end = input.find('\n', *at);
  if (end == std::string_view::npos) end = input.size();
  *line = input.substr(*at, end - *at);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  *at = end + 1;
  return true;
}

// Walks the content's segments as the endpoint does: the first one names
// the tunnel, the rest are taken while their payloads fit.
void walk(std::string_view content) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  size_t at = 0;
  for (int n = 0; at < content.size(); ++n) {
    httptrans_segment g;
    size_t used = httptrans_segment_next(bytes + at, content.size() - at, &g);
    if (used == 0) return;
    check(used == HTTPTRANS_SEGMENT_HEADER + g.length && used <= content.size() - at);
    check(g.payload == bytes + at + HTTPTRANS_SEGMENT_HEADER);
    if (n > 0 && g.length > HTTPTRANS_MAX_PAYLOAD) return;
    at += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  std::string_view line;
  if (!next_line(input, &at, &line)) return 0;
  TunnelEndpoint::Request request;
  if (!TunnelEndpoint::read_request_line(line, request)) return 0;
  check(line.find("/brevanto/tunnel/v2/http") != std::string_view::npos);
  check(line.substr(0, request.method.size()) == request.method);
  for (int n = 0;; ++n) {
    std::string_view header;
    if (n >= kMaxHeaderLines || !next_line(input, &at, &header)) return 0;
    if (header.empty()) break;
    if (!TunnelEndpoint::read_header_line(header, request)) return 0;
    check(request.content_length <= 99999999);
  }
  if (!TunnelEndpoint::finish_request(request)) return 0;
  if (request.method == "GET") {
    // Base64: three bytes for every four characters at most.
    check(request.content.size() <= request.cookie.size() / 4 * 3);
    walk(request.content);
    return 0;
  }
  check(request.method == "POST");
  check(request.content_length > 0 && request.content_length <= HTTPTRANS_MAX_CONTENT);
  std::string_view body = at < input.size() ? input.substr(at) : std::string_view();
  if (body.size() > static_cast<size_t>(request.content_length))
    body = body.substr(0, static_cast<size_t>(request.content_length));
  walk(body);
  return 0;
}
