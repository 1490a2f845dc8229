#include "net/rest/http_proxy_request.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "net/rest/http_connect_method.h"
#include "tests/net/method_fixture.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TestCredential;
using brevanto::test::TinyProxy;
using net_test::kError;
using net_test::quick_policy;
using net_test::ResponseLog;
using brevanto::test::trusted_ca;

rest::http_proxy proxy_at(const std::string& address) { return rest::http_proxy(rest::url(address)); }

std::shared_ptr<rest::http_request> proxied(const std::string& proxy, const std::string& method,
                                            const std::string& target,
                                            std::shared_ptr<rest::http_task_pool> pool = nullptr) {
  std::shared_ptr<rest::http_request> wrapped;
  const rest::url address(target);
  if (method == "HEAD") {
    wrapped = std::make_shared<rest::http_head_request>(address, nullptr);
  } else if (method == "DELETE") {
    wrapped = std::make_shared<rest::http_delete_request>(address, nullptr);
  } else {
    wrapped = std::make_shared<rest::http_get_request>(address, nullptr);
  }
  auto request = std::make_shared<rest::http_proxy_request>(proxy_at(proxy), wrapped, pool);
  request->set_retry_policy(quick_policy());
  return request;
}

std::shared_ptr<rest::http_stream_request> proxied_post(const std::string& proxy, const std::string& target,
                                                        const std::string& body) {
  auto wrapped = std::make_shared<rest::http_stream_request>(rest::url(target), nullptr);
  auto request = std::make_shared<rest::http_stream_proxy_request>(proxy_at(proxy), wrapped, nullptr);
  request->set_method("POST");
  request->set_retry_policy(quick_policy());
  request->headers()->set("content-length", std::to_string(body.size()));
  request->set_body_writer([body](std::ostream& out) { out << body; });
  return request;
}

TEST(ProxyRequest, LinesForTheProxyNameTheTargetInFull) {
  EXPECT_EQ(rest::make_proxy_request_line(rest::url("http://h/a b?x=1 2"), "GET"),
            "GET http://h:80/a%20b?x=1%202 HTTP/1.1");
  EXPECT_EQ(rest::make_proxy_request_line(rest::url("https://h:8443"), "PUT"), "PUT https://h:8443/ HTTP/1.1");
  EXPECT_EQ(rest::build_connect_line(rest::url("https://h:8443/x?y")), "CONNECT h:8443 HTTP/1.1");
  EXPECT_EQ(rest::build_connect_line(rest::url("https://h/")), "CONNECT h:443 HTTP/1.1");
  EXPECT_EQ(rest::build_connect_line(rest::url("https://[2001:db8::5]/")),
            "CONNECT [2001:db8::5]:443 HTTP/1.1");
  EXPECT_EQ(rest::make_proxy_request_line(rest::url("http://[::1]:81/p"), "GET"),
            "GET http://[::1]:81/p HTTP/1.1");
}

