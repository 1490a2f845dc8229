// HTTP tunnel against a scripted HTTP peer on 127.0.0.1: the request framing
// (cookie or body, header forms), the checks on every response field, and
// the timers (response wait, burst lowering), and requests through forward
// proxies that cut off large bodies or pass them on, tinyproxy among them.

#include "engine/transport/httptrans.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <openssl/evp.h>

#include <openssl/bio.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/thread.h"
#include "engine/transport/http_transport.h"
#include "engine/wire/httptrans_wire.h"
#include "tests/support/listeners.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sinks_recorder.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/wait.h"

using brevanto::test::PeerConnection;
using brevanto::test::ScriptedPeer;

namespace {

const std::string kId = "0123456789abcdef";

int no_trace(void*, const char*, ...) { return 0; }

std::string seg(int type, uint32_t seq, const std::string& payload) {
  std::string out(HTTPTRANS_SEGMENT_HEADER, '\0');
  httptrans_segment_header(reinterpret_cast<unsigned char*>(out.data()), type, seq,
                           static_cast<uint32_t>(payload.size()));
  return out + payload;
}

std::string open_body(const std::string& id = kId) { return seg(HTTPTRANS_SEG_OPEN, 0, id); }

// An answer as the server gives it: the connection takes the next request.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// An answer as tinyproxy passes it on: the server's keep-alive stripped, and
// nothing said of the connection, which it ends after the answer.
std::string ok_stripped(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Request {
  std::string head;  // request line and headers, "\n" after each
  std::string method;
  std::string content;  // decoded cookie or body
  long content_length = -1;
};

std::string url_base64_decode(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), (int)text.size());
  if (n < 0) return "";
  size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The request line and headers; a GET's content from its cookie.
std::optional<Request> read_head(PeerConnection& c) {
  Request r;
  std::string cookie;
  for (;;) {
    auto line = c.read_line();
    if (!line) return std::nullopt;
    if (!line->empty() && line->back() == '\r') line->pop_back();  // as a proxy passes it on
    if (line->empty()) break;
    r.head += *line + "\n";
    if (r.method.empty()) r.method = line->substr(0, line->find(' '));
    if (line->rfind("Content-Length: ", 0) == 0) r.content_length = std::stol(line->substr(16));
    if (line->rfind("Cookie: p=", 0) == 0) cookie = line->substr(10);
  }
  if (r.method != "POST") r.content = url_base64_decode(cookie);
  return r;
}

std::optional<Request> read_request(PeerConnection& c) {
  auto head = read_head(c);
  if (!head) return std::nullopt;
  Request r = *head;
  if (r.method == "POST") {
    auto body = c.read_bytes(static_cast<size_t>(r.content_length));
    if (!body) return std::nullopt;
    r.content = *body;
  }
  return r;
}

// Answers the connect request with an open segment; the request it read.
std::optional<Request> accept_connect(PeerConnection& c, const std::string& body = open_body()) {
  auto r = read_request(c);
  if (r) c.send(ok(body));
  return r;
}

// Opens the tunnel, then answers every request with a bare burst segment.
void answer_every_request(ScriptedPeer& peer) {
  peer.start([](PeerConnection& c) {
    if (!accept_connect(c)) return;
    while (read_request(c)) c.send(ok(seg(HTTPTRANS_SEG_BURST, 9, std::string(2, '\0'))));
  });
}

struct Tunnel {
  explicit Tunnel(int port, const char* proxy = nullptr, int proxy_port = 0,
                  const char* server = nullptr) {
    thread_attach_current();
    s = httptrans_init(server ? server : proxy ? "server.example" : "127.0.0.1", port, proxy,
                       proxy_port, no_trace, nullptr);
  }
  ~Tunnel() {
    if (s != nullptr) httptrans_term(s);
  }
  // Waits (bounded) for the tunnel to end; its errno from a failing recv.
  int ended_with() {
    char byte;
    int read = 1, write = 0, interrupt = 0;
    for (int i = 0; i < 400; ++i) {
      if (httptrans_select(s, &read, &write, 50, &interrupt) < 0) break;
      read = 1;
    }
    errno = 0;
    httptrans_recv(s, &byte, 1);
    return errno;
  }
  httptrans_session* s = nullptr;
};

TEST(HttpTunnel, ConnectRequestIsTheRequestSegmentInACookieWithBareLineFeeds) {
  ScriptedPeer peer;
  std::optional<Request> request;
  peer.start([&](PeerConnection& c) { request = accept_connect(c); });
  Tunnel t(peer.port());
  ASSERT_NE(t.s, nullptr);
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  ASSERT_TRUE(peer.finish());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->content, std::string("\x05\0\0\0\0\0\0\x01\x02", 9));
  std::string head = std::regex_replace(request->head, std::regex("unique=[0-9]+"), "unique=N");
  EXPECT_EQ(head,
            "GET /brevanto/tunnel/v2/http?unique=N HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF8\n"
            "Proxy-Connection: Keep-Alive\nCookie: p=BQAAAAAAAAEC\n"
            "User-Agent: Brevanto HTTP Tunnel Client\nHost: 127.0.0.1:" +
                std::to_string(peer.port()) +
                "\nAccept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\n"
                "Connection: keep-alive\n");
}

