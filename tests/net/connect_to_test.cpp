// The connect-to override of the rest:: client: a URL's host name is sent to
// another address and port, while the TLS handshake, the certificate check
// and the "host" header keep the URL's name.

#include "net/rest/net/connect_to.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/rest/http_client.h"
#include "net/rest/retry/retry_policy.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/standin.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::Standin;
using brevanto::test::wait_until;

// An override for the length of a test.
class ConnectTo {
 public:
  ConnectTo(std::string host, std::uint16_t port) : host_(std::move(host)) {
    rest::net::add_connect_to(host_, "127.0.0.1", port);
  }
  ~ConnectTo() { rest::net::remove_connect_to(host_); }
  ConnectTo(const ConnectTo&) = delete;
  ConnectTo& operator=(const ConnectTo&) = delete;

 private:
  std::string host_;
};

// The status of one GET without retries (-1: no answer), and its body.
std::pair<int, std::string> get(const std::string& url) {
  rest::http_client client;
  auto request = client.get(rest::url(url));
  request->headers()->set("authorization", "DovraneSvc authToken=t-1");
  request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  auto response = request->send();
  if (!response) return {-1, ""};
  return {static_cast<int>(response->status_code()), response->body()};
}

TEST(ConnectTo, AnHttpsNameReachesTheStandinWithTheNameInTlsAndHost) {
  Standin standin;  // sends dovrane.example and every name below it to itself
  const auto [status, body] = get("https://portals.dovrane.example/REST/v4.0/session/refresh");
  EXPECT_EQ(status, 200) << body;
  const auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tls_server_name, "portals.dovrane.example");
  EXPECT_EQ(seen[0].header("host"), "portals.dovrane.example");
}

TEST(ConnectTo, ANameTheCertificateDoesNotHoldFailsTheCheck) {
  Standin standin;
  ConnectTo elsewhere("portals.elsewhere.example", standin.port());
  EXPECT_EQ(get("https://portals.elsewhere.example/REST/v4.0/session/refresh").first, -1);
  EXPECT_TRUE(wait_until([&] { return standin.handshake_failures() == 1; }));
  EXPECT_TRUE(standin.requests().empty());
}

TEST(ConnectTo, AnExactNameWinsOverAWildcardAndThePortStaysInTheHostHeader) {
  ScriptedHttpServer wildcard;
  ScriptedHttpServer exact;
  wildcard.set_default(answering(1, http_response(200, "wildcard")));
  exact.set_default(answering(1, http_response(200, "exact")));
  ConnectTo any("*.shop.test", wildcard.port());
  {
    ConnectTo api("API.shop.test", exact.port());
    EXPECT_EQ(get("http://api.shop.test:8080/x").second, "exact");
    ASSERT_EQ(exact.requests().size(), 1u);
    EXPECT_EQ(exact.requests()[0].headers.at("host"), "api.shop.test:8080");
  }
  EXPECT_EQ(get("http://api.shop.test:8080/y").second, "wildcard");
  EXPECT_EQ(get("http://www.eu.shop.test/z").second, "wildcard");
  ASSERT_EQ(wildcard.requests().size(), 2u);
  EXPECT_EQ(wildcard.requests()[1].headers.at("host"), "www.eu.shop.test");
}

}  // namespace