// What reaches the proxy, seen by a scripted proxy that refuses every request
// with 407 (so no tunnel is ever opened).
TEST(ProxyRequest, WhatTheProxyReceives) {
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    const char* head;  // request line and headers as the proxy receives them
    const char* body;
  };
  const Case cases[] = {
      {"plain GET on the default port: absolute form, bare target host, the caller's headers kept",
       "GET", "http://target.test:80/a b?x=1",
       "GET http://target.test:80/a%20b?x=1 HTTP/1.1\r\nauthorization: Bearer t\r\nconnection: Close\r\n"
       "host: target.test\r\n\r\n",
       ""},
      {"plain HEAD on another port: the host names it", "HEAD", "http://target.test:8080/h",
       "HEAD http://target.test:8080/h HTTP/1.1\r\nauthorization: Bearer t\r\nconnection: Close\r\n"
       "host: target.test:8080\r\n\r\n",
       ""},
      {"https GET: CONNECT with nothing but the host and port", "GET", "https://localhost:8443/s?q",
       "CONNECT localhost:8443 HTTP/1.1\r\nhost: localhost:8443\r\n\r\n", ""},
      {"https DELETE on the default port", "DELETE", "https://localhost/d",
       "CONNECT localhost:443 HTTP/1.1\r\nhost: localhost:443\r\n\r\n", ""},
      {"https GET of an IPv6 address", "GET", "https://[::1]:8443/s",
       "CONNECT [::1]:8443 HTTP/1.1\r\nhost: [::1]:8443\r\n\r\n", ""},
      {"plain POST: the caller's headers and the body go to the proxy", "POST",
       "http://target.test/p",
       "POST http://target.test:80/p HTTP/1.1\r\nauthorization: Bearer t\r\nconnection: Close\r\n"
       "content-length: 4\r\nhost: target.test\r\n\r\n",
       "data"},
      {"plain POST on another port: the host names it", "POST", "http://target.test:8080/p",
       "POST http://target.test:8080/p HTTP/1.1\r\nauthorization: Bearer t\r\nconnection: Close\r\n"
       "content-length: 4\r\nhost: target.test:8080\r\n\r\n",
       "data"},
      {"https POST: content-length stays inside the tunnel", "POST", "https://localhost:8443/p",
       "CONNECT localhost:8443 HTTP/1.1\r\nhost: localhost:8443\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer proxy;
    proxy.add(answering(1, http_response(407, "who are you", {"Proxy-Authenticate: Basic"})));
    std::shared_ptr<rest::http_request> request;
    if (std::string(c.method) == "POST") {
      request = proxied_post(proxy.url(), c.target, "data");
    } else {
      request = proxied(proxy.url(), c.method, c.target);
    }
    request->headers()->set("Authorization", "Bearer t");
    request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
    auto answer = request->send();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status_code(), 407u) << c.what;
    EXPECT_EQ(answer->body(), "who are you") << c.what;
    auto received = proxy.requests();
    ASSERT_EQ(received.size(), 1u) << c.what;
    EXPECT_EQ(received[0].head, c.head) << c.what;
    EXPECT_EQ(received[0].body, c.body) << c.what;
  }
}

TEST(ProxyRequest, ARetargetedPlainGetReachesTheProxyInAbsoluteForm) {
  ScriptedHttpServer proxy;
  proxy.add(answering(1, http_response(200, "")));
  auto request = proxied(proxy.url(), "GET", "http://target.test:81/first");
  request->set_request_line("/poll/7?since=3");
  ASSERT_TRUE(request->send());
  EXPECT_EQ(proxy.requests().at(0).request_line, "GET http://target.test:81/poll/7?since=3 HTTP/1.1");
}

class ThroughTinyProxy : public ::testing::Test {
 protected:
  TestCredential credential_ = trusted_ca().leaf("proxied", {"localhost"});
  ScriptedHttpServer plain_;
  ScriptedHttpServer secure_{&credential_};
  TinyProxy proxy_{{.connect_ports = {secure_.port()}, .basic_auth = {}}};
};

TEST_F(ThroughTinyProxy, PlainRequestsTravelInAbsoluteForm) {
  plain_.add(answering(1, http_response(200, "plain answer")));
  plain_.add(answering(1, http_response(201, "stored")));
  auto get = proxied(proxy_.url(), "GET", plain_.url("/plain?q=1"));
  auto answer = get->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 200u) << answer->reason() << "\n" << proxy_.log();
  EXPECT_EQ(answer->body(), "plain answer");

  answer = proxied_post(proxy_.url(), plain_.url("/store"), "the body")->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 201u);
  auto received = plain_.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].request_line.find("/plain?q=1"), std::string::npos) << received[0].request_line;
  EXPECT_EQ(received[1].body, "the body");
}

TEST_F(ThroughTinyProxy, HttpsRequestsRunTlsWithTheTargetInsideTheTunnel) {
  secure_.add(answering(1, http_response(200, "secret answer")));
  secure_.add(answering(1, http_response(201, "stored")));
  const std::string host = "localhost:" + std::to_string(secure_.port());

  auto answer = proxied(proxy_.url(), "GET", secure_.url("/secure", "localhost"))->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 200u) << answer->reason() << "\n" << proxy_.log();
  EXPECT_EQ(answer->body(), "secret answer");

  answer = proxied_post(proxy_.url(), secure_.url("/store", "localhost"), "{\"n\":1}")->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 201u) << answer->reason();

  auto received = secure_.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].request_line, "GET https://" + host + "/secure HTTP/1.1");
  EXPECT_EQ(received[0].headers["host"], host);
  EXPECT_EQ(received[1].request_line, "POST https://" + host + "/store HTTP/1.1");
  EXPECT_EQ(received[1].headers["content-length"], "7");
  EXPECT_EQ(received[1].body, "{\"n\":1}");
  EXPECT_EQ(received[1].headers["host"], host) << "a POST names the port as a GET does";
  EXPECT_EQ(secure_.server_names(), (std::vector<std::string>{"localhost", "localhost"}));
}