TEST(HttpTunnel, ThroughAProxyTheTargetIsAbsoluteAndHostNamesTheServer) {
  ScriptedPeer proxy;
  std::optional<Request> request;
  proxy.start([&](PeerConnection& c) { request = accept_connect(c); });
  Tunnel t(49221, "127.0.0.1", proxy.port());
  ASSERT_NE(t.s, nullptr) << "only the proxy is resolved";
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  ASSERT_TRUE(proxy.finish());
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->head.rfind("GET http://server.example:49221/brevanto/tunnel/v2/http?unique=", 0) == 0)
      << request->head;
  EXPECT_NE(request->head.find("\nHost: server.example:49221\n"), std::string::npos);
}

// Content = open (8 + 16) + two bursts (2 x 10) + one data segment (8 + n).
struct SwitchCase {
  const char* shows;
  int data_bytes;
  const char* method;
  long content_length;
};

class GetPostSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(GetPostSwitch, SmallContentRidesInTheCookieLargerInAPostBody) {
  ScriptedPeer peer;
  std::optional<Request> data;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c)) return;
    // Polls may come first; the request with data is the one to look at.
    for (int i = 0; i < 20 && !data; ++i) {
      auto r = read_request(c);
      if (!r) return;
      if (r->content.size() > 44) data = r;
      c.send(ok(seg(HTTPTRANS_SEG_BURST, 1, std::string(2, '\0'))));
    }
  });
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  std::string payload(GetParam().data_bytes, 'x');
  ASSERT_EQ(httptrans_send(t.s, payload.data(), (int)payload.size()), GetParam().data_bytes);
  ASSERT_TRUE(peer.finish());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->method, GetParam().method);
  EXPECT_EQ(data->content_length, GetParam().content_length);
  EXPECT_EQ(data->content.size(), 52u + GetParam().data_bytes);
  EXPECT_EQ(data->content.substr(data->content.size() - payload.size()), payload);
  // The bursts: one data segment included, 63 more the server may send.
  EXPECT_EQ(data->content.substr(32, 2), std::string("\x00\x01", 2));
  EXPECT_EQ(data->content.substr(42, 2), std::string("\x00\x3f", 2));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GetPostSwitch,
    ::testing::Values(SwitchCase{"content of 2047 bytes is a GET", 1995, "GET", -1},
                      SwitchCase{"content of 2048 bytes is a POST", 1996, "POST", 2048}));

// A response to the connect request and the errno the connect ends with.
struct ResponseCase {
  const char* shows;
  std::string response;
  int error;  // 0: the tunnel opens
};

std::string with_length(const std::string& status, const std::string& length_line,
                        const std::string& body) {
  return status + "\r\n" + length_line + "\r\n\r\n" + body;
}

std::string padded_open(size_t content_length) {
  // The open segment and an unknown segment filling the rest.
  return open_body() + seg(9, 1, std::string(content_length - 24 - 8, 'p'));
}

class ConnectResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ConnectResponse, EveryFieldIsCheckedBeforeTheTunnelOpens) {
  ScriptedPeer peer;
  peer.start([&](PeerConnection& c) {
    if (!read_request(c) || GetParam().response.empty()) return;  // closes at once
    c.send(GetParam().response);
    c.read_line();  // until the tunnel lets go
  });
  Tunnel t(peer.port());
  errno = 0;
  int rc = httptrans_connect(t.s, 5000);
  int error = errno;
  httptrans_term(t.s);
  t.s = nullptr;
  ASSERT_TRUE(peer.finish());
  if (GetParam().error == 0) {
    EXPECT_EQ(rc, 0);
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, GetParam().error);
  }
}

const std::string kBody = open_body();
const std::string kLength = "Content-Length: " + std::to_string(kBody.size());

