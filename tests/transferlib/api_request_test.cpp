/*
 * Tests how a transfer's statistics are posted: which answers are retried, how long the waits are,
 * what text a failed post throws and how a stop or a time bound ends it. The first tests use a
 * scripted helper and a sleeper that only records, so long back-offs cost no time; the fixture
 * further down sends through CppHttpHelper to a local HTTPS server. Where a test has to act during
 * a post, the post runs on a second thread, and latches tell when an attempt has begun and when
 * the post has ended.
 */
#include "transferlib/api_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failure_of.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/tinyproxy.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/wait.h"
#include "transferlib/api_request_factory.h"
#include "transferlib/cpp_http_helper.h"
#include "transferlib/transfer_library.h"

namespace Brevanto::Dvt {
namespace {

using brevanto::test::failure_of;
using brevanto::test::http_response;
using brevanto::test::HttpScript;
using brevanto::test::Latch;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TestCredential;
using brevanto::test::TinyProxy;
using brevanto::test::trusted_ca;
using std::chrono::milliseconds;

// Negative, like the next one, so that it can stand in the same script as HTTP statuses without
// being taken for one.
constexpr int kThrow = -1;        // the helper throws "boom <attempt>"
constexpr int kWaitForStop = -2;  // the helper blocks until the request is cancelled

// A helper that answers each attempt from a script and keeps what it was sent.
class ScriptedHelper : public HttpHelper {
 public:
  // The script must hold at least one step: with none, the index worked out in answer() wraps
  // around and at() throws.
  explicit ScriptedHelper(std::vector<int> script) : script_(std::move(script)) {}

  HttpResponse get(const std::string& url) override { return get(HttpRequest(url)); }
  HttpResponse get(const HttpRequest& request) override { return answer("GET", request); }
  HttpResponse post(const HttpRequest& request) override { return answer("POST", request); }

  // Returns a copy made under the lock, because a post on another thread may still be adding to
  // the list.
  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::string> methods() {
    std::lock_guard<std::mutex> lock(mutex_);
    return methods_;
  }
  Latch entered;  // an attempt has begun
  // Written by the posting thread without the lock, so a test may read it only after the post's
  // result() has come back.
  bool sawCancel = false;

 private:
  HttpResponse answer(const std::string& method, const HttpRequest& request) {
    size_t attempt;
    {
      // The lock ends with this block. A step that waits for a stop would otherwise hold it, and a
      // test asking for requests() meanwhile would be stuck.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      methods_.push_back(method);
      attempt = requests_.size();
    }
    entered.open();
    // Attempts count from 1, and the last step repeats once the script is used up. With {500, 500,
    // 200}, attempt 3 takes index 2; with {500}, attempt 7 takes min(7, 1) - 1 = 0.
    const int step = script_.at(std::min(attempt, script_.size()) - 1);
    if (step == kWaitForStop) {
      // Stays false if the wait gives up before a stop arrives, so the tests can tell a real
      // cancellation from a helper that merely ended.
      sawCancel = brevanto::test::wait_until([&] { return request.cancel.stop_requested(); });
      throw std::runtime_error("cancelled");
    }
    if (step == kThrow) throw std::runtime_error("boom " + std::to_string(attempt));
    HttpResponse response;
    response.status = static_cast<int16_t>(step);
    // The space in front is part of the message and shows up in the expected failures, such as "
    // reason 503".
    response.message = " reason " + std::to_string(step);
    return response;
  }