// A proxy given by its IPv6 address, as the system settings write it.
TEST(ProxyRequest, AProxyAtABracketedIPv6AddressIsReached) {
  ScriptedHttpServer proxy(nullptr, "::1");
  proxy.add(answering(1, http_response(200, "via v6")));
  const std::string address = "http://[::1]:" + std::to_string(proxy.port());
  auto answer = proxied(address, "GET", "http://target.test:8080/x")->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 200u) << answer->reason();
  EXPECT_EQ(answer->body(), "via v6");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].request_line, "GET http://target.test:8080/x HTTP/1.1");
  EXPECT_EQ(proxy.requests()[0].headers["host"], "target.test:8080");
}

TEST_F(ThroughTinyProxy, EveryAttemptOpensANewTunnel) {
  secure_.add(HttpScript().read_request().send(http_response(503, "busy")).stall());
  secure_.add(answering(1, http_response(200, "done")));
  auto request = proxied(proxy_.url(), "GET", secure_.url("/", "localhost"));
  ResponseLog log;
  request->send_async(log.callback());
  EXPECT_EQ(log.statuses(), (std::vector<std::uint32_t>{503, 200}));
  EXPECT_EQ(secure_.connections(), 2);
}

TEST_F(ThroughTinyProxy, ATargetTheProxyMayNotConnectToIsRefused) {
  ScriptedHttpServer elsewhere(&credential_);
  auto request = proxied(proxy_.url(), "GET", elsewhere.url("/", "localhost"));
  request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  auto answer = request->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 403u);
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(ThroughTinyProxy, CancelEndsTheWaitForTheAnswerInsideTheTunnel) {
  secure_.add(HttpScript().read_request().stall());
  auto pool = std::make_shared<rest::http_task_pool>(1);
  auto request = proxied(proxy_.url(), "GET", secure_.url("/", "localhost"), pool);
  ResponseLog log;
  Latch delivered;
  auto record = log.callback();
  request->send_async([&](std::shared_ptr<rest::http_response> r) {
    record(r);
    delivered.open();
  });
  ASSERT_TRUE(secure_.wait_for_requests(1)) << proxy_.log();
  request->cancel();
  ASSERT_TRUE(delivered.wait());
  pool->stop();
  EXPECT_EQ(log.statuses(), std::vector<std::uint32_t>{kError});
  EXPECT_EQ(secure_.requests().size(), 1u) << "no attempt after the cancel";
}

// A tunnel the proxy does not open: every attempt's answer reaches the
// callback, nothing reaches the target.
TEST(ProxyRequest, RefusedOrBrokenTunnels) {
  TestCredential credential = trusted_ca().leaf("unreached", {"localhost"});
  ScriptedHttpServer target(&credential);
  struct Case {
    const char* what;
    std::uint32_t status;
    const char* reason;
  };
  const Case cases[] = {
      {"tinyproxy asks for credentials", 407, "Proxy Authentication Required"},
      {"the proxy cannot reach the gateway", 502, "Status"},
      {"the proxy closes without an answer", kError, "Network error: Unexpected end of file while reading response"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TinyProxy> tiny;
    std::unique_ptr<ScriptedHttpServer> scripted;
    std::string proxy;
    if (c.status == 407) {
      tiny = std::make_unique<TinyProxy>(
          brevanto::test::TinyProxyOptions{.connect_ports = {target.port()}, .basic_auth = "user secretpw"});
      proxy = tiny->url();
    } else {
      scripted = std::make_unique<ScriptedHttpServer>();
      scripted->set_default(c.status == 502 ? HttpScript().read_request().send(http_response(502, "no gateway"))
                                            : HttpScript().read_request().close());
      proxy = scripted->url();
    }
    auto request = proxied(proxy, "GET", target.url("/", "localhost"));
    ResponseLog log;
    request->send_async(log.callback());
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 3u) << c.what;
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.status, c.status) << c.what;
      EXPECT_EQ(entry.reason, c.reason) << c.what;
    }
  }
  EXPECT_EQ(target.connections(), 0);
}

}  // namespace