INSTANTIATE_TEST_SUITE_P(
    Fields, ConnectResponse,
    ::testing::Values(
        ResponseCase{"status in other letter case", with_length("http/1.1 200 ok", kLength, kBody), 0},
        ResponseCase{"HTTP/1.0 status", with_length("HTTP/1.0 200 OK", kLength, kBody), 0},
        ResponseCase{"bare line feeds", "HTTP/1.1 200 OK\n" + kLength + "\n\n" + kBody, 0},
        ResponseCase{"another reason phrase", with_length("HTTP/1.1 200 Fine", kLength, kBody), ECONNREFUSED},
        ResponseCase{"proxy authentication", with_length("HTTP/1.1 407 Proxy Authentication Required",
                                                         "Content-Length: 0", ""), ECONNREFUSED},
        ResponseCase{"bad gateway", with_length("HTTP/1.1 502 Bad Gateway", "Content-Length: 0", ""),
                     ECONNREFUSED},
        ResponseCase{"no content length", "HTTP/1.1 200 OK\r\n\r\n" + kBody, EMSGSIZE},
        ResponseCase{"content length 0", with_length("HTTP/1.1 200 OK", "Content-Length: 0", ""), EMSGSIZE},
        ResponseCase{"content length not a number",
                     with_length("HTTP/1.1 200 OK", "Content-Length: 2x", kBody), EMSGSIZE},
        ResponseCase{"content length at the limit",
                     with_length("HTTP/1.1 200 OK", "Content-length: 8388608", padded_open(8388608)), 0},
        ResponseCase{"content length one over the limit",
                     with_length("HTTP/1.1 200 OK", "Content-length: 8388609", padded_open(8388609)),
                     EMSGSIZE},
        ResponseCase{"identifier of 64 bytes", ok(open_body(std::string(64, 'i'))), 0},
        ResponseCase{"identifier of 65 bytes", ok(open_body(std::string(65, 'i'))), EMSGSIZE},
        ResponseCase{"content ending inside a segment", ok(seg(2, 1, "abc").substr(0, 9)), EMSGSIZE},
        ResponseCase{"header line beyond the buffer",
                     "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'h') + "\r\n" + kLength + "\r\n\r\n" + kBody,
                     EMSGSIZE},
        ResponseCase{"connection closed before the response", "", ECONNRESET}));

// What arrives in a poll response after the tunnel opened.
struct SegmentCase {
  const char* shows;
  std::string body;
  int readable;  // bytes the caller gets
};

class PollResponse : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(PollResponse, ServerSegmentsAreCheckedByType) {
  ScriptedPeer peer;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c) || !read_request(c)) return;
    c.send(ok(GetParam().body));
    while (read_request(c)) c.send(ok(seg(HTTPTRANS_SEG_BURST, 9, std::string(2, '\0'))));
  });
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  int read = 1, write = 0, interrupt = 0;
  ASSERT_EQ(httptrans_select(t.s, &read, &write, 20000, &interrupt), 0);
  EXPECT_EQ(httptrans_get_pending(t.s), GetParam().readable);
  httptrans_term(t.s);
  t.s = nullptr;
  ASSERT_TRUE(peer.finish());
}

const std::string kData = seg(HTTPTRANS_SEG_DATA, 5, "hello");

INSTANTIATE_TEST_SUITE_P(
    Segments, PollResponse,
    ::testing::Values(
        SegmentCase{"data of 32000 bytes", seg(2, 1, std::string(32000, 'd')), 32000},
        SegmentCase{"close, burst and stats change nothing",
                    seg(3, 1, "") + seg(4, 2, std::string(2, '\1')) + seg(6, 3, std::string(4, '\2')) + kData,
                    5},
        SegmentCase{"types 5 and 7 are skipped", seg(5, 1, "\x02") + seg(7, 2, "zz") + kData, 5}));

// A poll answered so that the tunnel ends, and the error every later call
// reports: what happened, not a bare "connection aborted".
struct EndCase {
  const char* shows;
  std::string response;  // to the first poll
  bool then_close;       // the connection ends after it
  int error;
};

class TunnelEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TunnelEnd, CallsOnAnEndedTunnelReportWhatEndedIt) {
  ScriptedPeer peer;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c) || !read_request(c)) return;
    c.send(GetParam().response);
    if (!GetParam().then_close) c.read_line();  // until the tunnel lets go
  });
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  EXPECT_EQ(t.ended_with(), GetParam().error);
  int read = 1, write = 1, interrupt = 0;
  errno = 0;
  EXPECT_EQ(httptrans_select(t.s, &read, &write, 0, &interrupt), -1);
  EXPECT_EQ(errno, GetParam().error);
  errno = 0;
  EXPECT_EQ(httptrans_send(t.s, "x", 1), -1);
  EXPECT_EQ(errno, GetParam().error);
  httptrans_term(t.s);
  t.s = nullptr;
  ASSERT_TRUE(peer.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, TunnelEnd,
    ::testing::Values(
        EndCase{"a refusal (bad gateway)", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false,
                ECONNREFUSED},
        EndCase{"the peer closing in mid-response", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
                true, ECONNRESET},
        EndCase{"a data segment of 32001 bytes", ok(seg(2, 1, std::string(32001, 'd'))), false, EMSGSIZE},
        EndCase{"a second open", ok(open_body() + kData), false, ENOMEM}));

