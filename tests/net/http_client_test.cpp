/*
 * Checks the requests that rest::http_client hands out: they come from pools of limited size, are
 * wrapped when a proxy is set, and keep the settings in force when they were made. Methods such as
 * get() and post() just build a request, and send() or send_async() puts it on the wire, so the
 * tests of pools and settings need no server. A request holds its place in the pool until its last
 * shared_ptr is dropped. PoolWatch makes the resulting wait observable by running a call on
 * another thread.
 */
#include "net/rest/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/method_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::answering;
using brevanto::test::http_response;
using brevanto::test::kWaitBound;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TinyProxy;
using brevanto::test::wait_until;

// Used where requests are built but not sent, so the host need not exist. The URL names no port,
// which the proxied request line fills in as 80.
const rest::url kTarget("http://target.test/x");

std::shared_ptr<rest::http_proxy> proxy_at(const std::string& address) {
  return std::make_shared<rest::http_proxy>(rest::url(address));
}

// Watches the object pools' full-pool line, so a test can tell a call that
// waits for a full pool from one that returned.
class PoolWatch {
 public:
  // Runs `make` on another thread; true when it waits for a full pool, false
  // when it returns first.
  bool waits(std::function<void()> make) {
    // Taken before the thread starts, because one PoolWatch may serve several calls and the lines
    // of earlier ones stay in the capture.
    const std::size_t before = full_lines();
    pending_ = std::async(std::launch::async, std::move(make));
    bool waiting = false;
    EXPECT_TRUE(wait_until([&] {
      waiting = full_lines() > before;
      return waiting || pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    // The call may have logged the full pool and then got a request straight away, so the future
    // is asked once more before the call counts as waiting.
    return waiting && pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  // The waiting call returns once something was released.
  bool returns() { return pending_.wait_for(kWaitBound) == std::future_status::ready; }

 private:
  std::size_t full_lines() const { return capture_.count(logger::DEBUG, "object pool is full"); }

  LogCapture capture_;
  ScopedLoggerLevel level_{"shared_object_pool", logger::DEBUG};
  // Assigning a new std::async future first waits for the previous task, so a blocked call must be
  // released before waits() is used again. Declared last, it is destroyed first, and its thread
  // ends while the log capture still exists.
  std::future<void> pending_;
};

TEST(HttpClient, TheEleventhRequestWaitsUntilOneOfTenIsReleased) {
  rest::http_client client(rest::http_client_pools(0, 10));
  std::vector<std::shared_ptr<rest::http_request>> held;
  for (int i = 0; i < 10; ++i) held.push_back(client.get(kTarget));
  // Written by the watch's thread, so it is declared before the watch and read after returns() has
  // seen the call finish.
  std::shared_ptr<rest::http_request> eleventh;
  PoolWatch watch;
  ASSERT_TRUE(watch.waits([&] { eleventh = client.get(kTarget); }));
  held.pop_back();
  ASSERT_TRUE(watch.returns());
  EXPECT_TRUE(eleventh);
}

TEST(HttpClient, ProxiedRequestsTakeTheirPlacesInTheirPools) {
  rest::http_client client(rest::http_client_pools(0, 1));
  client.set_proxy(proxy_at("http://proxy.test:3128"));
  auto proxied_get = client.get(kTarget);      // a GET and a proxy wrapper
  auto proxied_post = client.post(kTarget);    // a stream request, no wrapper from a pool
  // Affects later requests only. The two held ones keep their places, so the unproxied calls below
  // compete with them for the same pools.
  client.set_proxy(nullptr);
  PoolWatch watch;
  EXPECT_FALSE(watch.waits([&] { client.head(kTarget); }));
  ASSERT_TRUE(watch.waits([&] { client.get(kTarget); })) << "the proxied GET holds the GET pool";
  proxied_get.reset();
  ASSERT_TRUE(watch.returns());
  // A PUT waits for a POST because both draw on the pool of stream requests, which has one place
  // here.
  ASSERT_TRUE(watch.waits([&] { client.put(kTarget); })) << "the proxied POST holds the stream pool";
  proxied_post.reset();
  ASSERT_TRUE(watch.returns());
}

TEST(HttpClient, ProxyAppliesToRequestsMadeAfterItIsSet) {
  rest::http_client client;
  auto before = client.get(kTarget);
  client.set_proxy(proxy_at("http://proxy.test:3128"));
  auto get = client.get(kTarget);
  auto post = client.post(kTarget);
  client.set_proxy(nullptr);
  auto after = client.del(kTarget);

  EXPECT_FALSE(std::dynamic_pointer_cast<rest::http_proxy_request>(before));
  EXPECT_TRUE(std::dynamic_pointer_cast<rest::http_proxy_request>(get));
  EXPECT_TRUE(std::dynamic_pointer_cast<rest::http_stream_proxy_request>(post));
  EXPECT_FALSE(std::dynamic_pointer_cast<rest::http_proxy_request>(after));
  EXPECT_EQ(get->get_url().host(), "target.test");
  // A proxy needs the absolute URL with its port in the request line, while a direct request, as
  // below, sends the path alone.
  EXPECT_EQ(post->request_line(), "POST http://target.test:80/x HTTP/1.1");
  EXPECT_EQ(after->request_line(), "DELETE /x HTTP/1.1");
}

TEST(HttpClient, EveryRequestGetsItsOwnPolicyAndTheTimeOutOfItsTime) {
  rest::http_client client;
  auto first = client.get(kTarget);
  client.set_timeout(330);
  auto second = client.put(kTarget);
  EXPECT_EQ(first->get_method()->get_timeout(), 60u);
  EXPECT_EQ(second->get_method()->get_timeout(), 330u);
  EXPECT_EQ(second->request_line(), "PUT /x HTTP/1.1");

  ASSERT_NE(first->get_retry_policy(), second->get_retry_policy());
  // Were the policy shared, cancelling it here would also use up the three retries of the second
  // request.
  first->get_retry_policy()->cancel();
  EXPECT_EQ(second->get_retry_policy()->retries_left(), 3u);
}

TEST(HttpClient, AsynchronousSendsRunOnTheTaskPoolWhenThereIsOne) {
  ScriptedHttpServer server;
  server.set_default(answering(1, http_response(200, "")));
  struct Case {
    const char* what;
    std::uint32_t threads_per_core;
    bool on_caller;
  };
  const Case cases[] = {{"no workers", 0, true}, {"workers", 1, false}};
  for (const Case& c : cases) {
    rest::http_client client(rest::http_client_pools(c.threads_per_core, 4));
    std::promise<std::thread::id> ran_on;
    // The handle to the request is a temporary that goes at the end of the statement, so the send
    // itself has to keep the request alive.
    client.get(rest::url(server.url()))->send_async([&](std::shared_ptr<rest::http_response> r) {
      r->body();
      ran_on.set_value(std::this_thread::get_id());
    });
    // Without workers the callback has already run by now. The promise stores its value, so
    // fetching the future afterwards works in both cases.
    auto future = ran_on.get_future();
    ASSERT_EQ(future.wait_for(kWaitBound), std::future_status::ready) << c.what;
    EXPECT_EQ(future.get() == std::this_thread::get_id(), c.on_caller) << c.what;
  }
}

TEST(HttpClient, CopiedPoolsShareTheTaskPoolButNotTheRequests) {
  rest::http_client_pools pools(1, 1);
  rest::http_client_pools copy(pools);
  EXPECT_EQ(copy.task_pool(), pools.task_pool());
  EXPECT_EQ(copy.max_pool_size(), 1u);
  rest::http_client first(pools);
  rest::http_client second(copy);
  // Takes the only GET place of the first client. The second must still get a request at once, as
  // its copied pools count separately.
  auto held = first.get(kTarget);
  PoolWatch watch;
  EXPECT_FALSE(watch.waits([&] { second.get(kTarget); }));
}

TEST(HttpClient, RequestsGoThroughTinyProxyOnceItIsSet) {
  ScriptedHttpServer server;
  server.set_default(answering(1, http_response(200, "via proxy")));
  TinyProxy proxy;
  rest::http_client client(rest::http_client_pools(1, 10));
  client.set_proxy(proxy_at(proxy.url()));
  auto answer = client.get(rest::url(server.url("/through")))->send();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_code(), 200u) << answer->reason();
  EXPECT_EQ(answer->body(), "via proxy");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
