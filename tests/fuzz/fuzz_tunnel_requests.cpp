// libFuzzer target for the transfer server's tunnel request reader: the
// input's lines are a request line and its header lines, read as the HTTP
// tunnel endpoint reads them; what follows the empty line is a POST's body.
// A request taken is then walked segment by segment as the endpoint answers
// it: its first segment picks a new tunnel or a known one.
//
// Then an endpoint of its own serves the whole input as one connection, one
// request after another, each sent once the answer to the one before has
// come; the connection closes after the last. The server has room: a connect
// request opens a tunnel (its channel goes to the process controller, which
// waits for a logon), and a request whose first segment is an open segment
// with no identifier names the tunnel this input opened last, as its client
// would. Each request is answered by one HTTP response and nothing else is
// written; the first connect opens a tunnel, a request naming a tunnel that
// is open is never answered as one for an unknown tunnel, and once a request
// that closes it (a close segment after its first) was answered, every
// request naming it is.

#include <openssl/evp.h>
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// The server's identity and process controller, made once: a server with
// room for a few connections.
struct World {
  NoStage next_stage;
  fuzz::FullServer server{"fuzz-tunnel-requests", next_stage, 4};
};

// An endpoint for one input, with the counts it keeps: the tunnels an input
// opens end with it.
struct Endpoint {
  RefusalLog refusals;
  Startups startups;
  AddressLimits limits;
  TunnelEndpoint endpoint;

  explicit Endpoint(World& world)
      : startups(world.server.settings.startups_start, world.server.settings.startups_rate,
                 world.server.settings.startups_full),
        limits(world.server.settings.max_connections_per_address,
               world.server.settings.max_failed_logons, world.server.settings.failed_logon_window),
        endpoint(world.server.settings, *world.server.controller, limits, startups, refusals, -1) {}
};

std::string base64_url_decode(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - static_cast<size_t>(std::count(text.end() - 2, text.end(), '=')));
  return out;
}

std::string base64_url_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Content whose first segment is an open segment without an identifier,
// given the identifier; false for any other.
bool name_the_tunnel(std::string& content, const std::string& id) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  httptrans_segment g;
  if (id.empty() || httptrans_segment_next(bytes, content.size(), &g) == 0 ||
      g.type != HTTPTRANS_SEG_OPEN || g.length != 0)
    return false;
  std::string open(HTTPTRANS_SEGMENT_HEADER, '\0');
  httptrans_segment_header(reinterpret_cast<unsigned char*>(open.data()), HTTPTRANS_SEG_OPEN,
                           g.seq, static_cast<uint32_t>(id.size()));
  content = open + id + content.substr(HTTPTRANS_SEGMENT_HEADER);
  return true;
}