TEST(HttpTunnel, SendOf70000BytesFillsThreeSegmentsInOrder) {
  ScriptedPeer peer;
  std::string received;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c)) return;
    while (received.size() < 70000) {
      auto r = read_request(c);
      if (!r) return;
      const auto* p = reinterpret_cast<const unsigned char*>(r->content.data());
      size_t at = 0;
      httptrans_segment g;
      while (size_t used = httptrans_segment_next(p + at, r->content.size() - at, &g)) {
        if (g.type == HTTPTRANS_SEG_DATA) {
          EXPECT_LE(g.length, 32000u);
          received.append(reinterpret_cast<const char*>(g.payload), g.length);
        }
        at += used;
      }
      c.send(ok(seg(HTTPTRANS_SEG_BURST, 1, std::string(2, '\0'))));
    }
  });
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  std::string data;
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(httptrans_send(t.s, data.data(), (int)data.size()), 70000);
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(received, data);
}

std::vector<uint32_t> data_lengths(const std::string& content) {
  std::vector<uint32_t> lengths;
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  size_t at = 0;
  httptrans_segment g;
  while (size_t used = httptrans_segment_next(p + at, content.size() - at, &g)) {
    if (g.type == HTTPTRANS_SEG_DATA) lengths.push_back(g.length);
    at += used;
  }
  return lengths;
}

// One request is outstanding at a time, so what a round trip moves is what
// was queued meanwhile: every buffer, each filled to the segment limit.
TEST(HttpTunnel, WhileARequestIsOutstandingEveryBufferFillsAndTheNextRequestCarriesThemAll) {
  constexpr int kChunk = 20000;  // smaller than a segment, as a TLS record is
  constexpr size_t kAll = 256 * 32000;
  ScriptedPeer peer;
  brevanto::test::Latch held, queued;
  std::vector<std::vector<uint32_t>> requests;  // data segment lengths of each
  std::string included, capacity;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c)) return;
    while (requests.size() < 2) {
      auto r = read_request(c);
      if (!r) return;
      auto lengths = data_lengths(r->content);
      if (!lengths.empty()) {
        if (requests.empty()) {
          held.open();
          queued.wait();
        } else {
          included = r->content.substr(32, 2);
          capacity = r->content.substr(42, 2);
        }
        requests.push_back(lengths);
      }
      c.send(ok(seg(HTTPTRANS_SEG_BURST, 1, std::string(2, '\0'))));
    }
  });
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  ASSERT_EQ(httptrans_set_session_mode(t.s, 1), 0);
  ASSERT_EQ(httptrans_send(t.s, "a", 1), 1);
  ASSERT_TRUE(held.wait());
  std::string chunk(kChunk, 'c');
  size_t accepted = 0;
  bool writable_past_half = false;
  for (int n; (n = httptrans_send(t.s, chunk.data(), kChunk)) > 0;) {
    accepted += static_cast<size_t>(n);
    if (accepted >= 200 * 32000 && accepted - n < 200 * 32000) {
      int read = 0, write = 1, interrupt = 0;
      writable_past_half = httptrans_select(t.s, &read, &write, 0, &interrupt) == 0 && write == 1;
    }
  }
  EXPECT_EQ(errno, EAGAIN);
  int read = 0, write = 1, interrupt = 0;
  EXPECT_EQ(httptrans_select(t.s, &read, &write, 0, &interrupt), 1) << "every buffer is full";
  queued.open();
  ASSERT_TRUE(peer.finish());
  EXPECT_TRUE(writable_past_half) << "writable while buffers are free, not only while half are";
  EXPECT_EQ(accepted, kAll) << "small writes share buffers up to the segment limit";
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].size(), 256u);
  EXPECT_EQ(std::count(requests[1].begin(), requests[1].end(), 32000u), 256);
  EXPECT_EQ(included, std::string("\x01\x00", 2));
  EXPECT_EQ(capacity, std::string("\x00\x01", 2));
}

// A forward proxy in front of the tunnel's server, one connection after
// another. squid holds the part of a request it has not passed on in a
// buffer of 512 KiB and, when a body fills it, ends the connection without
// an answer, having passed on what it read; tinyproxy passes any body on and
// ends each connection after its answer, whose keep-alive it strips. Behind
// it the server as ours: a data segment whose sequence number it has seen is
// dropped.
// When the proxy ends a request with a body over its buffer unanswered: a
// reset while the body still arrives, or an end of file once it took all of
// it (what the engine sees of squid); either way after passing on the part
// that fits the buffer.
enum class Cut { never, while_the_body_arrives, after_the_whole_body };
// Whether the proxy keeps a connection after its answer: for good, saying so;
// or ends it saying nothing, at once or only once the next request on it has
// begun to arrive (its close raced with that request, as tinyproxy's does
// when the tunnel sends at once), that request then lost.
enum class Close { never, after_each_answer, as_the_next_request_arrives };

