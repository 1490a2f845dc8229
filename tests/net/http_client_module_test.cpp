/*
 * Drives the module's HttpClient against scripted servers on localhost and checks both ends: the
 * request the server received, and the response and log lines on the caller's side. Tests describe
 * a call in a RestCallInfo, pass it to one of the send methods, then look at server_.requests()
 * and capture_. A call that cannot be completed does not throw but yields a response with status
 * -1 and a message as its body. The proxy settings a test makes take effect through detect(),
 * which has to come before the calls.
 */
#include "net/httpclient/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "net/proxy/proxy_service.h"
#include "tests/net/method_fixture.h"
#include "tests/net/proxy_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::RefusingPort;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TempHome;
using brevanto::test::TestCredential;
using brevanto::test::TinyProxy;
using brevanto::test::trusted_ca;

// Inflates a whole gzip stream. The checks are non-fatal, so damaged or cut-off input marks the
// test as failed and the caller still gets whatever was inflated up to then.
std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a body in the
  // plain zlib format is rejected.
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[4096];
  int result = Z_OK;
  // Z_OK means there may be more to inflate. Cut-off input gives Z_BUF_ERROR once no progress is
  // possible, so the loop ends there too and the check below reports it.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END) << "a complete gzip stream";
  inflateEnd(&stream);
  return out;
}

// A process as the module meets it: the configuration, the proxy service
// (reading the proxy settings the test sets) and the module itself, whose
// client has one worker per hardware thread and pools of 10.
class HttpClientModule : public ::testing::Test {
 protected:
  HttpClientModule() {
    proxies_ = net_test::register_proxy_service(home_);
    ioc::Container::add<IHttpClientAdapter>(client_);
  }
  // Stops the client before cleaning it up, so that running calls are cancelled. No member has
  // been destroyed yet, so the server and the log capture outlive those calls. Some tests have
  // already called stop(), which must therefore bear a second call.
  ~HttpClientModule() override {
    client_->stop();
    client_->cleanup();
    ioc::Container::clear();
  }

  // Asks the service to look at the settings the test has set.
  void detect() { proxies_->initialize(); }

  // The call type appears in the log as READ CONFIGURATION, which the log checks match. A null
  // headAndBody asks for neither headers nor a body. Under the quick policy a call that keeps
  // getting 500 is sent three times in all.
  static RestCallInfo call(const std::string& url, Json::Value headAndBody = Json::Value()) {
    RestCallInfo info;
    info.url = url;
    info.headAndBody = std::move(headAndBody);
    info.callType = RestCallType::readConfiguration;
    info.customRetryPolicy = net_test::quick_policy();
    return info;
  }

  // Must stay above server_, which is built with a pointer to it. The certificate is for
  // localhost, which is why URLs of this server are requested with that host name.
  TestCredential credential_ = trusted_ca().leaf("portal", {"localhost"});
  ScriptedHttpServer server_{&credential_};
  TempHome home_;
  net_test::ProxySettings settings_;
  LogCapture capture_;
  ScopedLoggerLevel level_{"HttpClient", logger::TRACE};
  std::shared_ptr<ProxyService> proxies_;
  std::shared_ptr<HttpClient> client_ =
      std::make_shared<HttpClient>(rest::http_client_pools(1, 10), std::make_shared<HttpRequestTracker>());
};