bool header_is(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// One request of the input, its line ends kept as they came.
struct Request {
  std::string line;
  std::vector<std::string> headers;  // each with its line end
  std::string end_of_header;         // the empty line
  std::string body;
  bool whole = false;  // the input holds all of it

  std::string text() const {
    std::string out = line;
    for (const std::string& h : headers) out += h;
    return out + end_of_header + body;
  }
};

// The next request from *at: its line, header lines up to the empty one, and
// the body its Content-Length announces (what there is of it).
Request take_request(std::string_view input, size_t* at) {
  Request r;
  auto take_line = [&](std::string& out) {
    size_t end = input.find('\n', *at);
    end = end == std::string_view::npos ? input.size() : end + 1;
    out = input.substr(*at, end - *at);
    *at = end;
    return !out.empty() && out.back() == '\n';
  };
  if (!take_line(r.line)) return r;
  long long length = 0;
  for (int n = 0; n <= kMaxHeaderLines; ++n) {
    std::string header;
    if (!take_line(header)) return r;
    if (header == "\n" || header == "\r\n") {
      r.end_of_header = header;
      const size_t available = input.size() - *at;
      const size_t wanted = length > 0 ? static_cast<size_t>(std::min<long long>(length, 1 << 24)) : 0;
      r.body = input.substr(*at, std::min(available, wanted));
      *at += r.body.size();
      r.whole = available >= wanted;
      return r;
    }
    if (header_is(header, "Content-Length:")) length = std::atoll(header.c_str() + 15);
    r.headers.push_back(std::move(header));
  }
  return r;
}

// Gives the request the identifier of the tunnel opened last where its
// first segment asks for it, in its body or its cookie p.
void fill_in(Request& r, const std::string& id) {
  if (r.line.starts_with("POST ")) {
    if (!name_the_tunnel(r.body, id)) return;
    for (std::string& h : r.headers)
      if (header_is(h, "Content-Length:")) h = "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    return;
  }
  for (std::string& h : r.headers) {
    if (!header_is(h, "Cookie:")) continue;
    const size_t p = h.find("p=");
    if (p == std::string::npos) continue;
    size_t end = h.find_first_of(";\r\n", p);
    if (end == std::string::npos) end = h.size();
    std::string content = base64_url_decode(h.substr(p + 2, end - p - 2));
    if (!name_the_tunnel(content, id)) continue;
    h = h.substr(0, p + 2) + base64_url_encode(content) + h.substr(end);
  }
}

// A line as the endpoint reads it: its "\n" and one "\r" before it taken off.
std::string without_line_end(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// What the endpoint takes a whole, well-formed request for, by its first segment.
enum class Asks { other, connect, named_tunnel };

// Whether a segment after the first is a close segment.
bool closes(std::string_view content) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  size_t at = 0;
  for (int n = 0; at < content.size(); ++n) {
    httptrans_segment g;
    const size_t used = httptrans_segment_next(bytes + at, content.size() - at, &g);
    if (used == 0) return false;
    if (n > 0 && g.type == HTTPTRANS_SEG_CLOSE) return true;
    at += used;
  }
  return false;
}

Asks asks(const Request& r, const std::string& id, bool* closing) {
  *closing = false;
  TunnelEndpoint::Request request;
  if (!r.whole || !TunnelEndpoint::read_request_line(without_line_end(r.line), request))
    return Asks::other;
  for (const std::string& h : r.headers)
    if (!TunnelEndpoint::read_header_line(without_line_end(h), request)) return Asks::other;
  if (!TunnelEndpoint::finish_request(request)) return Asks::other;
  const std::string& content = request.method == "GET" ? request.content : r.body;
  httptrans_segment g;
  if (httptrans_segment_next(reinterpret_cast<const unsigned char*>(content.data()),
                             content.size(), &g) == 0)
    return Asks::other;
  if (g.type == HTTPTRANS_SEG_REQUEST && request.method == "GET") return Asks::connect;
  if (g.type == HTTPTRANS_SEG_OPEN && !id.empty() &&
      std::string_view(reinterpret_cast<const char*>(g.payload), g.length) == id) {
    *closing = closes(content);
    return Asks::named_tunnel;
  }
  return Asks::other;
}

// One response from the connection: its status line and body, or nothing
// once the connection has ended. Each is a status line, header lines that
// name the length of its body, and that body.
std::optional<std::pair<std::string, std::string>> read_response(int fd, std::string& pending) {
  char buffer[65536];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      check(pending.empty());  // nothing but whole responses
      return std::nullopt;
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
  const std::string head = pending.substr(0, end + 2);
  const std::string status = head.substr(0, head.find("\r\n"));
  check(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 400 Bad Request" ||
        status == "HTTP/1.1 404 Not Found" || status == "HTTP/1.1 503 Service Unavailable");
  const size_t length_at = head.find("\r\nContent-Length: ");
  check(length_at != std::string::npos);
  const long length = std::stol(head.substr(length_at + 18));
  check(length >= 0 && length <= HTTPTRANS_MAX_CONTENT);
  while (pending.size() < end + 4 + static_cast<size_t>(length)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    check(n > 0);  // a body as long as its header says
    pending.append(buffer, static_cast<size_t>(n));
  }
  std::string body = pending.substr(end + 4, static_cast<size_t>(length));
  pending.erase(0, end + 4 + static_cast<size_t>(length));
  return std::make_pair(status, body);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // the endpoint ended the connection
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The input as one connection, each request sent after the answer before it.
void serve(std::string_view input) {
  static World world;
  size_t at = 0;
  Request first = take_request(input, &at);
  // The first line as the server hands it on, the endpoint taking its "\r".
  std::string first_line = first.line;
  if (!first_line.empty() && first_line.back() == '\n') first_line.pop_back();
  if (!TunnelEndpoint::is_request_line(first_line)) return;
  Endpoint endpoint(world);
  int sockets[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0);
  std::thread server([&] {
    PeerChannel peer(sockets[0], -1, "fuzz");
    endpoint.endpoint.serve(peer, first_line, "127.0.0.1");
  });
  std::string id;  // of the tunnel this input opened last
  bool closed = false;  // a request of the input closed it
  bool opened_one = false;
  std::string pending;
  bool first_request = true;
  for (Request r = std::move(first);;) {
    fill_in(r, id);
    bool closing = false;
    const Asks asked = asks(r, id, &closing);
    const bool connect = asked == Asks::connect;
    const std::string text = r.text();
    // The first line went to the endpoint already.
    write_all(sockets[1], std::string_view(text).substr(first_request ? r.line.size() : 0));
    first_request = false;
    if (!r.whole) break;  // the rest never comes
    auto response = read_response(sockets[1], pending);
    if (!response) break;
    const auto& [status, body] = *response;
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    httptrans_segment g;
    const size_t used = httptrans_segment_next(bytes, body.size(), &g);
    if (connect && status == "HTTP/1.1 200 OK") {
      check(used == body.size() && g.type == HTTPTRANS_SEG_OPEN && g.length == 16);
      id.assign(reinterpret_cast<const char*>(g.payload), g.length);
      closed = false;
    }
    // Room for the first: a connect is refused only when the server is full.
    if (connect && !opened_one) check(status == "HTTP/1.1 200 OK");
    opened_one = opened_one || (connect && status == "HTTP/1.1 200 OK");
    if (asked == Asks::named_tunnel) check((status == "HTTP/1.1 404 Not Found") == closed);
    if (asked == Asks::named_tunnel && status == "HTTP/1.1 200 OK")
      check(used > 0 && g.type == HTTPTRANS_SEG_BURST);
    if (asked == Asks::named_tunnel && closing && status == "HTTP/1.1 200 OK") closed = true;
    if (at >= input.size()) break;
    r = take_request(input, &at);
  }
  ::shutdown(sockets[1], SHUT_WR);
  // Whatever else the endpoint writes is whole responses too.
  while (read_response(sockets[1], pending)) {
  }
  server.join();
  ::close(sockets[1]);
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
