/*
 * Checks how a finished REST call is presented to its caller and how running calls are tracked so
 * that they can be cancelled together. RestResponse turns a parsed, cancelled, failed or null
 * response into a status, a body and headers. HttpRequestTracker holds requests between track and
 * untrack; cancelAllRestCalls cancels them and waits, up to a limit, until none is left, and its
 * result says whether that happened. Untracking is the job of the request's callback, so the order
 * of steps in that callback matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/httpclient/http_request_tracker.h"
#include "net/httpclient/rest_call_types.h"
#include "net/httpclient/rest_response.h"
#include "net/rest/http_request.h"
#include "tests/net/method_fixture.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::HttpScript;
using brevanto::test::kWaitBound;
using brevanto::test::ScriptedHttpServer;
using net_test::ResponseLog;

std::shared_ptr<rest::http_response> parsed(const std::string& text) {
  return std::make_shared<rest::http_response>(std::make_shared<std::istringstream>(text));
}

TEST(RestResponse, CarriesStatusBodyAndHeadersOrWhyThereAreNone) {
  // A null response is accepted and reads as status -1 with nothing in it.
  RestResponse empty(nullptr);
  EXPECT_EQ(empty.getStatusCode(), -1);
  EXPECT_EQ(empty.getBody(), "");
  EXPECT_TRUE(empty.getHeaders().empty());

  // The two trace headers differ only in case. Names are lower-cased, so they fall on one key and
  // the later value, "b", stays.
  RestResponse missing(parsed("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-Trace: a\r\nx-trace: b\r\n\r\ngone"));
  EXPECT_EQ(missing.getStatusCode(), 404);
  EXPECT_EQ(missing.getBody(), "gone");
  EXPECT_EQ(missing.getHeaders(),
            (std::map<std::string, std::string>{{"content-length", "4"}, {"x-trace", "b"}}));

  // A response built without a stream or a message stands for a cancelled call; with a message, as
  // below, the body is that message.
  RestResponse cancelled(std::make_shared<rest::http_response>());
  EXPECT_EQ(cancelled.getStatusCode(), -1);
  EXPECT_EQ(cancelled.getBody(), "Request Cancelled");

  RestResponse failed(std::make_shared<rest::http_response>(nullptr, "Network error: refused"));
  EXPECT_EQ(failed.getBody(), "Network error: refused");
}

TEST(RestCallTypes, NamesTheKnownKindsOnly) {
  EXPECT_EQ(rest_call_types::name(RestCallType::downloadUpdateFile), "DOWNLOAD UPDATE FILE");
  EXPECT_EQ(rest_call_types::name(RestCallType::transferManifest), "TRANSFER MANIFEST");
  EXPECT_EQ(rest_call_types::name(RestCallType::kavl), "KAVL");
  // 17 is one past the highest kind, kavl at 16, and -1 lies below the range; both must get the
  // fallback name.
  EXPECT_EQ(rest_call_types::name(static_cast<RestCallType>(17)), "UNKNOWN REST CALL TYPE");
  EXPECT_EQ(rest_call_types::name(static_cast<RestCallType>(-1)), "UNKNOWN REST CALL TYPE");
  // The numbers the kinds have always had.
  EXPECT_EQ(static_cast<int>(RestCallType::getLatestVersion), 4);
  EXPECT_EQ(static_cast<int>(RestCallType::transferManifest), 10);
  EXPECT_EQ(static_cast<int>(RestCallType::postTelemetry), 15);
  EXPECT_EQ(static_cast<int>(RestCallType::kavl), 16);
}

TEST(HttpRequestTracker, AnEmptyTrackerHasNothingToWaitFor) {
  HttpRequestTracker tracker;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(tracker.cancelAllRestCalls());
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitBound);
}

TEST(HttpRequestTracker, CancelAllEndsRunningRequestsAndReturnsOnceTheLastIsUntracked) {
  ScriptedHttpServer server;
  // The server takes each request and never answers, so the requests can end only by being
  // cancelled.
  server.set_default(HttpScript().read_request().stall());
  auto pool = std::make_shared<rest::http_task_pool>(2);
  HttpRequestTracker tracker;
  ResponseLog log;
  std::vector<std::shared_ptr<rest::http_request>> requests;
  for (int i = 0; i < 2; ++i) {
    auto request = std::make_shared<rest::http_get_request>(rest::url(server.url()), pool);
    request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
    // The callback holds the request weakly; a shared pointer would make the request keep itself
    // alive through its own callback.
    std::weak_ptr<rest::http_request> weak = request;
    auto record = log.callback();
    // Tracking comes before sending, because the callback may run on another thread and untrack at
    // once.
    tracker.track(weak);
    request->send_async([&tracker, weak, record](std::shared_ptr<rest::http_response> r) {
      // Recording comes before untracking: cancelAllRestCalls may return as soon as the last
      // request is untracked, and the log is read right after it.
      record(r);
      tracker.untrack(weak);
    });
    requests.push_back(request);
  }
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_TRUE(tracker.cancelAllRestCalls());
  EXPECT_EQ(log.statuses(), (std::vector<std::uint32_t>{net_test::kError, net_test::kError}));
  // The pool is stopped while the tracker and the log, which the callbacks use, still exist.
  pool->stop();
}

TEST(HttpRequestTracker, RequestsThatVanishedUntrackedDoNotHoldUpCancelAll) {
  HttpRequestTracker tracker(kWaitBound);
  auto lost = std::make_shared<rest::http_get_request>(rest::url("http://h/"), nullptr);
  tracker.track(lost);
  // The same request is tracked twice, so no entry of it may count as running once its only owner
  // lets go below.
  tracker.track(lost);
  lost.reset();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(tracker.cancelAllRestCalls()) << "no one will untrack a request that is gone";
  // The tracker may wait for kWaitBound; finishing within half of it shows that the limit was not
  // simply sat out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitBound / 2);
}

TEST(HttpRequestTracker, UntrackRemovesOnlyTheGivenRequest) {
  // The limit is short because the first cancelAllRestCalls below is meant to run into it: neither
  // request is ever sent, so no callback untracks them.
  HttpRequestTracker tracker(std::chrono::milliseconds(50));
  auto done = std::make_shared<rest::http_get_request>(rest::url("http://h/"), nullptr);
  // Both requests have the same URL, so untrack has to tell them apart by object and not by
  // address.
  auto running = std::make_shared<rest::http_get_request>(rest::url("http://h/"), nullptr);
  tracker.track(done);
  tracker.track(running);
  tracker.untrack(done);
  EXPECT_FALSE(tracker.cancelAllRestCalls()) << "the running request is still tracked";
  tracker.untrack(running);
  EXPECT_TRUE(tracker.cancelAllRestCalls());
}

}  // namespace