TEST_F(HttpClientModule, PostAndPutCarryTheJsonBodyPlainOrGzipped) {
  server_.set_default(answering(1, http_response(201, "")));
  Json::Value object;
  object["n"] = 1;
  struct Case {
    const char* what;
    bool put;
    Json::Value headAndBody;
    bool compress;
    const char* body;  // after decompression
    bool encoded;
  };
  Json::Value withBody;
  withBody["body"] = object;
  Json::Value nullBody;
  nullBody["body"] = Json::Value();
  const Case cases[] = {
      {"no body member: no body, no content-length", false, Json::Value(), false, "", false},
      {"a null body: the same", false, nullBody, false, "", false},
      {"compact JSON and a line feed, counted", false, withBody, false, "{\"n\":1}\n", false},
      {"PUT sends it the same way", true, withBody, false, "{\"n\":1}\n", false},
      {"gzip: content-length counts the compressed bytes", false, withBody, true, "{\"n\":1}\n", true},
  };
  for (const Case& c : cases) {
    RestCallInfo info = call(server_.url("/manifest", "localhost"), c.headAndBody);
    info.compressBody = c.compress;
    auto response = c.put ? client_->sendPutMsg(info) : client_->sendPostMsg(info);
    EXPECT_EQ(response->getStatusCode(), 201) << c.what << ": " << response->getBody();
    // The sends are synchronous, so the last recorded request is the one this row made.
    auto request = server_.requests().back();
    EXPECT_EQ(request.request_line, std::string(c.put ? "PUT" : "POST") + " /manifest HTTP/1.1") << c.what;
    const std::string received = c.encoded ? gunzip(request.body) : request.body;
    EXPECT_EQ(received, c.body) << c.what;
    if (*c.body) {
      // The request is a copy, so operator[] may insert: a header that was not sent reads as an
      // empty string and fails the comparison. For gzip the size is that of the compressed bytes.
      EXPECT_EQ(request.headers["content-length"], std::to_string(request.body.size())) << c.what;
    } else {
      EXPECT_EQ(request.headers.count("content-length"), 0u) << c.what;
    }
    EXPECT_EQ(request.headers.count("content-encoding"), c.encoded ? 1u : 0u) << c.what;
    if (c.encoded) {
      EXPECT_EQ(request.headers["content-encoding"], "gzip");
    }
  }
  // The text is {"n":1} plus a line feed, 7 + 1 = 8 bytes, and one row alone asks for compression.
  EXPECT_EQ(capture_.count(logger::INFO, "Compressed manifest. Original length: 8, Compressed length: "), 1u);
}

TEST_F(HttpClientModule, OnlyTheKnownHeadMembersBecomeHeaders) {
  server_.set_default(answering(1, http_response(200, "")));
  // Authorization and User-Agent must arrive as given, Accept must stay at the client's own
  // application/json, and Content-Encoding and X-Other must be dropped.
  Json::Value headAndBody;
  headAndBody["head"]["Authorization"] = "Bearer abc";
  headAndBody["head"]["User-Agent"] = "Brevanto Desktop App/";
  headAndBody["head"]["Accept"] = "text/html";
  headAndBody["head"]["Content-Encoding"] = "br";
  headAndBody["head"]["X-Other"] = "1";
  headAndBody["body"]["ignored"] = true;

  client_->sendGetMsg(call(server_.url("/with-head", "localhost"), headAndBody));
  client_->sendDeleteMsg(call(server_.url("/without-head", "localhost")));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole map is compared, so an additional header fails the test just as an absent one does.
  const std::map<std::string, std::string> expected = {
      {"accept", "application/json"}, {"authorization", "Bearer abc"}, {"cache-control", "no-cache"},
      {"connection", "Close"}, {"content-type", "application/json"}, {"host", requests[0].headers["host"]},
      {"user-agent", "Brevanto Desktop App/"}};
  EXPECT_EQ(requests[0].headers, expected);
  EXPECT_EQ(requests[0].body, "") << "a GET sends no body";
  EXPECT_EQ(requests[1].headers.count("content-type"), 0u) << "without \"head\" no header is set";
  EXPECT_EQ(requests[1].request_line, "DELETE /without-head HTTP/1.1");
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.find("Bearer abc"), std::string::npos) << line;
}

