/*
 * Tests the helper that sends the library's requests through the process's HTTP client module,
 * which it finds in the global registry. The fixture registers a real client and a proxy service,
 * and a scripted server records what arrives. The cases fix how bodies are encoded as JSON, how
 * failed calls are reported and what happens when the registry is empty.
 */
#include "transferlib/kavl_http_helper.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/module/ioc_container.h"
#include "net/httpclient/http_client.h"
#include "net/proxy/proxy_service.h"
#include "tests/support/scripted_http_server.h"

namespace {

using Brevanto::Dvt::HttpRequest;
using Brevanto::Dvt::HttpResponse;
using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::ScriptedHttpServer;

// The library's requests through the process's real HTTP client module, with
// a proxy service that has detected no proxy.
class KavlHelper : public testing::Test {
 protected:
  // The helper member already exists when this body runs, so it has to look up the client when a
  // request is made and not when it is built.
  KavlHelper() {
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    ioc::Container::add<IHttpClientAdapter>(client_);
  }
  ~KavlHelper() override {
    // The client is stopped and cleaned up before the registry lets go of it. Clearing the
    // registry keeps this client from reaching the next test, because the registry is shared by
    // the whole process.
    client_->stop();
    client_->cleanup();
    ioc::Container::clear();
  }

  ScriptedHttpServer server_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>(
      rest::http_client_pools(1, 2), std::make_shared<HttpRequestTracker>());
  KavlHttpHelper helper_;
};

// A body that parses as JSON is sent in compact form, so the space in {"bytes": 5} disappears.
// Anything else is sent as a quoted JSON string. In both cases a newline follows.
TEST_F(KavlHelper, PostsJsonBodiesAsJsonAndOtherBodiesAsJsonText) {
  server_.set_default(answering(10, http_response(200, "{}", {"X-Trace: ABC"})));
  struct {
    const char* shows;
    std::string body;
    const char* sent;
  } cases[] = {
      {"a JSON body goes as that JSON", "{\"bytes\": 5}", "{\"bytes\":5}\n"},
      {"a body that is not JSON goes as a JSON string", "bytes=5", "\"bytes=5\"\n"},
      {"JSON followed by more text is not JSON", "{} tail", "\"{} tail\"\n"},
      {"an empty body is the empty string", "", "\"\"\n"},
  };
  for (const auto& c : cases) {
    HttpRequest request(server_.url("/v1/stats"));
    request.headers = {{"Accept", "application/json"}};
    request.body = c.body;
    HttpResponse response = helper_.post(request);
    EXPECT_EQ(response.status, 200) << c.shows << ": " << response.body;
    EXPECT_EQ(response.message, "") << c.shows;
    EXPECT_EQ(response.headers["x-trace"], "abc") << c.shows;
    ASSERT_FALSE(server_.requests().empty()) << c.shows;
    // The server keeps the requests of earlier cases, so the latest one is at the back.
    EXPECT_EQ(server_.requests().back().request_line, "POST /v1/stats HTTP/1.1") << c.shows;
    EXPECT_EQ(server_.requests().back().body, c.sent) << c.shows;
  }
}

// An error status is returned and not thrown, with the response text in both body and message. On
// success the message stays empty, as the test above checks.
TEST_F(KavlHelper, AFailedCallIsAStatusWithTheBodyAsMessage) {
  server_.set_default(answering(1, http_response(404, "no such endpoint")));
  HttpResponse response = helper_.get(server_.url("/missing"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "no such endpoint");
  EXPECT_EQ(response.message, "no such endpoint");
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(server_.requests()[0].request_line, "GET /missing HTTP/1.1");
}

TEST_F(KavlHelper, WithoutTheModuleTheRegistryErrorPassesThrough) {
  // Empties the registry after the fixture has filled it, so the look-up inside get fails and its
  // std::out_of_range reaches the caller unchanged.
  ioc::Container::clear();
  EXPECT_THROW(helper_.get(server_.url("/")), std::out_of_range);
}

}  // namespace