struct ProxyCase {
  const char* name;
  const char* shows;
  Cut cut;
  Close close;
  int cut_offs;   // requests the proxy ends unanswered
  // The tunnel's burst afterwards: after a cut exactly this, else at least
  // this (a slow answer on a busy machine lowers 256 to 64).
  int burst_after;
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.shows; }

class TunnelProxy {
 public:
  TunnelProxy(const ProxyCase& behaviour, size_t expected)
      : behaviour_(behaviour), expected_(expected) {
    thread_ = std::thread([this] {
      serve();
      done_.open();
    });
  }
  ~TunnelProxy() {
    listener_.stop();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  bool finish() { return done_.wait(); }

  brevanto::test::Latch held, queued;  // the first data request waits for the test
  std::string received;
  int cut_offs = 0;
  int lost = 0;                  // requests that met the proxy's late close
  std::vector<size_t> segments;  // of each answered request with data
  std::vector<size_t> sizes;     // its header and content

 private:
  // The data segments that lie whole in content: how many.
  size_t pass_on(const std::string& content) {
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    size_t at = 0, count = 0;
    httptrans_segment g;
    while (size_t used = httptrans_segment_next(p + at, content.size() - at, &g)) {
      if (g.type == HTTPTRANS_SEG_DATA) {
        ++count;
        if (g.seq >= next_seq_) {
          received.append(reinterpret_cast<const char*>(g.payload), g.length);
          next_seq_ = g.seq + 1;
        }
      }
      at += used;
    }
    return count;
  }
  // false once the connection is gone.
  bool serve_request(PeerConnection& c) {
    auto r = read_head(c);
    if (!r) return false;
    if (r->method == "POST") {
      size_t length = static_cast<size_t>(r->content_length);
      if (behaviour_.cut != Cut::never && length > kBuffered) {
        auto part = c.read_bytes(kBuffered);
        if (part) pass_on(*part);
        if (behaviour_.cut == Cut::after_the_whole_body) c.read_bytes(length - kBuffered);
        ++cut_offs;
        c.close_now();
        return false;
      }
      auto body = c.read_bytes(length);
      if (!body) return false;
      r->content = *body;
    }
    auto answer = [&](const std::string& body) {
      return c.send(behaviour_.close == Close::never ? ok(body) : ok_stripped(body));
    };
    if (!opened_) {
      opened_ = true;
      return answer(open_body());
    }
    size_t count = pass_on(r->content);
    if (count > 0) {
      segments.push_back(count);
      sizes.push_back(r->head.size() + 1 + r->content.size());
      if (segments.size() == 1) {
        held.open();
        queued.wait();
      }
    }
    return answer(seg(HTTPTRANS_SEG_BURST, 1, std::string(2, '\0')));
  }
  // What arrives of a request on a connection about to end: a late close
  // reaches the tunnel while its body still goes out.
  void take_the_start_of_the_next(PeerConnection& c) {
    auto r = read_head(c);
    if (r && r->method == "POST")
      c.read_bytes(std::min(static_cast<size_t>(r->content_length), kBuffered));
    if (r) ++lost;
    c.close_now();
  }
  void serve() {
    while (received.size() < expected_) {
      int fd = listener_.accept_one();
      if (fd < 0) return;
      std::vector<SSL_CTX*> none;
      PeerConnection c(fd, none);
      while (received.size() < expected_ && serve_request(c)) {
        if (behaviour_.close == Close::as_the_next_request_arrives) take_the_start_of_the_next(c);
        if (behaviour_.close != Close::never) break;
      }
    }
  }

  static constexpr size_t kBuffered = 512 * 1024;
  const ProxyCase behaviour_;
  const size_t expected_;
  brevanto::test::Listener listener_{4};
  bool opened_ = false;
  uint32_t next_seq_ = 0;
  std::thread thread_;
  brevanto::test::Latch done_;
};

class ThroughAProxy : public ::testing::TestWithParam<ProxyCase> {};

// With every buffer queued behind a held request the next one carries them
// all (2 MB); a proxy that cuts it off makes every later request of the
// session one it keeps whole, and the bytes arrive whole, once and in order.
// A quarter of the buffers: enough to show the cut, and quick enough under
// ThreadSanitizer on a busy machine.
TEST_P(ThroughAProxy, RequestsStartLargeAndACutOffOneGoesAgainInPiecesTheProxyKeeps) {
  constexpr size_t kAll = 64 * 32000;
  // Made before the first request: the proxy may hold it only as long as the
  // tunnel waits for an answer (a few seconds).
  std::string data;
  for (size_t i = 0; i < kAll; ++i) data.push_back(static_cast<char>(i * 7 + i / 32000));
  TunnelProxy proxy(GetParam(), kAll + 1);
  Tunnel t(49221, "127.0.0.1", proxy.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  ASSERT_EQ(httptrans_set_session_mode(t.s, 1), 0);
  ASSERT_EQ(httptrans_send(t.s, "a", 1), 1);
  ASSERT_TRUE(proxy.held.wait());
  size_t accepted = 0;
  for (int n; accepted < kAll && (n = httptrans_send(t.s, data.data() + accepted,
                                                     static_cast<int>(kAll - accepted))) > 0;)
    accepted += static_cast<size_t>(n);
  EXPECT_EQ(accepted, kAll) << "every buffer takes a whole segment";
  proxy.queued.open();
  ASSERT_TRUE(proxy.finish());
  EXPECT_TRUE(proxy.received == "a" + data)
      << "every byte once and in order: " << proxy.received.size() << " of " << kAll + 1;
  EXPECT_EQ(proxy.cut_offs, GetParam().cut_offs);
  EXPECT_EQ(proxy.lost, 0) << "a request goes on a connection only after an answer that keeps it";
  ASSERT_GE(proxy.segments.size(), 2u);
  if (GetParam().cut_offs == 0) {
    EXPECT_GE(httptrans_get_max_burst(t.s), GetParam().burst_after) << "no cut was counted";
    EXPECT_EQ(proxy.segments[1], 64u) << "the queued buffers go in one request";
  } else {
    EXPECT_EQ(httptrans_get_max_burst(t.s), GetParam().burst_after);
    for (size_t i = 1; i < proxy.sizes.size(); ++i)
      EXPECT_LT(proxy.sizes[i], 512u * 1024) << "request " << i << " after the cut";
    EXPECT_EQ(*std::max_element(proxy.segments.begin(), proxy.segments.end()), 15u)
        << "what fits below 512 KiB goes in one request";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ThroughAProxy,
    ::testing::Values(
        ProxyCase{"reset_mid_body", "cutting off a body that fills its buffer while it arrives",
                  Cut::while_the_body_arrives, Close::never, 1, 15},
        ProxyCase{"closed_after_body", "ending unanswered a request whose body filled its buffer",
                  Cut::after_the_whole_body, Close::never, 1, 15},
        ProxyCase{"large_bodies", "passing large bodies on", Cut::never, Close::never, 0, 64},
        ProxyCase{"one_request_a_connection", "ending each connection after its answer",
                  Cut::never, Close::after_each_answer, 0, 64},
        ProxyCase{"late_close_after_each_answer",
                  "ending each connection after its answer only as the next request arrives",
                  Cut::never, Close::as_the_next_request_arrives, 0, 64}),
    [](const auto& info) { return std::string(info.param.name); });

// Through a real tinyproxy, which ends each connection after its answer
// without a word of it and strips the server's keep-alive: with the tunnel
// sending as fast as it can, the next request is often ready before the
// proxy's close arrives. Its requests stay as large as what is queued, and
// every byte arrives once.
TEST(HttpTunnelThroughTinyproxy, RequestsStayLargeWhileTheProxyEndsEachConnection) {
  constexpr size_t kAll = 16 << 20;
  TunnelProxy server(ProxyCase{"server", "the server", Cut::never, Close::never, 0, 256}, kAll);
  server.queued.open();
  brevanto::test::TinyProxy proxy;
  Tunnel t(server.port(), "127.0.0.1", proxy.port(), "127.0.0.1");
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0) << proxy.log();
  std::string data(kAll, '\0');
  for (size_t i = 0; i < kAll; ++i) data[i] = static_cast<char>(i * 13 + i / 32000);
  size_t accepted = 0;
  for (int n; accepted < kAll && (n = httptrans_send(t.s, data.data() + accepted,
                                                     static_cast<int>(kAll - accepted))) > 0;)
    accepted += static_cast<size_t>(n);
  const int error = errno;
  ASSERT_EQ(accepted, kAll) << "the tunnel failed (" << strerror(error) << "): " << proxy.log();
  ASSERT_TRUE(server.finish());
  EXPECT_TRUE(server.received == data)
      << "every byte once and in order: " << server.received.size() << " of " << kAll;
  // A slow answer on a busy machine may lower it to 64, never to what a
  // proxy's buffer holds.
  EXPECT_GT(httptrans_get_max_burst(t.s), 15) << "no close after an answer counts as a cut";
  ASSERT_FALSE(server.sizes.empty());
  EXPECT_GE(*std::max_element(server.sizes.begin(), server.sizes.end()), 512u * 1024)
      << "requests as large as what is queued";
}

// Linux sizes a TCP socket's buffers with the connection unless a size is
// set, and a set size stays: 64 KiB would cap the tunnel's window at 128 KiB,
// a few MB/s across a 20 ms link.
TEST(HttpTunnel, TheSocketKeepsTheSendBufferTheSystemGivesAConnection) {
  ScriptedPeer peer;
  answer_every_request(peer);
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  sockaddr_storage local{};
  ASSERT_EQ(httptrans_cntrl(t.s, HTTPTRANS_CNTRL_LOCAL_ADDRESS, &local), 0);
  int tunnel_buffer = -1;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0 ||
        name.ss_family != AF_INET ||
        reinterpret_cast<sockaddr_in&>(name).sin_port != reinterpret_cast<sockaddr_in&>(local).sin_port)
      continue;
    length = sizeof tunnel_buffer;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tunnel_buffer, &length);
  }
  closedir(fds);
  // A plain connection over loopback, left alone.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_length = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_length), 0);
  ASSERT_EQ(connect(plain, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  int plain_buffer = 0;
  socklen_t length = sizeof plain_buffer;
  getsockopt(plain, SOL_SOCKET, SO_SNDBUF, &plain_buffer, &length);
  close(plain);
  close(listener);
  EXPECT_GE(tunnel_buffer, plain_buffer);
  httptrans_term(t.s);
  t.s = nullptr;
  ASSERT_TRUE(peer.finish());
}

TEST(HttpTunnel, SilentServerEndsTheTunnelAfterTheResponseWait) {
  ScriptedPeer peer;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c) || !read_request(c)) return;
    c.read_line();  // says nothing until the tunnel lets go
  });
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  EXPECT_EQ(t.ended_with(), ETIMEDOUT);
  httptrans_term(t.s);
  t.s = nullptr;
  ASSERT_TRUE(peer.finish());
}