  std::mutex mutex_;
  std::vector<int> script_;
  std::vector<HttpRequest> requests_;
  std::vector<std::string> methods_;
};

// Keeps the waits asked for instead of waiting.
struct RecordedWaits {
  std::vector<uint64_t> delays;
  APIRequest::Sleeper sleeper() {
    // The lambda points back to this object, so the object has to outlive the posts of the request
    // it is given to; the tests declare it before the request.
    return [this](milliseconds delay, std::stop_token stop) {
      delays.push_back(static_cast<uint64_t>(delay.count()));
      // False reports that a stop was asked for, true that the wait ran its course.
      return !stop.stop_requested();
    };
  }
};

std::shared_ptr<TransferStatsGenerator> statsDocument(const std::string& userAgent) {
  auto generator = std::make_shared<TransferStatsGenerator>();
  generator->setValue("transferId", "run-17");
  // An empty user agent leaves the key out of the document instead of storing an empty value.
  if (!userAgent.empty()) generator->setValue("userAgent", userAgent);
  return generator;
}

TEST(StatisticsPost, RetriesOnlyTimeOutsServerErrorsAndFailuresWithTheBackOffTable) {
  struct Case {
    const char* shows;
    std::vector<int> answers;
    size_t attempts;
    // One wait fewer than attempts, as nothing is waited for after the last: seven attempts give
    // six waits, 3 + 6 + 11 + 20 + 30 + 30 = 100 seconds.
    std::vector<uint64_t> waits;
    const char* failure;  // "" for success
  } cases[] = {
      {"two server errors, then success", {500, 500, 200}, 3, {3000, 6000}, ""},
      {"a time-out is retried too", {408, 200}, 2, {3000}, ""},
      {"503 is not retried", {503}, 1, {}, " reason 503"},
      {"neither is any other refusal", {401}, 1, {}, " reason 401"},
      {"a success other than 200 is a failure, at once", {204}, 1, {}, " reason 204"},
      {"a helper that always throws: seven attempts, 100 s of waits",
       {kThrow},
       7,
       {3000, 6000, 11000, 20000, 30000, 30000},
       "Request failed, retry count exhausted boom 7"},
      {"server errors to the end: no exception text to add",
       {500},
       7,
       {3000, 6000, 11000, 20000, 30000, 30000},
       "Request failed, retry count exhausted "},
      {"an exception, then a server error at the end keeps the exception's text",
       {kThrow, 500},
       7,
       {3000, 6000, 11000, 20000, 30000, 30000},
       "Request failed, retry count exhausted boom 1"},
  };
  for (const Case& c : cases) {
    // A new helper and a new record for each case, so that attempts and waits are counted from
    // zero.
    auto helper = std::make_shared<ScriptedHelper>(c.answers);
    RecordedWaits waits;
    APIRequestPublishStatsDetailed request(helper, "");
    request.setSleeper(waits.sleeper());
    const std::string failure =
        failure_of([&] { request.publishStats("https://stats.test/v1", statsDocument("")); });
    EXPECT_EQ(failure, c.failure) << c.shows;
    EXPECT_EQ(helper->requests().size(), c.attempts) << c.shows;
    EXPECT_EQ(waits.delays, c.waits) << c.shows;
  }
}

TEST(StatisticsPost, SendsTheDocumentAsJsonWithTheUserAgentLowerCased) {
  auto helper = std::make_shared<ScriptedHelper>(std::vector<int>{200});
  APIRequestPublishStatsDetailed request(helper, "http://proxy.test:3128");
  auto document = statsDocument("Transfer Library 1.0 (Linux x86_64 6.1.0)");
  // Worked out from a copy and before the post, so the document handed over has not itself been
  // through toJson() here.
  const std::string body = TransferStatsGenerator(*document).toJson();
  request.publishStats("https://stats.test:8443/v1/publish?x=1", document);

  ASSERT_EQ(helper->requests().size(), 1u);
  const HttpRequest sent = helper->requests()[0];
  EXPECT_EQ(helper->methods()[0], "POST");
  EXPECT_EQ(sent.url.text, "https://stats.test:8443/v1/publish?x=1");
  EXPECT_EQ(sent.proxy.host, "proxy.test");
  EXPECT_EQ(sent.proxy.port, 3128);
  EXPECT_EQ(sent.body, body);
  // The whole map is compared, so a header too many fails the test just as a missing one does.
  EXPECT_EQ(sent.headers, (std::map<std::string, std::string>{
                              {"accept", "application/json"},
                              {"content-type", "application/json"},
                              {"user-agent", "transfer library 1.0 (linux x86_64 6.1.0)"},
                          }));

  // Left out of the document, the user agent is left out of the headers too.
  auto quiet = std::make_shared<ScriptedHelper>(std::vector<int>{200});
  APIRequestPublishStatsDetailed withoutAgent(quiet, "");
  auto excluded = statsDocument("Transfer Library 1.0 (unknown)");
  // The value is still set in the generator and only kept out of its output, so this shows that
  // the header follows what the document sends and not what it stores.
  excluded->setExcludedKeys({"userAgent"});
  withoutAgent.publishStats("https://stats.test/v1", excluded);
  ASSERT_EQ(quiet->requests().size(), 1u);
  EXPECT_EQ(quiet->requests()[0].headers.count("user-agent"), 0u);
  EXPECT_TRUE(quiet->requests()[0].proxy.text.empty());
}

TEST(StatisticsPost, AnUnusableEndpointOrNoHelperFailsBeforeAnyAttempt) {
  auto helper = std::make_shared<ScriptedHelper>(std::vector<int>{200});
  RecordedWaits waits;
  for (const char* endpoint : {"", "stats.test/v1"}) {
    APIRequestPublishStatsDetailed request(helper, "");
    request.setSleeper(waits.sleeper());
    EXPECT_EQ(failure_of([&] { request.publishStats(endpoint, statsDocument("")); }),
              std::string("'://' not found in input: ") + endpoint);
  }
  // The helper and the record are shared by both endpoints, so one check after the loop covers the
  // two.
  EXPECT_TRUE(helper->requests().empty());
  EXPECT_TRUE(waits.delays.empty());

  // The endpoint given to this one is usable, so that the missing helper is the only reason left
  // to fail.
  APIRequestPublishStatsDetailed orphan(nullptr, "");
  EXPECT_EQ(failure_of([&] { orphan.publishStats("https://stats.test/v1", statsDocument("")); }),
            "HTTP Helper object not found");
}

// Runs the post on a thread of its own and returns what it threw.
class PostInBackground {
 public:
  explicit PostInBackground(APIRequestPublishStatsDetailed& request,
                            const std::string& endpoint = "https://stats.test/v1")
      : thread_([this, &request, endpoint] {
          // The request is held by reference and must outlive this object, while the endpoint is
          // copied because the caller's string may be a temporary.
          failure_ = failure_of([&] { request.publishStats(endpoint, statsDocument("")); });
          done_.open();
        }) {}
  // Waits for the post to end, so that the thread cannot touch the members or the request after
  // they are gone. The tests therefore declare the request and the stop source before this object.
  ~PostInBackground() { thread_.join(); }
  // The failure text once the post has ended, or "still running".
  std::string result() { return done_.wait() ? failure_ : "still running"; }