TEST_F(HttpClientModule, AnswersAndNetworkFailuresBecomeRestResponses) {
  // Scripts are used up in the order they are added, one per call: /a gets 200, /b 404, /c 204 and
  // /d 401. If the 404 were retried, it would take the 204 and the later checks would fail.
  server_.add(answering(1, http_response(200, R"({"ok":true})", {"X-Trace: t1"})));
  server_.add(answering(1, http_response(404, "no such thing")));
  server_.add(answering(1, http_response(204, "")));
  // A refusal that echoes the credentials it was sent.
  server_.add(answering(1, http_response(401, R"({"error":"bad","token":"t-echoed-s3cr3t"})")));
  RefusingPort refusing;

  auto ok = client_->sendGetMsg(call(server_.url("/a?access_token=s3cr3t", "localhost")));
  EXPECT_EQ(ok->getStatusCode(), 200);
  EXPECT_EQ(ok->getBody(), R"({"ok":true})");
  EXPECT_EQ(ok->getHeaders().at("x-trace"), "t1");
  EXPECT_EQ(client_->sendGetMsg(call(server_.url("/b", "localhost")))->getStatusCode(), 404);
  EXPECT_EQ(client_->sendGetMsg(call(server_.url("/c", "localhost")))->getStatusCode(), 204);
  EXPECT_EQ(client_->sendGetMsg(call(server_.url("/d", "localhost")))->getStatusCode(), 401);
  auto refused = client_->sendGetMsg(call(refusing.url()));
  EXPECT_EQ(refused->getStatusCode(), -1);
  EXPECT_FALSE(refused->getBody().empty());

  EXPECT_EQ(capture_.count(logger::DEBUG, "Sending READ CONFIGURATION REST call with URL: https://localhost:" +
                                              std::to_string(server_.port()) +
                                              "/a?access_token=******, (no proxy)"),
            1u);
  EXPECT_EQ(capture_.count(logger::DEBUG, "READ CONFIGURATION REST call succeeded with 200"), 1u);
  EXPECT_EQ(capture_.count(logger::DEBUG, "READ CONFIGURATION REST call succeeded with 204"), 1u);
  EXPECT_EQ(capture_.count(logger::DEBUG, "READ CONFIGURATION REST call failed (404) for URL: "), 1u);
  EXPECT_EQ(capture_.count(logger::DEBUG, R"(with error: "{"error":"bad","token":"******"}")"), 1u);
  // The log prints the status as an unsigned 32-bit number: -1 becomes 2^32 - 1 = 4294967295.
  EXPECT_EQ(capture_.count(logger::DEBUG, "REST call failed (4294967295) for URL: " + refusing.url()), 1u);
  // The token in the URL and the one echoed in the 401 body both contain this text, so one search
  // covers the two.
  EXPECT_FALSE(capture_.contains("s3cr3t"));
}

TEST_F(HttpClientModule, CallsThatCannotBeSentFailWithoutThrowing) {
  EXPECT_EQ(client_->sendGetMsg(call("portal.test/x"))->getBody(),
            "sending Get message failed: no protocol specified");

  client_->stop();
  using Send = std::function<std::shared_ptr<RestResponse>(const RestCallInfo&)>;
  // Gives the asynchronous sends the same shape as the synchronous ones, so that one loop can test
  // them all. The callback writes to a local by reference, which works because a refused call runs
  // it before the send returns. Had it not run, the null result would stop the test at the ASSERT
  // below.
  auto viaAsync = [this](bool post) -> Send {
    return [this, post](const RestCallInfo& info) {
      std::shared_ptr<RestResponse> delivered;
      auto keep = [&delivered](std::shared_ptr<RestResponse> r) { delivered = std::move(r); };
      post ? client_->sendAsyncPostMsg(info, keep) : client_->sendAsyncGetMsg(info, keep);
      return delivered;  // on the calling thread: the call failed before it was queued
    };
  };
  struct Case {
    const char* failure;
    Send send;
  };
  const Case cases[] = {
      {"sending Get message failed", [this](const RestCallInfo& i) { return client_->sendGetMsg(i); }},
      {"sending Post message failed", [this](const RestCallInfo& i) { return client_->sendPostMsg(i); }},
      {"sending Put message failed", [this](const RestCallInfo& i) { return client_->sendPutMsg(i); }},
      {"sending Delete message failed", [this](const RestCallInfo& i) { return client_->sendDeleteMsg(i); }},
      {"sending async Get message failed", viaAsync(false)},
      {"sending async Post message failed", viaAsync(true)},
  };
  for (const Case& c : cases) {
    capture_.clear();
    auto response = c.send(call(server_.url("/", "localhost")));
    ASSERT_TRUE(response) << c.failure;
    EXPECT_EQ(response->getStatusCode(), -1) << c.failure;
    EXPECT_EQ(response->getBody(), std::string(c.failure) + ": App is stopping. Will not send requests");
    EXPECT_EQ(capture_.count(logger::ERROR, c.failure), 1u);
    EXPECT_EQ(capture_.count(logger::DEBUG, "Sending READ CONFIGURATION REST call"), 1u) << "still logged";
  }
  EXPECT_EQ(server_.connections(), 0);

  capture_.clear();
  // A null callback is accepted: with nobody to deliver the failure to, the client writes a trace
  // line.
  client_->sendAsyncGetMsg(call(server_.url("/", "localhost")), nullptr);
  EXPECT_EQ(capture_.count(logger::TRACE, "no async callback specified"), 1u);

  // This client is cleaned up but not stopped, so the answer comes from the check for a null
  // client, not from the one for stopping.
  HttpClient cleaned(rest::http_client_pools(0, 1), std::make_shared<HttpRequestTracker>());
  cleaned.cleanup();
  EXPECT_EQ(cleaned.sendGetMsg(call(server_.url("/", "localhost")))->getBody(),
            "sending Get message failed: _httpClient is nullptr because App is shutting down");
}