// Trace lines of a tunnel, kept for a test to look at.
struct TraceLines {
  std::mutex mutex;
  std::string text;
  static int add(void* data, const char* format, ...) {
    auto* self = static_cast<TraceLines*>(data);
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->text += line;
    return 0;
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex);
    return text.find(part) != std::string::npos;
  }
};

// The tunnel's end tells the server at once: the last request carries the
// data still queued and then a close segment, so that the server frees the
// tunnel then and not when it idles out. Directly, httptrans_term is done
// once that request is sent (the server reads it whatever this side does);
// through a proxy, which may drop a request whose client went, once it is
// answered, a short while at most.
TEST(HttpTunnel, TermSendsTheQueuedDataThenACloseAsTheLastRequest) {
  const std::string last_words = "the last bytes of the channel";
  struct Case {
    const char* shows;
    bool proxy;
    bool answered;
    const char* traced;  // how the wait for the close ended
  } const cases[] = {
      {"directly", false, false, "The tunnel close has been sent"},
      {"through a proxy that answers", true, true, "The tunnel close has been answered"},
      {"through a proxy that does not answer", true, false, "The tunnel close was not answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    ScriptedPeer peer;
    brevanto::test::Latch queued;
    std::string data;        // every data segment's bytes, in order
    int closes = 0;          // close segments
    bool close_last = true;  // each the last segment of its request
    int after_close = 0;     // requests after the one with the close
    peer.start([&](PeerConnection& conn) {
      if (!accept_connect(conn)) return;
      bool first = true;
      while (auto r = read_request(conn)) {
        // The first request (a poll) is held until data is queued behind it.
        if (first && !queued.wait()) return;
        first = false;
        if (closes > 0) ++after_close;
        const auto* p = reinterpret_cast<const unsigned char*>(r->content.data());
        size_t at = 0;
        httptrans_segment g;
        bool closing = false;
        while (size_t used = httptrans_segment_next(p + at, r->content.size() - at, &g)) {
          if (closing) close_last = false;
          if (g.type == HTTPTRANS_SEG_DATA) data.append(reinterpret_cast<const char*>(g.payload), g.length);
          if (g.type == HTTPTRANS_SEG_CLOSE) closing = true;
          at += used;
        }
        if (closing) ++closes;
        if (closing && !c.answered) continue;  // silent until the tunnel lets go
        conn.send(ok(seg(HTTPTRANS_SEG_BURST, 9, std::string(2, '\0')) +
                     (closing ? seg(HTTPTRANS_SEG_CLOSE, 10, "") : "")));
      }
    });
    thread_attach_current();
    TraceLines trace;
    httptrans_session* s =
        c.proxy ? httptrans_init("server.example", 49221, "127.0.0.1", peer.port(), TraceLines::add, &trace)
                : httptrans_init("127.0.0.1", peer.port(), nullptr, 0, TraceLines::add, &trace);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(httptrans_connect(s, 5000), 0);
    ASSERT_TRUE(brevanto::test::wait_until([&] { return trace.has("Preparing a tunnel poll request"); }));
    ASSERT_EQ(httptrans_send(s, last_words.data(), (int)last_words.size()), (int)last_words.size());
    queued.open();
    httptrans_term(s);
    ASSERT_TRUE(peer.finish());
    EXPECT_EQ(data, last_words) << "the data still queued goes first";
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(close_last) << "nothing follows the close in its request";
    EXPECT_EQ(after_close, 0) << "no request follows the close";
    EXPECT_TRUE(trace.has(c.traced)) << trace.text;
  }
}

TEST(HttpTunnel, SlowResponseLowersTheBurstTo64) {
  ScriptedPeer peer;
  brevanto::test::Latch answered;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c) || !read_request(c)) return;
    // Past two poll ticks, within the response wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    c.send(ok(kData));
    answered.open();
    while (read_request(c)) c.send(ok(seg(HTTPTRANS_SEG_BURST, 9, std::string(2, '\0'))));
  });
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  EXPECT_EQ(httptrans_get_max_burst(t.s), 256);
  ASSERT_TRUE(answered.wait());
  int read = 1, write = 0, interrupt = 0;
  ASSERT_EQ(httptrans_select(t.s, &read, &write, 20000, &interrupt), 0);
  EXPECT_EQ(httptrans_get_max_burst(t.s), 64);
  httptrans_term(t.s);
  t.s = nullptr;
  ASSERT_TRUE(peer.finish());
}

