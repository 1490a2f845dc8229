// The manifest queue against the outside services' stand-in as the manifests'
// HTTPS collector and analytics collector: which answers delete a manifest
// and which keep it, refused and silent endpoints, a restart that takes the
// waiting files in again, and a stop that never waits out a pause or a post.
// (This program also runs under ThreadSanitizer.)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "framework/process/event_notifier.h"
#include "net/httpclient/http_client.h"
#include "net/rest/retry/retry_policy.h"
#include "tests/support/log_capture.h"
#include "tests/support/portal_process.h"
#include "tests/support/refusing_port.h"
#include "tests/support/registered_config.h"
#include "tests/support/wait.h"
#include "user/portal/manifest_queue.h"
#include "user/portal/manifest_rest_call.h"

using namespace brevanto::test;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kManifestRoute[] = "portal.manifest";
constexpr char kAnalyticsRoute[] = "collectors.analytics";
// What a "retry-frequency" second lasts here: the default 120 seconds are
// 240 ms, the least the configuration allows (30) 60 ms.
constexpr std::chrono::milliseconds kUnit{2};

// The manifest REST call as the queue meets it: the manifest posted to its
// endpoint with its bearer token, gzip-compressed, once, through the
// process's HTTP client module; every send's start time is kept.
class CollectorCall : public IManifestRestCall {
 public:
  // Keeps a reference only: the HTTP client belongs to the fixture's process, which therefore has
  // to outlive this call and the queue holding it.
  explicit CollectorCall(IHttpClientAdapter& http) : http_(http) {}

  // Notes the start time first, then posts. The lock covers only the list and is released before
  // the request, so starts() can be read while a post hangs.
  std::shared_ptr<RestResponse> send(const std::shared_ptr<ManifestObject>& manifest) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(Clock::now());
    }
    RestCallInfo info;
    info.url = manifest->getManifestEndpoint();
    info.headAndBody["head"]["Authorization"] = "Bearer " + manifest->getManifestToken();
    info.headAndBody["body"] = manifest->getManifest();
    info.callType = RestCallType::transferManifest;
    info.compressBody = true;
    // One send is one request. With retries in the client, the request counts and the gaps between
    // starts would no longer show the queue's own pauses.
    info.customRetryPolicy = std::make_shared<rest::no_retry_policy>();
    return http_.sendPostMsg(info);
  }
  // Comes from the thread that stops the queue while send() may still be blocked in another, hence
  // the atomic counter. It ends all calls of the client, not just the manifest's.
  void cancel() override {
    ++cancels_;
    dynamic_cast<HttpClient&>(http_).cancelAllRestCalls();
  }

  // Returns a copy made under the lock, because the queue may append another start while the test
  // is comparing.
  std::vector<Clock::time_point> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  int cancels() const { return cancels_; }

 private:
  IHttpClientAdapter& http_;
  std::mutex mutex_;
  std::vector<Clock::time_point> starts_;
  std::atomic<int> cancels_{0};
};

class ManifestQueueTest : public ::testing::Test {
 protected:
  // The bus is registered before any test can create a queue. The members are already built when
  // this body runs, so the process environment exists when the folder is asked for.
  ManifestQueueTest() {
    ioc::Container::add<IEventNotifier>(bus_);
    folder_ = AppEnvironment::create()->getInteractiveManifestFolder().toString();
  }
  // Stops the queue before waiting for hits: as long as it ran, it could post again and produce
  // another one.
  ~ManifestQueueTest() override {
    if (queue_) queue_->stop();
    awaitHits();
  }

  // Waits until every post's analytics hit has reached the collector, so
  // that none is still queued when the reporter goes.
  void awaitHits() {
    // The number to wait for is taken from the log: each response logged by the queue stands for
    // one hit that must arrive.
    process_.standin().wait_for_requests(
        capture_.count(logger::DEBUG, "send manifest response status: "), kAnalyticsRoute);
  }

  std::string endpoint() {
    return process_.standin().url("demo", "/REST/v4.0/portal/demo/manifest");
  }

