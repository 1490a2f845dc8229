// libFuzzer target for the transfer server's tunnel request reader: the
// input's lines are a request line and its header lines, read as the HTTP
// tunnel endpoint reads them; what follows the empty line is a POST's body.
// A request taken is then walked segment by segment as the endpoint answers
// it: its first segment picks a new tunnel or a known one.
//
// Then the endpoint serves the whole input as a connection that sends it and
// closes: each request is answered by one HTTP response, nothing else is
// written, and as the server is full (no connection may be made) no tunnel
// opens, so no request is answered "200 OK".

#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/wire/httptrans_wire.h"
#include "server/next_stage.h"
#include "server/peer_channel.h"
#include "server/tunnel_endpoint.h"
#include "tests/fuzz/full_server.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::server;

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

// Nothing runs after a logon: no channel logs on here.
class NoStage : public NextStage {
 public:
  void run(PeerChannel& /*channel*/, const LogonResult& /*logon*/) override {}
};

// The endpoint of a full server, made once.
struct World {
  NoStage next_stage;
  fuzz::FullServer server{"fuzz-tunnel-requests", next_stage};
  TunnelEndpoint endpoint{server.settings, *server.controller, server.limits, server.startups,
                          server.refusals, -1};
};

// The responses written, one after another: each a status line, header lines
// that name the length of its body, and that body. Their number.
int responses(std::string_view written) {
  int count = 0;
  while (!written.empty()) {
    const size_t end = written.find("\r\n\r\n");
    check(end != std::string_view::npos);
    const std::string_view head = written.substr(0, end + 2);
    check(head.starts_with("HTTP/1.1 400 Bad Request\r\n") ||
          head.starts_with("HTTP/1.1 404 Not Found\r\n") ||
          head.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    const size_t length_at = head.find("\r\nContent-Length: ");
    check(length_at != std::string_view::npos);
    const long length = std::stol(std::string(head.substr(length_at + 18)));
    check(length >= 0 && static_cast<size_t>(length) <= written.size() - end - 4);
    written.remove_prefix(end + 4 + static_cast<size_t>(length));
    ++count;
  }
  return count;
}

// The input as a connection that sends it and closes, served to its end.
void serve(std::string_view input) {
  static World world;
  const size_t end = input.find('\n');
  if (end == std::string_view::npos) return;
  std::string first(input.substr(0, end));
  if (!TunnelEndpoint::is_request_line(first)) return;
  int sockets[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0);
  std::string_view rest = input.substr(end + 1);
  while (!rest.empty()) {
    const ssize_t n = ::write(sockets[1], rest.data(), rest.size());
    check(n > 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  check(::shutdown(sockets[1], SHUT_WR) == 0);
  {
    PeerChannel peer(sockets[0], -1, "fuzz");
    world.endpoint.serve(peer, first, "127.0.0.1");
  }
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(sockets[1], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(sockets[1]);
  // One connection, ended by its first refusal (or by a body that never came).
  check(responses(written) <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  serve(input);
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