TEST(HttpTunnel, CallsOutsideTheirRangeAreRefused) {
  ScriptedPeer peer;
  answer_every_request(peer);
  Tunnel t(peer.port());
  ASSERT_EQ(httptrans_connect(t.s, 5000), 0);
  EXPECT_EQ(httptrans_connect(t.s, 5000), -1) << "a second open";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(httptrans_set_session_mode(t.s, 2), -1);
  ASSERT_EQ(httptrans_set_session_mode(t.s, 1), 0);
  char byte;
  EXPECT_EQ(httptrans_recv(t.s, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  int read = 1, write = 0, interrupt = 0;
  EXPECT_EQ(httptrans_select(t.s, &read, &write, 0, &interrupt), 1) << "nothing to read";
  EXPECT_EQ(read, 0);
  EXPECT_EQ(httptrans_select_interrupt(t.s, nullptr), -1);
  EXPECT_EQ(httptrans_select_interrupt(t.s, &interrupt), 0) << "nobody waits";
  read = 1;
  EXPECT_EQ(httptrans_select(t.s, &read, &write, -1, &interrupt), 1) << "interrupted";
  EXPECT_EQ(interrupt, 0) << "cleared";
  EXPECT_EQ(httptrans_cntrl(t.s, 2, &byte), -1);
  httptrans_term(t.s);
  t.s = nullptr;
  ASSERT_TRUE(peer.finish());
}

// The channel above learns of a failed tunnel only through its callbacks, as
// it does from a TCP socket in error: a loop that ended silently left a data
// channel waiting for ever.
TEST(HttpTunnelBinding, FailedTunnelWakesTheReaderWhoseReadFails) {
  ScriptedPeer peer;
  peer.start([&](PeerConnection& c) {
    if (!accept_connect(c) || !read_request(c)) return;
    c.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  thread_attach_current();
  brevanto::test::SinksRecorder recorder;
  const transport_ops* ops = http_get_ops();
  void* h = ops->create("127.0.0.1", peer.port(), nullptr, 0, nullptr, nullptr, recorder.sinks());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ops->connect(h, nullptr, 5000), 1);
  struct Reader {
    BIO* bio;
    std::atomic<int> calls{0};
    std::atomic<int> result{1};
    std::atomic<bool> retry{false};
  } reader{ops->get_bio(h)};
  ASSERT_NE(reader.bio, nullptr);
  ASSERT_EQ(ops->register_incoming_callback(h, [](void* arg) {
    auto* r = static_cast<Reader*>(arg);
    char byte;
    r->result = BIO_read(r->bio, &byte, 1);
    r->retry = BIO_should_retry(r->bio) != 0;
    r->calls++;
  }, &reader), 1);
  brevanto::test::Latch ended;
  std::thread waiter([&] {
    ops->wait_for_events(h);
    ended.open();
  });
  bool loop_ended = ended.wait();
  if (!loop_ended) ops->abort_events_wait(h);
  waiter.join();
  EXPECT_TRUE(loop_ended);
  EXPECT_GE(reader.calls.load(), 1) << "the reader was never woken";
  EXPECT_LE(reader.result.load(), 0);
  EXPECT_FALSE(reader.retry.load()) << "a failed tunnel is no reason to read again later";
  EXPECT_TRUE(recorder.raised(41403));
  BIO_free(reader.bio);
  ops->destroy(h);
  ASSERT_TRUE(peer.finish());
}

}  // namespace