  // A completed manifest in the interactive folder.
  fs::path manifest(const std::string& name, const std::string& endpoint,
                    const std::string& token = "t-1") {
    // The file's name doubles as the transfer id, so a received request tells which manifest it
    // was.
    Json::Value document;
    document["status"] = "COMPLETED";
    document["transferId"] = name;
    document["manifestEndpoint"] = endpoint;
    document["manifestToken"] = token;
    return file(name, document.toStyledString());
  }
  fs::path file(const std::string& name, const std::string& text) {
    // The folder may not exist yet, and an ofstream does not create one; if it is there already,
    // this does nothing.
    fs::create_directories(folder_);
    const fs::path path = folder_ / name;
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before anyone can be told of it.
    std::ofstream(path) << text;
    return path;
  }

  // The unit scales the pause of 120: 2 ms give 240 ms, one second gives two minutes. It is set
  // before the start, so the first pause already uses it.
  std::shared_ptr<ManifestQueue> makeQueue(std::chrono::milliseconds unit = kUnit) {
    auto queue = std::make_shared<ManifestQueue>(call_);
    queue->setRetryUnit(unit);
    return queue;
  }
  void start(std::chrono::milliseconds unit = kUnit) {
    queue_ = makeQueue(unit);
    queue_->start();
  }

  // Tells the queue of a manifest over the bus. Tests then wait for an effect, a request or a
  // vanished file, instead of relying on the announcement being handled on return.
  void announce(const fs::path& path) {
    UserCommandMessage command(UserCommandType::NEW_MANIFEST);
    command.setParam(user_command_params::kManifestPathKey, path.string());
    bus_->notify(command);
  }

  // The analytics hits so far as "action label".
  std::multiset<std::string> hits(std::size_t count) {
    // A multiset compares hits regardless of their order of arrival but still counts repeats, as
    // when one manifest fails four times.
    std::multiset<std::string> found;
    for (const auto& hit : process_.standin().wait_for_requests(count, kAnalyticsRoute)) {
      found.insert(hit.json()["ea"].asString() + " " + hit.json()["el"].asString());
    }
    return found;
  }

  // The order matters: members are destroyed from the last to the first, so process_ outlives the
  // call that refers to its HTTP client, and the queue.
  PortalProcess process_;
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<CollectorCall> call_ = std::make_shared<CollectorCall>(process_.http());
  fs::path folder_;
  std::shared_ptr<ManifestQueue> queue_;
  LogCapture capture_;
  // The tests and awaitHits() count DEBUG lines of the queue, so its level is lowered far enough
  // for them to be logged.
  ScopedLoggerLevel level_{"ManifestQueue", logger::TRACE};
};

}  // namespace

// One post per answer, in the table's order. 404 and 400 delete the manifest just as success does,
// since repeating the post would not help; 429 and 408 are also in the 4xx range but keep it, as
// do 500 and 503.
TEST_F(ManifestQueueTest, OnlyA2xxOrAPermanentRefusalDeletesTheManifest) {
  struct Case {
    int status;
    bool deleted;
    // The analytics action and label; the label is "none" on success and the status on failure.
    const char* hit;
  };
  const Case cases[] = {
      {200, true, "send-manifest-success none"}, {204, true, "send-manifest-success none"},
      {404, true, "send-manifest-failed 404"},   {400, true, "send-manifest-failed 400"},
      {500, false, "send-manifest-failed 500"},  {503, false, "send-manifest-failed 503"},
      {429, false, "send-manifest-failed 429"},  {408, false, "send-manifest-failed 408"},
  };
  std::vector<StandinAnswer> answers;
  for (const Case& c : cases) answers.push_back(standin_status(c.status, "{\"result\":\"X\"}"));
  process_.standin().script(kManifestRoute, answers);
  // A pause of two minutes: only the announcements post.
  start(std::chrono::seconds(1));

  std::multiset<std::string> expectedHits;
  std::size_t posted = 0;
  for (const Case& c : cases) {
    const std::string name = "m" + std::to_string(c.status) + ".json";
    const fs::path path = manifest(name, endpoint());
    announce(path);
    // The count is cumulative: the third case waits for three requests in all. Waiting here also
    // keeps post and scripted answer in step.
    const auto seen = process_.standin().wait_for_requests(++posted, kManifestRoute);
    // Has to stop the test on failure, because the lines below use seen.back().
    ASSERT_EQ(seen.size(), posted) << c.status;
    EXPECT_EQ(seen.back().header("authorization"), "Bearer t-1");
    EXPECT_TRUE(seen.back().body_gzip);
    EXPECT_EQ(seen.back().json()["transferId"].asString(), name);
    EXPECT_EQ(seen.back().json()["manifestEndpoint"].asString(), endpoint())
        << "the whole document goes";
    if (c.deleted) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(path); })) << c.status;
    } else {
      // The file exists before the answer is handled too, so its presence alone proves little. The
      // wait for the path to return to the queue shows that the answer was processed and the
      // manifest kept.
      EXPECT_TRUE(wait_until([&] {
        const auto queued = queue_->queued();
        return std::find(queued.begin(), queued.end(), path.string()) != queued.end();
      })) << c.status;
      EXPECT_TRUE(fs::exists(path)) << c.status;
    }
    expectedHits.insert(c.hit);
  }
  EXPECT_EQ(hits(expectedHits.size()), expectedHits);
}