TEST_F(HttpClientModule, AnAsynchronousCallerGetsOnlyTheFinalAnswer) {
  struct Case {
    const char* what;
    std::vector<int> statuses;  // the server's answers, in order
    int delivered;
  };
  const Case cases[] = {
      {"500 then 200: the 200", {500, 200}, 200},
      {"404 is final at once", {404}, 404},
      {"500 three times: the last one", {500, 500, 500}, 500},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server(&credential_);
    for (int status : c.statuses) server.add(answering(1, http_response(status, "answer")));
    // A list, so that a callback for an intermediate answer would show up: 500 then 200 must give
    // {200}, not {500, 200}.
    std::vector<int> seen;
    std::mutex mutex;
    Latch done;
    client_->sendAsyncGetMsg(call(server.url("/", "localhost")), [&](std::shared_ptr<RestResponse> r) {
      // The lock is still held while the latch opens, so the test cannot take it below, and go on
      // to destroy these locals, before open() has returned.
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(r->getStatusCode());
      done.open();
    });
    ASSERT_TRUE(done.wait()) << c.what;
    EXPECT_EQ(server.requests().size(), c.statuses.size()) << c.what;
    std::lock_guard<std::mutex> lock(mutex);
    // The braces make a list holding the one status; parentheses would make a list of that many
    // zeros.
    EXPECT_EQ(seen, std::vector<int>{c.delivered}) << c.what;
  }
}

