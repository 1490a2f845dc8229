// The real server's HTTP tunnel endpoint spoken by hand over a plain socket:
// how long a request that carried data is held for the channel's reply, and
// how long a request whose body does not come holds its connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/wire/httptrans_wire.h"
#include "server/tunnel_endpoint.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

std::string seg(int type, uint32_t seq, const std::string& payload) {
  std::string out(HTTPTRANS_SEGMENT_HEADER, '\0');
  httptrans_segment_header(reinterpret_cast<unsigned char*>(out.data()), type, seq,
                           static_cast<uint32_t>(payload.size()));
  return out + payload;
}

// One keep-alive connection to the endpoint; every read bounded by 10 s.
class TunnelPeer {
 public:
  explicit TunnelPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~TunnelPeer() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The response body, or nothing when the status is not 200.
  std::optional<std::string> get(const std::string& content) {
    std::string cookie(4 * ((content.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(cookie.data()),
                            reinterpret_cast<const unsigned char*>(content.data()),
                            static_cast<int>(content.size()));
    cookie.resize(static_cast<size_t>(n));
    std::replace(cookie.begin(), cookie.end(), '+', '-');
    std::replace(cookie.begin(), cookie.end(), '/', '_');
    return exchange("GET /brevanto/tunnel/v2/http?unique=1 HTTP/1.1\r\nCookie: p=" + cookie +
                    "\r\n\r\n");
  }
  std::optional<std::string> post(const std::string& content) {
    return exchange(post_text(content));
  }
  // Opens a tunnel: its identifier, empty when none was given.
  std::string open_tunnel() {
    std::string request(HTTPTRANS_SEGMENT_HEADER, '\0');
    httptrans_segment_header(reinterpret_cast<unsigned char*>(request.data()), HTTPTRANS_SEG_REQUEST, 0, 1);
    auto opened = get(request + '\0');
    httptrans_segment open;
    if (!opened || httptrans_segment_next(reinterpret_cast<const unsigned char*>(opened->data()),
                                          opened->size(), &open) == 0 ||
        open.type != HTTPTRANS_SEG_OPEN)
      return "";
    return std::string(reinterpret_cast<const char*>(open.payload), open.length);
  }
  static std::string post_text(const std::string& content) {
    return "POST /brevanto/tunnel/v2/http?unique=2 HTTP/1.1\r\nContent-Length: " +
           std::to_string(content.size()) + "\r\n\r\n" + content;
  }
  bool send_all(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes the connection: true when it did within a
  // read's bound (10 s) of the last byte.
  bool closed_by_server() {
    for (;;) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // The response header, up to its empty line (reads bounded by 10 s each).
  std::optional<std::string> read_head() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    return head;
  }

 private:
  std::optional<std::string> exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    auto at = head.find("Content-Length: ");
    if (head.rfind("HTTP/1.1 200 OK", 0) != 0 || at == std::string::npos) return std::nullopt;
    size_t length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < length)
      if (!fill()) return std::nullopt;
    std::string body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return body;
  }
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

struct Reply {
  std::string data;
  bool closed = false;
};

Reply segments_of(const std::string& body) {
  Reply reply;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t at = 0;
  httptrans_segment g;
  while (size_t used = httptrans_segment_next(p + at, body.size() - at, &g)) {
    if (g.type == HTTPTRANS_SEG_DATA) reply.data.append(reinterpret_cast<const char*>(g.payload), g.length);
    if (g.type == HTTPTRANS_SEG_CLOSE) reply.closed = true;
    at += used;
  }
  return reply;
}

// A request's line and header as the endpoint reads them, before any tunnel
// is looked at: which requests it takes, and what it takes from them.
TEST(TunnelEndpoint, ReadsOnlyRequestsForTheTunnelAndTheirContent) {
  using Request = brevanto::server::TunnelEndpoint::Request;
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> headers;
    bool taken;
    std::string content;            // a GET's, decoded
    long long content_length = -1;  // a POST's
  } const cases[] = {
      {"a GET with its content in the cookie",
       "GET /brevanto/tunnel/v2/http?unique=1 HTTP/1.1",
       {"Host: x", "Cookie: a=b; p=aGk_-w==; c=d"},
       true,
       std::string("hi?\xfb", 4)},
      {"the absolute form, through a proxy",
       "GET http://proxy.example:8080/brevanto/tunnel/v2/http HTTP/1.0",
       {"cookie: p=aGk="},
       true,
       "hi"},
      {"a POST with its length",
       "POST /brevanto/tunnel/v2/http?unique=2 HTTP/1.1",
       {"Content-Length:  12"},
       true,
       "",
       12},
      {"another path", "GET /brevanto/tunnel/v2/httpx HTTP/1.1", {"Cookie: p=aGk"}, false, ""},
      {"an absolute form without a path", "GET http://proxy.example HTTP/1.1", {}, false, ""},
      {"no version", "GET /brevanto/tunnel/v2/http", {"Cookie: p=aGk"}, false, ""},
      {"a cookie that is not base64",
       "GET /brevanto/tunnel/v2/http HTTP/1.1",
       {"Cookie: p=a*b"},
       false,
       ""},
      {"a POST without a length", "POST /brevanto/tunnel/v2/http HTTP/1.1", {}, false, ""},
      {"a POST of nothing",
       "POST /brevanto/tunnel/v2/http HTTP/1.1",
       {"Content-Length: 0"},
       false,
       ""},
      {"a length that is not a number",
       "POST /brevanto/tunnel/v2/http HTTP/1.1",
       {"Content-Length: 12x"},
       false,
       ""},
      {"a length beyond what a request may carry",
       "POST /brevanto/tunnel/v2/http HTTP/1.1",
       {"Content-Length: " + std::to_string(HTTPTRANS_MAX_CONTENT + 1)},
       false,
       ""},
      {"another method",
       "PUT /brevanto/tunnel/v2/http HTTP/1.1",
       {"Content-Length: 12"},
       false,
       ""},
  };
  for (const Case& c : cases) {
    Request request;
    bool taken = brevanto::server::TunnelEndpoint::read_request_line(c.line, request);
    for (const std::string& header : c.headers)
      taken = taken && brevanto::server::TunnelEndpoint::read_header_line(header, request);
    taken = taken && brevanto::server::TunnelEndpoint::finish_request(request);
    EXPECT_EQ(taken, c.taken) << c.what;
    if (!taken || !c.taken) continue;
    EXPECT_EQ(request.content, c.content) << c.what;
    if (request.method == "POST") {
      EXPECT_EQ(request.content_length, c.content_length) << c.what;
    }
  }
}

// During an upload the channel reads and has nothing to say: holding each
// reply for it (100 ms) left the tunnel waiting most of the time. What the
// channel does say still comes back.
TEST(TunnelEndpoint, DataTheChannelReadsWithoutAnsweringIsAnsweredWithoutWaitingOutTheHold) {
  TransferServerFixture server;
  TunnelPeer peer(server.port());
  ASSERT_TRUE(peer.connected());
  const std::string id = peer.open_tunnel();
  ASSERT_FALSE(id.empty());
  uint32_t seq = 1;
  auto request = [&](const std::string& data) {
    // Open, the bursts "included" and "capacity", then the data.
    std::string content = seg(HTTPTRANS_SEG_OPEN, seq++, id);
    content += seg(HTTPTRANS_SEG_BURST, seq++, std::string("\0\1", 2));
    content += seg(HTTPTRANS_SEG_BURST, seq++, std::string("\0\100", 2));
    if (!data.empty()) content += seg(HTTPTRANS_SEG_DATA, seq++, data);
    auto body = peer.post(content);
    EXPECT_TRUE(body);
    return segments_of(body.value_or(""));
  };

  // A connect line a byte at a time: the channel reads each and waits for more.
  const std::string partial = "connect localhost pq";
  std::vector<std::chrono::steady_clock::duration> took;
  for (char c : partial) {
    const auto started = std::chrono::steady_clock::now();
    Reply reply = request(std::string(1, c));
    took.push_back(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(reply.data, "");
    ASSERT_FALSE(reply.closed);
  }
  // Held, every one would take 100 ms at the least; a loaded machine may
  // slow a few, not most.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], std::chrono::milliseconds(100));

  // The line ends and is refused: the refusal reaches the peer, then the end.
  Reply reply = request("\n");
  for (int polls = 0; !reply.closed && polls < 100; ++polls) {
    Reply more = request("");
    reply.data += more.data;
    reply.closed = more.closed;
  }
  EXPECT_NE(reply.data.find("xvq_pc: "), std::string::npos) << reply.data;
  EXPECT_TRUE(reply.closed);
}

// The client ends the tunnel when no response has begun 2.5 s after its
// request went out, and a request may carry 8 MB that a busy channel takes
// long to store. Here the channel relays to a server that reads nothing, so
// it takes the first few MB and then none: the response header still comes.
TEST(TunnelEndpoint, DataTheChannelTakesSlowlyGetsItsResponseHeaderAtOnce) {
  // A relay target that accepts nothing and reads nothing.
  int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(target, 4), 0);
  ASSERT_EQ(::getsockname(target, reinterpret_cast<sockaddr*>(&at), &length), 0);
  TransferServerOptions options;
  options.relays = {"silent=127.0.0.1:" + std::to_string(ntohs(at.sin_port))};
  TransferServerFixture server(options);
  TunnelPeer peer(server.port());
  ASSERT_TRUE(peer.connected());
  const std::string id = peer.open_tunnel();
  ASSERT_FALSE(id.empty());

  // The largest request: 256 data segments of 32000 bytes, the connect line first.
  uint32_t seq = 1;
  std::string content = seg(HTTPTRANS_SEG_OPEN, seq++, id);
  content += seg(HTTPTRANS_SEG_BURST, seq++, std::string("\1\0", 2));
  content += seg(HTTPTRANS_SEG_BURST, seq++, std::string("\0\1", 2));
  std::string first = "connect silent pqz high\n";
  first.resize(32000, 'x');
  content += seg(HTTPTRANS_SEG_DATA, seq++, first);
  for (int i = 1; i < 256; ++i) content += seg(HTTPTRANS_SEG_DATA, seq++, std::string(32000, 'y'));
  std::thread sender([&] { peer.send_all(TunnelPeer::post_text(content)); });
  auto head = peer.read_head();
  ::shutdown(target, SHUT_RDWR);  // the sender ends one way or the other
  ::close(target);
  sender.join();
  ASSERT_TRUE(head) << "no response header while the channel was stuck";
  EXPECT_EQ(head->rfind("HTTP/1.1 200 OK", 0), 0u) << *head;
}

// A POST that announces a body and sends none, or stops in the middle of
// it, held its connection for the idle time-out (600 s by default): a few
// of them from many addresses kept every logon out. Before the peer has
// logged on, a body that stalls holds it for the connect time-out only.
TEST(TunnelEndpoint, ABodyThatDoesNotComeEndsTheConnectionAfterTheConnectTimeout) {
  TransferServerOptions options;
  options.idle_timeout_seconds = 60;
  options.extra_arguments = {"--connect-timeout", "1"};
  TransferServerFixture server(options);
  struct Case {
    const char* what;
    bool known_tunnel;  // the body starts by naming an open tunnel, then stalls
  } cases[] = {
      {"no body at all", false},
      {"a body that stops after naming its tunnel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelPeer peer(server.port());
    ASSERT_TRUE(peer.connected());
    std::string sent;
    if (c.known_tunnel) {
      const std::string id = peer.open_tunnel();
      ASSERT_FALSE(id.empty());
      sent = seg(HTTPTRANS_SEG_OPEN, 1, id) + seg(HTTPTRANS_SEG_BURST, 2, std::string("\0\1", 2));
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send_all(
        "POST /brevanto/tunnel/v2/http?unique=3 HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + sent));
    EXPECT_TRUE(peer.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  }
}

// A tunnel counts among its address's connections only while it is in use:
// its client's close, or its channel's end, gives the place back at once, so
// that transfers one after another from one address (each with two tunnels)
// are not turned away while the tunnels of those before them idle out.
TEST(TunnelEndpoint, AClosedOrEndedTunnelGivesItsPlaceBackAtOnce) {
  TransferServerOptions options;
  // The connection a tunnel is opened on, the tunnel, and one more connection.
  options.extra_arguments = {"--max-connections-per-address", "3"};
  // Far beyond the wait below: a place that came back only as its tunnel
  // idled out fails it.
  options.idle_timeout_seconds = 60;
  TransferServerFixture server(options);
  // A tunnel on a new connection, once the server has seen the connections
  // the test closed before end (their close reaches it when it gets to it).
  std::unique_ptr<TunnelPeer> peer;
  auto open_when_room = [&](std::string& id) {
    return wait_until(
        [&] {
          peer.reset();  // a refused try's connection is not held beside the next
          peer = std::make_unique<TunnelPeer>(server.port());
          id = peer->connected() ? peer->open_tunnel() : "";
          return !id.empty();
        },
        std::chrono::seconds(10));
  };
  // A request of the tunnel: its open segment, the bursts, then `more`.
  auto request = [](const std::string& id, uint32_t& seq, const std::string& more) {
    std::string content = seg(HTTPTRANS_SEG_OPEN, seq++, id);
    content += seg(HTTPTRANS_SEG_BURST, seq++, std::string("\0\1", 2));
    content += seg(HTTPTRANS_SEG_BURST, seq++, std::string("\0\100", 2));
    return content + more;
  };
  struct Case {
    const char* what;
    bool by_client;  // else its channel ends: a first line that is no connect line
  } const cases[] = {{"closed by its client", true}, {"its channel ended", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id;
    ASSERT_TRUE(open_when_room(id)) << server.log();
    const std::unique_ptr<TunnelPeer> first_peer = std::move(peer);
    TunnelPeer& first = *first_peer;
    {
      TunnelPeer second(server.port());
      ASSERT_TRUE(second.connected());
      EXPECT_EQ(second.open_tunnel(), "") << "the address holds three connections";
    }
    uint32_t seq = 1;
    Reply reply;
    if (c.by_client) {
      uint32_t data_seq = seq + 3;
      auto body = first.post(request(id, seq, seg(HTTPTRANS_SEG_DATA, data_seq, "connect") +
                                                  seg(HTTPTRANS_SEG_CLOSE, data_seq + 1, "")));
      seq = data_seq + 2;
      ASSERT_TRUE(body);
      reply = segments_of(*body);
      EXPECT_TRUE(reply.closed) << "the close is answered with the tunnel's end";
      EXPECT_FALSE(first.post(request(id, seq, ""))) << "a closed tunnel is gone";
    } else {
      uint32_t data_seq = seq + 3;
      auto body = first.post(request(id, seq, seg(HTTPTRANS_SEG_DATA, data_seq, "garbage\n")));
      seq = data_seq + 1;
      ASSERT_TRUE(body);
      reply = segments_of(*body);
      for (int polls = 0; !reply.closed && polls < 100; ++polls) {
        auto more = first.post(request(id, seq, ""));
        ASSERT_TRUE(more);
        reply.closed = segments_of(*more).closed;
      }
      ASSERT_TRUE(reply.closed) << "the channel refused the line and ended";
    }
    std::string next;
    ASSERT_TRUE(open_when_room(next)) << server.log();
    uint32_t next_seq = 1;
    auto closed = peer->post(request(next, next_seq, seg(HTTPTRANS_SEG_CLOSE, next_seq + 3, "")));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(segments_of(*closed).closed);
  }
}

}  // namespace
}  // namespace brevanto::test