// No announcement is needed: the file is in the folder before the start and is taken in from
// there.
TEST_F(ManifestQueueTest, ARefusedConnectionKeepsTheManifestAndThePauseGrows) {
  RefusingPort refusing;
  const fs::path path =
      manifest("refused.json", "https://127.0.0.1:" + std::to_string(refusing.port()) + "/m");
  start(std::chrono::milliseconds(1));  // 120 ms between posts, 240 after a kept one, ...
  ASSERT_TRUE(wait_until([&] { return call_->starts().size() >= 4; }));
  const auto starts = call_->starts();
  const auto period = std::chrono::milliseconds(120);
  for (std::size_t n = 1; n < 4; ++n) {
    // Each kept manifest doubles the pause: at least 240 ms before the second post, 480 before the
    // third, 960 before the fourth. Only lower bounds are checked, as a busy machine can make a
    // pause longer but not shorter.
    EXPECT_GE(starts[n] - starts[n - 1], period * (1 << n)) << "pause " << n;
  }
  EXPECT_TRUE(fs::exists(path));
  // Three and not four: the fourth post has started, but its outcome need not be logged yet.
  EXPECT_GE(capture_.count(logger::DEBUG, "Should not delete manifest file: " + path.string()), 3u);
  // Without an HTTP answer there is no status to report; the label is then 4294967295, the largest
  // 32-bit unsigned value.
  EXPECT_EQ(hits(4).count("send-manifest-failed 4294967295"), 4u);
}

// Stops the queue in the middle of a post and starts the same object again, with the file on disk
// as the only thing carried over.
TEST_F(ManifestQueueTest, ASilentEndpointKeepsTheManifestAndStopEndsThePostUnderWay) {
  const fs::path path = manifest("silent.json", endpoint());
  process_.standin().script(kManifestRoute, {standin_delay(600)});
  start(std::chrono::seconds(1));
  announce(path);
  // The request must have arrived before the stop, or the test would end a pause instead of a post
  // under way.
  ASSERT_EQ(process_.standin().wait_for_requests(1, kManifestRoute).size(), 1u);

  const auto before = Clock::now();
  queue_->stop();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  // A stop that merely waited for the answer would not call cancel(); this shows that the post was
  // ended.
  EXPECT_GE(call_->cancels(), 1);
  EXPECT_TRUE(fs::exists(path)) << "no answer: the manifest stays";

  // The next start takes it in again; the endpoint answers now.
  process_.standin().script(kManifestRoute, {standin_status(200, "{\"result\":\"SUCCESS\"}")});
  // Back to the short unit, because a start is followed by a full pause and that would be two
  // minutes with the old one.
  queue_->setRetryUnit(kUnit);
  queue_->start();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(path); }));
  // Two in total: the one cut off and the one answered.
  EXPECT_EQ(process_.standin().requests(kManifestRoute).size(), 2u);
}

