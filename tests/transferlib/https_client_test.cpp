/*
 * Drives the HTTPS helper against scripted local servers and a real proxy, so that TLS, HTTP
 * framing, timeouts and cancellation are tested over actual sockets. A test queues the peer's
 * behaviour as an HttpScript, sends a request through the helper, then compares the response or
 * the failure text with what the server recorded. failure_of turns a thrown error into its text,
 * and an empty text means that the call succeeded. The script has to be in place before the
 * request goes out, because the server answers from it while the helper blocks. The proxy tests
 * build on the same fixture and add a tunnel in front of the server.
 */
#include "transferlib/https_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "tests/support/failure_of.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/trusted_ca.h"
#include "transferlib/cpp_http_helper.h"

namespace Brevanto::Dvt {
namespace {

using brevanto::test::failure_of;
using brevanto::test::HttpScript;
using brevanto::test::RefusingPort;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TestCa;
using brevanto::test::TestCredential;
using brevanto::test::TinyProxy;
using brevanto::test::trusted_ca;

// Shared setup: a TLS server with a certificate for "localhost", and a helper with its default
// limits. Tests that need another certificate or shorter limits build their own server or helper
// next to these.
class HttpsClient : public testing::Test {
 protected:
  // The server is known as "localhost"; its root is in the trust store the
  // way a root from the configuration is.
  TestCredential credential_ = trusted_ca().leaf("stats", {"localhost"});
  // The server is given the address of credential_, so credential_ must stay declared above it:
  // members are built in declaration order and destroyed in reverse.
  ScriptedHttpServer server_{&credential_};
  CppHttpHelper helper_;