TEST_F(HttpClientModule, StopCancelsTheRunningCallsAndWaitsForThem) {
  server_.set_default(HttpScript().read_request().stall());
  // Carries the answer from the callback's thread to the test. It takes one value, so a second
  // callback would make set_value throw.
  std::promise<std::shared_ptr<RestResponse>> asyncAnswer;
  client_->sendAsyncGetMsg(call(server_.url("/slow", "localhost")),
                           [&](std::shared_ptr<RestResponse> r) { asyncAnswer.set_value(r); });
  auto syncAnswer = std::async(std::launch::async, [&] { return client_->sendPostMsg(call(server_.url("/slow", "localhost"))); });
  // Both calls must be in flight first, or the cancel could come before there was anything to
  // cancel.
  ASSERT_TRUE(server_.wait_for_requests(2));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client_->cancelAllRestCalls());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitBound);
  auto delivered = asyncAnswer.get_future();
  ASSERT_EQ(delivered.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(delivered.get()->getBody(), "Request Cancelled");
  ASSERT_EQ(syncAnswer.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(syncAnswer.get()->getStatusCode(), -1);
  EXPECT_EQ(server_.requests().size(), 2u) << "no attempt after the cancel";
}

TEST_F(HttpClientModule, CallsWaitingForARequestOfTheirKindHoldUpNoOtherKind) {
  ScopedLoggerLevel pool("shared_object_pool", logger::DEBUG);
  server_.set_default(HttpScript().read_request().stall());
  ScriptedHttpServer healthy;
  healthy.set_default(answering(1, http_response(201, "stored")));
  // Ten slow calls take every GET request of the pool; the eleventh waits for one.
  std::vector<std::future<std::shared_ptr<RestResponse>>> slow;
  for (int i = 0; i < 11; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return client_->sendGetMsg(call(server_.url("/slow", "localhost")));
    }));
  }
  ASSERT_TRUE(server_.wait_for_requests(10));
  // Ten arrived requests show that the GET pool is used up, and the log line shows that the
  // eleventh call waits for it. Without both, the POST might run before the pool was full and
  // prove nothing.
  ASSERT_TRUE(brevanto::test::wait_until([&] { return capture_.contains("object pool is full"); }));

  auto post =
      std::async(std::launch::async, [&] { return client_->sendPostMsg(call(healthy.url("/p"))); });
  ASSERT_EQ(post.wait_for(kWaitBound), std::future_status::ready)
      << "a POST waited behind full GETs";
  EXPECT_EQ(post.get()->getStatusCode(), 201);

  // Cancels the ten stalled calls. The eleventh must fail as well, not be sent once a request
  // becomes free.
  client_->stop();
  for (auto& call : slow) {
    ASSERT_EQ(call.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(call.get()->getStatusCode(), -1);
  }
}

TEST_F(HttpClientModule, CallsGoThroughTheProxyTheServiceDetected) {
  ScriptedHttpServer plain;
  plain.set_default(answering(1, http_response(201, "stored")));
  server_.set_default(answering(1, http_response(200, "through the tunnel")));
  // CONNECT is allowed to the TLS server's port alone. The plain server needs no entry, since a
  // call to an http URL is forwarded without a tunnel.
  TinyProxy proxy({.connect_ports = {server_.port()}, .basic_auth = {}});
  settings_.set("https_proxy", proxy.url());
  settings_.set("http_proxy", proxy.url());
  // Has to follow both settings, because the service reads them now and the calls below depend on
  // the result.
  detect();

  auto secure = client_->sendGetMsg(call(server_.url("/s", "localhost")));
  EXPECT_EQ(secure->getStatusCode(), 200) << secure->getBody() << "\n" << proxy.log();
  EXPECT_EQ(secure->getBody(), "through the tunnel");

  Json::Value headAndBody;
  headAndBody["body"]["n"] = 1;
  RestCallInfo post = call(plain.url("/p"), headAndBody);
  post.compressBody = true;
  auto stored = client_->sendPostMsg(post);
  EXPECT_EQ(stored->getStatusCode(), 201) << stored->getBody();
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(gunzip(plain.requests()[0].body), "{\"n\":1}\n");

  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
  EXPECT_EQ(capture_.count(logger::DEBUG, ", via proxy: " + proxy.url()), 2u);
}

TEST_F(HttpClientModule, AProxyOfAKindItCannotSpeakFailsTheCallInsteadOfGoingDirect) {
  server_.set_default(answering(1, http_response(200, "")));
  // The client cannot speak to a SOCKS proxy. Going direct instead would silently bypass the
  // configured proxy, so the call has to fail before it connects.
  settings_.set("https_proxy", "socks5://socks.test:1080");
  detect();
  auto response = client_->sendGetMsg(call(server_.url("/", "localhost")));
  EXPECT_EQ(response->getStatusCode(), -1);
  EXPECT_NE(response->getBody().find("cannot use"), std::string::npos) << response->getBody();
  EXPECT_EQ(server_.connections(), 0);
}

}  // namespace