// Fills the folder with nine entries, of which six are taken in and three are posted. Covers the
// scan at the start, the pace of the posts and what happens to files that cannot be posted.
TEST_F(ManifestQueueTest, WaitingFilesArePostedOnePerPauseAfterAStartAndStrangersAreSetAside) {
  const fs::path first = manifest("a.json", endpoint());
  const fs::path second = manifest("b.json", endpoint());
  const fs::path third = manifest("c.json", endpoint());
  // Breaks off inside the array but holds a token, so the log can be checked for it afterwards.
  const fs::path broken =
      file("broken.json", "{\"status\":\"COMPLETED\",\"manifestToken\":\"s3cret\",\"files\":[");
  const fs::path empty = file("empty.json", "");
  // Valid JSON whose endpoint has the wrong type and thus counts as none; it must leave the folder
  // without a post.
  const fs::path noEndpoint =
      file("no-endpoint.json", "{\"status\":\"COMPLETED\",\"manifestEndpoint\":5}");
  // Named like a temporary file of a save in progress. It starts with a dot and does not end in
  // .json, so the scan has to pass over it.
  const fs::path replacing = file(".a.json.tmp-Xy12ab", "{\"manifestEndpoint\":\"https://x/\"}");
  // A directory may have a manifest's name too; neither it nor the file inside may be taken in.
  fs::create_directories(folder_ / "folder.json");
  file("folder.json/inner.json", "{}");
  const TempDir elsewhere;
  // The target is a usable manifest with the right endpoint, so following the link would show up
  // as a fourth post.
  fs::create_symlink(
      elsewhere.write("target.json", "{\"manifestEndpoint\":\"" + endpoint() + "\"}"),
      folder_ / "link.json");

  const auto started = Clock::now();
  start();
  // Asked directly after start(), so the scan has to be complete when start() returns. The full
  // pause before the first post leaves time to see all six.
  ASSERT_EQ(queue_->queued().size(), 6u)
      << "three manifests, the broken, the empty and the one without endpoint";
  ASSERT_EQ(process_.standin().wait_for_requests(3, kManifestRoute).size(), 3u);
  EXPECT_GE(call_->starts().front() - started, std::chrono::milliseconds(240))
      << "the first a full pause after the start";
  for (std::size_t n = 1; n < call_->starts().size(); ++n) {
    EXPECT_GE(call_->starts()[n] - call_->starts()[n - 1], std::chrono::milliseconds(240))
        << "one per pause";
  }
  // Waits for the three that are not posted as well, since the third request may arrive while some
  // of them are still queued.
  EXPECT_TRUE(wait_until([&] {
    return queue_->queued().empty() && !fs::exists(first) && !fs::exists(second) &&
           !fs::exists(third) && !fs::exists(noEndpoint) && !fs::exists(broken) &&
           !fs::exists(empty);
  }));
  // Set aside unread, never deleted.
  EXPECT_EQ(TempDir::read(folder_ / "unreadable" / "broken.json"),
            "{\"status\":\"COMPLETED\",\"manifestToken\":\"s3cret\",\"files\":[");
  EXPECT_TRUE(fs::exists(folder_ / "unreadable" / "empty.json"));
  EXPECT_FALSE(capture_.contains("s3cret"));
  // Neither replaced files, folders nor links are touched.
  EXPECT_TRUE(fs::exists(replacing));
  EXPECT_TRUE(fs::exists(folder_ / "folder.json" / "inner.json"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.json"));
  // Still three at the end: none of the other entries caused a request.
  EXPECT_EQ(process_.standin().requests(kManifestRoute).size(), 3u);
}

// The pause here lasts two minutes, so the limit of 30 seconds tells an interrupted pause from one
// waited out and leaves room for a slow machine.
TEST_F(ManifestQueueTest, StopDuringAPauseReturnsPromptlyAndTheFilesStay) {
  const fs::path path = manifest("waiting.json", endpoint());
  start(std::chrono::seconds(1));
  ASSERT_EQ(queue_->queued().size(), 1u);
  const auto before = Clock::now();
  queue_->stop();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30)) << "not the two minutes of the pause";
  // Stopping empties the list in memory but leaves the file, from which a later start takes it in
  // again.
  EXPECT_TRUE(queue_->queued().empty());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(process_.standin().requests(kManifestRoute).empty());
  // A second stop, and a queue destroyed while it waits, are as quick.
  queue_->stop();
  auto other = makeQueue(std::chrono::seconds(1));
  other->start();
  const auto destroyed = Clock::now();
  // Drops the last reference, so the destructor runs here and must end the pause itself, without a
  // stop() beforehand.
  other.reset();
  EXPECT_LT(Clock::now() - destroyed, std::chrono::seconds(30));
}