  // The URL names "localhost" rather than the numeric address, because the certificate was issued
  // for that name and the helper checks the two against each other.
  HttpRequest request(const std::string& path = "/v1/stats") const {
    return HttpRequest(server_.url(path, "localhost"));
  }
};

TEST_F(HttpsClient, PostsTheRequestTextAndReturnsTheWholeResponse) {
  // The header value has two leading blanks, a trailing one and mixed case, so the exact match
  // below proves both the trimming and the lower-casing of values.
  server_.add(HttpScript().read_request().send(
      brevanto::test::http_response(201, "{\"ok\":true}", {"Content-Type:  Application/JSON "})));
  HttpRequest post = request("/v1/stats?run=7");
  post.headers = {{"content-type", "application/json"}};
  post.body = "{\"bytes\":5}";

  HttpResponse response = helper_.post(post);

  EXPECT_EQ(response.status, 201);
  // The message is whatever follows the status code, with its leading space kept.
  EXPECT_EQ(response.message, " Status");
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_EQ(response.headers["content-type"], "application/json");
  // An assertion rather than an expectation, since the next line indexes the first request and
  // there must be one.
  ASSERT_TRUE(server_.wait_for_requests(1));
  const auto captured = server_.requests()[0];
  EXPECT_EQ(captured.request_line, "POST /v1/stats?run=7 HTTP/1.1");
  EXPECT_EQ(captured.headers.at("host"), "localhost");
  EXPECT_EQ(captured.body, "{\"bytes\":5}");
  // The server name goes out, so a server with several names picks this one.
  EXPECT_EQ(server_.server_names(), std::vector<std::string>{"localhost"});
}

// One scripted response and its outcome. A row sets either body or failure and leaves the other
// null. An empty body string still means success, as in the 204 row, so the pointer has to be
// tested and not the text.
struct FramingCase {
  const char* shows;
  std::string response;
  bool cut;              // the stream ends without close_notify
  const char* body;      // expected body, or nullptr when it must fail
  const char* failure;   // part of the failure's text
};

// clang-format off
const FramingCase kFraming[] = {
    {"a Content-Length body ends at its length, whatever follows",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", nullptr},
    {"a body shorter than its Content-Length is an error",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, nullptr,
     "Response ended before its Content-Length"},
    {"a body delimited by the close is whole after close_notify",
     "HTTP/1.0 200 OK\nServer: old\n\nuntil the end", false, "until the end", nullptr},
    {"a body delimited by the close is cut when close_notify is missing",
     "HTTP/1.1 200 OK\r\n\r\nuntil the", true, nullptr, "read: stream truncated"},
    {"chunks are joined",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n",
     false, "Wikipedia", nullptr},
    {"chunk sizes may have leading zeros",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000004\r\nWiki\r\n0\r\n\r\n", false, "Wiki", nullptr},
    {"a chunk size beyond what a response may hold is refused",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000\r\n", false, nullptr, "Invalid chunk size line"},
    {"a chunked body complete before a cut is whole",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", true, "Wiki", nullptr},
    {"a chunk cut short by the peer is an error",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nWiki", true, nullptr, "read: stream truncated"},
    {"a chunked body without its last chunk is an error even after close_notify",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", false, nullptr,
     "Response ended before its last chunk"},
    {"a chunk must be followed by an empty line",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikixx\r\n0\r\n\r\n", false, nullptr,
     "Http Response length error."},
    {"a chunk size must be hexadecimal",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, nullptr, "Invalid chunk size line"},
    {"an error status is a response like any other",
     "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, "gone", nullptr},
    {"a 204 has no body, so nothing after the head is waited for",
     "HTTP/1.1 204 No Content\r\n\r\n", true, "", nullptr},
    {"only HTTP/1 responses are taken",
     "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", false, nullptr,
     "Https start connect error: Invalid response Http Version: HTTP/2"},
    {"a status line from another protocol is refused",
     "ICY 200 OK\r\n\r\n", false, nullptr, "Invalid response Http Version: ICY"},
    {"a status code must be three digits",
     "HTTP/1.1 2000 OK\r\n\r\n", false, nullptr, "Invalid response status: 2000"},
    {"a Content-Length must be a decimal number",
     "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, nullptr, "Invalid response Content-Length: -1"},
    {"a head that never ends is an error, not an empty response",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, nullptr, "read: End of file"},
};
// clang-format on

class ResponseFraming : public HttpsClient, public testing::WithParamInterface<FramingCase> {};

// Plays one row of the table: the server reads the request, sends the bytes exactly as written and
// then ends the stream in one of two ways. The ending matters for a body delimited by the close,
// where close_notify is the only sign that the body is whole; a body with a length or a last chunk
// is complete without it.
TEST_P(ResponseFraming, TakesOnlyResponsesThatEndWhereTheirFramingSays) {
  const FramingCase& c = GetParam();
  HttpScript script;
  script.read_request().send(c.response);
  if (c.cut) {
    script.cut();
  } else {
    script.close();
  }
  server_.add(script);
  // Declared outside the lambda so that the body can be checked after failure_of has returned.
  HttpResponse response;
  const std::string failure = failure_of([&] { response = helper_.get(request()); });
  if (c.body) {
    EXPECT_EQ(failure, "");
    EXPECT_EQ(response.body, c.body);
  } else {
    // Searches for a part of the text, because some failures arrive with a prefix such as "Https
    // start connect error: " in front of the reason.
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

// Makes a separate test of each row, so one failing case does not hide the others.
INSTANTIATE_TEST_SUITE_P(Cases, ResponseFraming, testing::ValuesIn(kFraming));

// Traces the parsing of a head line by line. "a: 1" and "A: 2" share the key "a", so 2 replaces 1;
// the line without a colon is dropped; " X-Odd :" becomes "x-odd" with an empty value. Comparing
// the whole map also shows that nothing else was added.
TEST_F(HttpsClient, HeadersAreLowerCasedTrimmedAndTheLastOfANameWins) {
  server_.add(HttpScript().read_request().send(
      "HTTP/1.1 404 Not Found\r\na: 1\r\nA: 2\r\nno colon here\r\n X-Odd :\r\nContent-Length: 0\r\n\r\n"));
  HttpResponse response = helper_.get(request());
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.message, " Not Found");
  EXPECT_EQ(response.headers, (std::map<std::string, std::string>{
                                  {"a", "2"}, {"content-length", "0"}, {"x-odd", ""}}));
}

// Every case must fail in the handshake, before the request is written. The four certificates
// differ in what is wrong: the name, the validity period, the issuer, or the lack of one.
TEST_F(HttpsClient, RefusesServersItCannotAuthenticate) {
  brevanto::test::TempDir folder;
  TestCa unknown(folder.path(), brevanto::test::KeyKind::ec_p256);
  struct {
    const char* shows;
    TestCredential credential;
  } cases[] = {
      {"a certificate for another host", trusted_ca().leaf("other", {"other.test"})},
      {"an expired certificate", trusted_ca().expired("expired", {"localhost"})},
      {"a certificate from a CA the trust store does not hold", unknown.leaf("stranger", {"localhost"})},
      {"a self-signed certificate", trusted_ca().self_signed("self", {"localhost"})},
  };
  // A server takes its certificate when it is built, so each case gets a server of its own.
  for (const auto& c : cases) {
    ScriptedHttpServer server(&c.credential);
    // The server is ready to answer normally. A client that skipped the check would get this body,
    // and the empty failure text would then fail the test.
    server.set_default(HttpScript().read_request().send(brevanto::test::http_response(200, "secret")));
    const std::string failure =
        failure_of([&] { helper_.get(HttpRequest(server.url("/", "localhost"))); });
    // rfind with position 0 can match at the start alone, which makes this a "starts with" test.
    EXPECT_EQ(failure.rfind("Https start connect error: handshake", 0), 0u) << c.shows << ": " << failure;
    EXPECT_TRUE(server.requests().empty()) << c.shows;
  }
}

// Covers two failures that come before TLS: a port where nobody listens, and a URL with the wrong
// scheme.
TEST_F(HttpsClient, ConnectFailuresAreSystemErrorsAndPlainHttpIsRefusedBeforeConnecting) {
  RefusingPort refusing;
  const std::string refused = failure_of(
      [&] { helper_.get(HttpRequest("https://127.0.0.1:" + std::to_string(refusing.port()) + "/")); });
  // The text starts directly with "connect: ", without the "Https start connect error" prefix that
  // handshake failures carry.
  EXPECT_EQ(refused.rfind("connect: ", 0), 0u) << refused;

  ScriptedHttpServer plain;
  EXPECT_EQ(failure_of([&] { helper_.get(HttpRequest(plain.url("/"))); }), "Unsupported protocol: http");
  // No connection was made, which proves that the scheme is checked before a socket is opened.
  EXPECT_EQ(plain.connections(), 0);
}

// Uses a one-second I/O limit and lets the peer fall silent in two places. Both failures must say
// "timed out" and name the step that was waiting, handshake or read.
TEST_F(HttpsClient, APeerThatStopsAnsweringTimesOut) {
  // Long enough for the handshake with the scripted server on a loaded machine.
  CppHttpHelper quick({.connect = std::chrono::seconds(20), .io = std::chrono::seconds(1)});
  // A TCP peer that never speaks TLS: the handshake waits in vain.
  ScriptedHttpServer silent;
  silent.set_default(HttpScript().hold());
  const std::string handshake =
      failure_of([&] { quick.get(HttpRequest("https://127.0.0.1:" + std::to_string(silent.port()) + "/")); });
  EXPECT_NE(handshake.find("handshake: "), std::string::npos) << handshake;
  EXPECT_NE(handshake.find("timed out"), std::string::npos) << handshake;

  // This peer completes the handshake and takes the request but sends no answer, so the limit now
  // expires while the response is being read.
  server_.add(HttpScript().read_request().hold());
  const std::string read = failure_of([&] { quick.get(request()); });
  EXPECT_NE(read.find("read: "), std::string::npos) << read;
  EXPECT_NE(read.find("timed out"), std::string::npos) << read;
}

// Cancels through the stop token carried by the request, first while the helper waits for an
// answer and then before the call begins.
TEST_F(HttpsClient, AnotherThreadCancelsAWaitingRequest) {
  server_.add(HttpScript().read_request().hold());
  std::stop_source stop;
  HttpRequest waiting = request();
  waiting.cancel = stop.get_token();
  std::thread canceller([&] {
    // Waiting for the server to receive the request makes sure that the stop arrives while the
    // helper is blocked on the response, not earlier. If no request comes, no stop is asked for
    // and the helper's own limit ends the call.
    if (server_.wait_for_requests(1)) stop.request_stop();
  });
  const std::string failure = failure_of([&] { helper_.get(waiting); });
  // Joined before anything else, because destroying a thread that is still joinable ends the
  // process.
  canceller.join();
  EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;

  // Already cancelled: nothing is even looked up.
  const int before = server_.connections();
  // A stop request cannot be taken back, so sending the same request again starts out cancelled.
  // The unchanged connection count shows that the server was not contacted.
  EXPECT_NE(failure_of([&] { helper_.get(waiting); }).find("Operation canceled"), std::string::npos);
  EXPECT_EQ(server_.connections(), before);
}

// Adds requests that go through a proxy to the server of the base fixture.
class ThroughProxy : public HttpsClient {
 protected:
  HttpRequest proxied(const TinyProxy& proxy) const {
    HttpRequest r = request("/v1/stats");
    r.proxy = Url(proxy.url());
    return r;
  }
};

TEST_F(ThroughProxy, TunnelsToTheServerAndChecksItsCertificateThroughTheTunnel) {
  // The proxy permits tunnels to the port of server_ and to no other, so a successful answer has
  // to come from that server.
  TinyProxy proxy({.connect_ports = {server_.port()}, .basic_auth = ""});
  server_.add(HttpScript().read_request().send(brevanto::test::http_response(200, "tunnelled")));
  HttpResponse response = helper_.post(proxied(proxy));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "tunnelled");
  ASSERT_TRUE(server_.wait_for_requests(1));
  // Inside the tunnel the request line holds the path alone, as it would on a direct connection,
  // and not the absolute URL that a plain HTTP proxy expects.
  EXPECT_EQ(server_.requests()[0].request_line, "POST /v1/stats HTTP/1.1");
  EXPECT_EQ(server_.server_names(), std::vector<std::string>{"localhost"});

  // The second half uses a server whose certificate is for other.test while the URL says
  // "localhost". The tunnel opens, yet the handshake must fail just as it does without a proxy.
  TestCredential other = trusted_ca().leaf("elsewhere", {"other.test"});
  ScriptedHttpServer wrongHost(&other);
  TinyProxy proxyToWrongHost({.connect_ports = {wrongHost.port()}, .basic_auth = ""});
  HttpRequest toWrongHost(wrongHost.url("/", "localhost"));
  toWrongHost.proxy = Url(proxyToWrongHost.url());
  const std::string failure = failure_of([&] { helper_.get(toWrongHost); });
  EXPECT_EQ(failure.rfind("Https start connect error: handshake", 0), 0u) << failure;
}

// Separates a proxy that answers and refuses the tunnel from one that cannot be reached at all,
// since the two give different failure texts.
TEST_F(ThroughProxy, AProxyThatRefusesTheTunnelFailsTheRequest) {
  RefusingPort refusing;
  struct {
    const char* shows;
    brevanto::test::TinyProxyOptions options;
  } cases[] = {
      {"authentication required (407)", {.connect_ports = {server_.port()}, .basic_auth = "user secret"}},
      {"the port is not allowed", {.connect_ports = {refusing.port()}, .basic_auth = ""}},
  };
  for (const auto& c : cases) {
    TinyProxy proxy(c.options);
    EXPECT_EQ(failure_of([&] { helper_.get(proxied(proxy)); }), "Response from proxy error") << c.shows;
  }
  // Neither refusal may lead to a direct connection to the server as a fallback.
  EXPECT_EQ(server_.connections(), 0);

  HttpRequest unreachable = request();
  unreachable.proxy = Url("http://127.0.0.1:" + std::to_string(refusing.port()));
  const std::string failure = failure_of([&] { helper_.get(unreachable); });
  EXPECT_EQ(failure.rfind("Failed to establish connection to proxy: connect: ", 0), 0u) << failure;
}

}  // namespace
}  // namespace Brevanto::Dvt