 private:
  std::string failure_;
  Latch done_;
  // Has to stay the last member: the thread starts as soon as it is constructed and uses the two
  // members above, which must exist by then.
  std::thread thread_;
};

TEST(StatisticsPost, AStopEndsTheWaitBetweenAttemptsAtOnce) {
  auto helper = std::make_shared<ScriptedHelper>(std::vector<int>{500});
  APIRequestPublishStatsDetailed request(helper, "");
  std::stop_source stop;
  request.setStopToken(stop.get_token());
  request.setTimeBound(std::chrono::hours(1));  // the real wait: 3 s after the first attempt
  PostInBackground post(request);
  // Makes sure that the first attempt has begun, so the stop cannot come before it and the count
  // of one below holds.
  ASSERT_TRUE(helper->entered.wait());
  stop.request_stop();
  // Nothing follows the prefix because the helper answered with a status and threw nothing. An
  // exception's text would be added, as in the next test.
  EXPECT_EQ(post.result(), "Request stopped ");
  EXPECT_EQ(helper->requests().size(), 1u);
}

TEST(StatisticsPost, AStopOrTheTimeBoundEndsAnAttemptUnderWay) {
  {
    auto helper = std::make_shared<ScriptedHelper>(std::vector<int>{kWaitForStop});
    APIRequestPublishStatsDetailed request(helper, "");
    std::stop_source stop;
    request.setStopToken(stop.get_token());
    request.setTimeBound(std::chrono::hours(1));
    PostInBackground post(request);
    ASSERT_TRUE(helper->entered.wait());
    stop.request_stop();
    EXPECT_EQ(post.result(), "Request stopped cancelled");
    EXPECT_TRUE(helper->sawCancel);
  }
  {
    auto helper = std::make_shared<ScriptedHelper>(std::vector<int>{kWaitForStop});
    APIRequestPublishStatsDetailed request(helper, "");
    // No stop token is set in this part, so the cancellation the helper sees can only come from
    // the 50 ms running out.
    request.setTimeBound(milliseconds(50));
    PostInBackground post(request);
    EXPECT_EQ(post.result(), "Request timed out cancelled");
    EXPECT_TRUE(helper->sawCancel);
    EXPECT_EQ(helper->requests().size(), 1u);
  }
}

TEST(StatisticsPost, AWaitThatWouldOutlastTheTimeBoundIsNotStarted) {
  auto helper = std::make_shared<ScriptedHelper>(std::vector<int>{500, 500, 200});
  RecordedWaits waits;
  APIRequestPublishStatsDetailed request(helper, "");
  request.setSleeper(waits.sleeper());
  request.setTimeBound(milliseconds(2000));  // shorter than the first wait, 3000 ms
  EXPECT_EQ(failure_of([&] { request.publishStats("https://stats.test/v1", statsDocument("")); }),
            "Request timed out ");
  // The first 500 calls for a wait of 3000 ms, more than the 2000 allowed, so the post fails at
  // once without asking the sleeper. The 200 in third place is never reached.
  EXPECT_EQ(helper->requests().size(), 1u);
  EXPECT_TRUE(waits.delays.empty());

  // The largest bound there is means none at all.
  auto patient = std::make_shared<ScriptedHelper>(std::vector<int>{kThrow});
  RecordedWaits all;
  APIRequestPublishStatsDetailed unbounded(patient, "");
  unbounded.setSleeper(all.sleeper());
  // Needs treatment of its own in the request, since adding this value to a clock's current time
  // would overflow. All seven attempts and six waits must still take place.
  unbounded.setTimeBound(milliseconds::max());
  EXPECT_EQ(failure_of([&] { unbounded.publishStats("https://stats.test/v1", statsDocument("")); }),
            "Request failed, retry count exhausted boom 7");
  EXPECT_EQ(all.delays.size(), 6u);
}

// The built-in helper against the tests' own HTTPS server.
class StatisticsPostOverHttps : public testing::Test {
 protected:
  // The helper and the proxy are set for the whole library, so they are put back after each test,
  // even one that failed halfway, to keep them from reaching the next.
  void TearDown() override {
    TransferLibrary::setHttpHelper(nullptr);
    TransferLibrary::setProxy("");
  }