// An announced path comes from outside the queue, so it is held to the folder: a file elsewhere, a
// link, a directory, a path with ".." and a relative one must all be ignored.
TEST_F(ManifestQueueTest, AnAnnouncedPathOutsideTheFolderIsNeitherReadNorRemoved) {
  start(std::chrono::seconds(1));
  const TempDir elsewhere;
  // Complete and with a working endpoint, so that a queue which did read the file would post it
  // and be noticed.
  const std::string manifestText =
      "{\"manifestEndpoint\":\"" + endpoint() + "\",\"manifestToken\":\"t\"}";
  const fs::path outside = elsewhere.write("m.json", manifestText);
  // A broken file inside the folder would be moved to "unreadable"; this one lies elsewhere and
  // has to stay where it is.
  const fs::path broken = elsewhere.write("broken.json", "[");
  fs::create_directories(folder_);
  fs::create_symlink(outside, folder_ / "link.json");
  fs::create_directories(folder_ / "dir.json");
  for (const fs::path& path :
       {outside, broken, folder_ / "link.json", folder_ / "dir.json",
        folder_ / ".." / "interactive" / "x.json", fs::path("relative.json")}) {
    announce(path);
  }
  // The bus handles announcements in order: one more that posts marks the end.
  process_.standin().script(kManifestRoute, {standin_status(200)});
  const fs::path last = manifest("last.json", endpoint());
  announce(last);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(last); }));
  // The single request is that of last.json, since the six before it were handled earlier and
  // would have been counted by now.
  EXPECT_EQ(process_.standin().requests(kManifestRoute).size(), 1u);
  EXPECT_EQ(TempDir::read(outside), manifestText);
  EXPECT_EQ(TempDir::read(broken), "[");
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.json"));
  EXPECT_TRUE(fs::is_directory(folder_ / "dir.json"));
}

// A queue made without a call still runs its rounds: it treats each manifest as not delivered and
// keeps it.
TEST_F(ManifestQueueTest, WithoutAPostCallManifestsStayOnDisk) {
  const fs::path path = manifest("kept.json", endpoint());
  auto queue = std::make_shared<ManifestQueue>();
  queue->setRetryUnit(std::chrono::milliseconds(1));
  queue->start();
  // Waits for the second such line, which comes only after another pause: the manifest was kept
  // and tried again.
  ASSERT_TRUE(wait_until(
      [&] { return capture_.count(logger::DEBUG, "Should not delete manifest file: ") >= 2; }));
  // The fixture's destructor knows only queue_, so this local queue has to be stopped here, before
  // the hits are counted.
  queue->stop();
  awaitHits();
  EXPECT_TRUE(fs::exists(path));
}

// With the program's own manifest call: an endpoint outside the portal's
// domain can never be posted to, so the manifest is removed instead of being
// tried again every pause; a manifest for the portal is delivered.
TEST_F(ManifestQueueTest, TheProgramsCallDeliversToThePortalAndDropsAForeignEndpoint) {
  process_.standin().script(kManifestRoute, {standin_status(200, "{\"result\":\"SUCCESS\"}")});
  const fs::path foreign = manifest("foreign.json", "https://collector.elsewhere.example/m");
  const fs::path portal = manifest("portal.json", endpoint());
  // Uses the program's ManifestRestCall instead of CollectorCall, since the refusal of a foreign
  // endpoint is what is tested.
  queue_ = std::make_shared<ManifestQueue>(std::make_shared<ManifestRestCall>());
  queue_->setRetryUnit(kUnit);
  queue_->start();
  // Both files disappear, one after delivery and one without a post, so this alone does not tell
  // the cases apart; the warning and the single request below do.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(foreign) && !fs::exists(portal); }));
  EXPECT_EQ(capture_.count(logger::WARN, "manifest cannot be sent, removed: " + foreign.string()),
            1u);
  const auto posted = process_.standin().requests(kManifestRoute);
  ASSERT_EQ(posted.size(), 1u);
  // The transfer id is the file's name, which proves that the delivered manifest was the portal's.
  EXPECT_EQ(posted[0].json()["transferId"].asString(), "portal.json");
}