  // The host must be the name the certificate below was made for, or the TLS check would refuse
  // the server.
  std::string endpoint() const { return server_.url("/v1/stats", "localhost"); }

  // Declared before the server, which is given its address: members are made in this order and
  // destroyed in reverse, so the credential outlasts the server.
  TestCredential credential_ = trusted_ca().leaf("stats", {"localhost"});
  ScriptedHttpServer server_{&credential_};
  std::shared_ptr<CppHttpHelper> helper_ = std::make_shared<CppHttpHelper>();
  RecordedWaits waits_;
};

TEST_F(StatisticsPostOverHttps, ServerErrorsAreRetriedOnNewConnectionsUntilTheServerTakesIt) {
  // Each script serves one connection, so the three of them match the three connections counted at
  // the end.
  server_.add(HttpScript().read_request().send(http_response(500, "busy")));
  server_.add(HttpScript().read_request().send(http_response(500, "busy")));
  server_.add(HttpScript().read_request().send(http_response(200, "")));
  APIRequestPublishStatsDetailed request(helper_, "");
  request.setSleeper(waits_.sleeper());
  auto document = statsDocument("Transfer Library 1.0 (unknown)");
  const std::string body = TransferStatsGenerator(*document).toJson();
  request.publishStats(endpoint(), document);

  EXPECT_EQ(waits_.delays, (std::vector<uint64_t>{3000, 6000}));
  ASSERT_TRUE(server_.wait_for_requests(3));
  // Every attempt has to carry the full headers and body again, not only the first.
  for (const auto& captured : server_.requests()) {
    EXPECT_EQ(captured.request_line, "POST /v1/stats HTTP/1.1");
    EXPECT_EQ(captured.headers.at("content-type"), "application/json");
    EXPECT_EQ(captured.headers.at("user-agent"), "transfer library 1.0 (unknown)");
    EXPECT_EQ(captured.body, body);
  }
  EXPECT_EQ(server_.connections(), 3);
}

TEST_F(StatisticsPostOverHttps, A503EndsThePostWithTheServersReason) {
  server_.add(HttpScript().read_request().send(http_response(503, "down")));
  APIRequestPublishStatsDetailed request(helper_, "");
  request.setSleeper(waits_.sleeper());
  // The text thrown does not contain the body "down", and nothing is put before it as there is
  // when the retries run out.
  EXPECT_EQ(failure_of([&] { request.publishStats(endpoint(), statsDocument("")); }), " Status");
  EXPECT_TRUE(waits_.delays.empty());
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(StatisticsPostOverHttps, APlainHttpEndpointIsRefusedOnEveryAttemptWithoutAConnection) {
  APIRequestPublishStatsDetailed request(helper_, "");
  request.setSleeper(waits_.sleeper());
  EXPECT_EQ(failure_of([&] { request.publishStats("http://localhost:1/v1", statsDocument("")); }),
            "Request failed, retry count exhausted Unsupported protocol: http");
  // The helper's refusal is an exception like any other to the request, so it goes through the
  // full back-off: seven attempts with six waits.
  EXPECT_EQ(waits_.delays.size(), 6u);
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(StatisticsPostOverHttps, AStopEndsAnAttemptOnAServerThatNeverAnswers) {
  server_.add(HttpScript().read_request().stall());
  APIRequestPublishStatsDetailed request(helper_, "");
  std::stop_source stop;
  request.setStopToken(stop.get_token());
  request.setTimeBound(std::chrono::hours(1));  // the client's own read time-out: a minute
  PostInBackground post(request, endpoint());
  // Lets the stop come only after the server has read the request, when the client has nothing
  // left to do but wait for an answer.
  ASSERT_TRUE(server_.wait_for_requests(1));
  stop.request_stop();
  // Cut short by the stop, whichever step the client was in, not by its own time-out.
  const std::string failure = post.result();
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix. The rest of the text depends on the step that was cut short.
  EXPECT_EQ(failure.rfind("Request stopped ", 0), 0u) << failure;
  EXPECT_NE(failure.find("Operation canceled"), std::string::npos) << failure;
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(StatisticsPostOverHttps, TheFactoryBindsTheLibrarysHelperAndProxy) {
  // Lets connections through to the test server's port only and asks for no login.
  TinyProxy proxy({.connect_ports = {server_.port()}, .basic_auth = ""});
  server_.add(HttpScript().read_request().send(http_response(200, "")));
  // Both settings have to be in place before the factory is called, as the request is made from
  // them and given neither here.
  TransferLibrary::setHttpHelper(helper_);
  TransferLibrary::setProxy(proxy.url());

  auto request = APIRequestFactory::createPublishStatsRequest();
  request->setSleeper(waits_.sleeper());
  request->publishStats(endpoint(), statsDocument(""));

  EXPECT_EQ(helper_->proxyUrl, proxy.url());
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The server sees a plain path and not a full address, because the request comes through a
  // tunnel. The CONNECT in the proxy's log shows that it did not go there directly.
  EXPECT_EQ(server_.requests()[0].request_line, "POST /v1/stats HTTP/1.1");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

}  // namespace
}  // namespace Brevanto::Dvt
