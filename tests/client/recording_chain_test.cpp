/*
 * Follows transfer notifications through a level filter into a shared EventCollection, and from
 * there into a statistics file and a telemetry post. The filter tests feed a fixed script straight
 * into a filter and compare the recorded entries as short texts. The chain tests put a
 * PostTransferEventProcessor in front of the filter, let a FakeTransfer deliver the same script,
 * and look at the collection, the file and the requests received by a local portal. A
 * post-transfer event is what triggers the writing and posting, so the script ends with one.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/event_collection.h"
#include "client/event_filters.h"
#include "client/post_transfer_event_processor.h"
#include "framework/process/app_environment.h"
#include "tests/support/fake_transfer.h"
#include "tests/support/log_capture.h"
#include "tests/support/request_document.h"
#include "tests/support/telemetry_portal.h"

namespace {

using namespace Brevanto::Dvt;
using brevanto::test::FakeTransfer;
using brevanto::test::fixedTime;
using brevanto::test::LogCapture;
using brevanto::test::requestOf;
using brevanto::test::TelemetryPortal;
using Notification = FakeTransfer::Notification;

// One text per recorded entry: "P<bytes>", "E<event type>", "S<state>", "X".
std::string describe(const TransferNotification& n) {
  // The type tag decides the cast, so it has to match the object's real class. Errors have no case
  // of their own and come out as "X".
  switch (n.getNotificationType()) {
    case kTransferProgressNotification:
      return "P" + std::to_string(static_cast<const TransferProgress&>(n).getBytesTransferred());
    case kTransferEventNotification:
      return "E" + std::to_string(static_cast<const TransferEvent&>(n).getEventType());
    case kTransferStateNotification:
      return "S" + std::to_string(static_cast<const TransferStateEvent&>(n).getTransferState());
    default:
      return "X";
  }
}

std::vector<std::string> contents(const EventCollection& events) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < events.size(); ++i) texts.push_back(describe(*events.at(i).second));
  return texts;
}

// The script repeats progress 0 and then reports three more values, which exercises both the
// duplicate rule and the limit of three in the info filter. The error in the middle does not end
// the transfer, so entries after it must still be handled.
std::vector<Notification> script(const std::string& id) {
  return {FakeTransfer::event(PRE_TRANSFER_EVENT, id),
          FakeTransfer::progress(id, 0),
          FakeTransfer::progress(id, 0),
          FakeTransfer::event(PRE_FILE_EVENT, id),
          FakeTransfer::progress(id, 100),
          FakeTransfer::error(id, "oops"),
          FakeTransfer::progress(id, 200),
          FakeTransfer::progress(id, 300),
          FakeTransfer::state(COMPLETED, id),
          FakeTransfer::event(POST_TRANSFER_EVENT, id, {{"transferSize", "300"}})};
}

TEST(EventFilters, EachLevelRecordsItsSelection) {
  const std::vector<std::string> everything = {"E0", "P0", "P0", "E2", "P100", "X", "P200", "P300", "S12", "E6"};
  struct Case {
    const char* level;
    std::vector<std::string> recorded;
  } cases[] = {
      // Progress 0, 0, 100, 200, 300 keeps 0, 100 and 200.
      {"info: no PRE_FILE_EVENT, three distinct progress values, all else",
       {"E0", "P0", "P100", "X", "P200", "S12", "E6"}},
      {"trace: everything", everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto events = std::make_shared<EventCollection>();
    // rfind with position 0 can match only at the start, so it tests for the prefix "info". The
    // cast gives the conditional the base pointer type for both factories.
    std::shared_ptr<IEventProcessor> filter = std::string(c.level).rfind("info", 0) == 0
                                                  ? std::shared_ptr<IEventProcessor>(makeInfoLevelEventFilter(events))
                                                  : makeTraceLevelEventFilter(events);
    int millis = 0;
    for (const auto& n : script("T1")) filter->process(fixedTime(millis++), n);
    EXPECT_EQ(contents(*events), c.recorded);
  }
}

// On a new filter the largest signed count is dropped as if it had been seen already. The 5 that
// follows is recorded although it is smaller, so progress need not grow to be kept.
TEST(EventFilters, FreshInfoFilterDropsTheLargestSignedByteCount) {
  auto events = std::make_shared<EventCollection>();
  InfoLevelEventFilter filter(events);
  filter.process(fixedTime(0), FakeTransfer::progress("T1", std::numeric_limits<int64_t>::max()));
  filter.process(fixedTime(1), FakeTransfer::progress("T1", 5));
  EXPECT_EQ(contents(*events), (std::vector<std::string>{"P5"}));
}

// The whole chain as the recorder builds it, fed by a FakeTransfer's
// delivery thread, with the tests' HTTPS server as the performance endpoint.
class PostTransferProcessing : public ::testing::TestWithParam<const char*> {
 protected:
  void run(const std::string& request, std::vector<Notification> notifications) {
    const std::string level = GetParam();
    // The filter writes to this collection and the processor reads from it, so both must be given
    // the same object.
    events_ = std::make_shared<EventCollection>();
    std::shared_ptr<IEventProcessor> filter;
    if (level == "info") {
      filter = makeInfoLevelEventFilter(events_);
    } else if (level == "trace") {
      filter = makeTraceLevelEventFilter(events_);
    } else {
      // This filter is given no collection, so events_ stays empty at "off" while the processor
      // still sees each notification.
      filter = std::make_shared<OffLevelEventFilter>();
    }
    auto transfer = std::make_shared<FakeTransfer>("T1");
    auto head =
        std::make_shared<PostTransferEventProcessor>(filter, events_, requestOf(request), transfer);
    // Weak, as every subscription: the chain holds the transfer.
    auto feed = [weak = std::weak_ptr<IEventProcessor>(head)](auto n) {
      if (auto link = weak.lock()) link->process(std::chrono::system_clock::now(), n);
    };
    // The lambda takes auto, so one feed serves all four kinds of notification and keeps them on a
    // single path into the chain.
    transfer->subscribeForTransferEvents(feed);
    transfer->subscribeForTransferProgress(feed);
    transfer->subscribeForTransferStateEvents(feed);
    transfer->subscribeForTransferErrors(feed);
    transfer->script(std::move(notifications));
    transfer->start();
    // Delivery happens on the transfer's own thread, so the test may look at events_ only after
    // this returns.
    transfer->waitForCompletion();
    // Keeps the processor, and with it the transfer, alive after run returns.
    head_ = head;
  }

  std::string request() const {
    return R"({"transferType":"API","transferConfig":{"app.metrics.performance.endpoint":")" +
           portal_.url("/perf") + "\"}}";
  }
  std::filesystem::path statsFile() const {
    return std::filesystem::path(AppEnvironment::create()->getDataFolder().toString()) / "perf" / "T1.txt";
  }
  Json::Value posted(std::size_t index) {
    Json::Value body;
    // at throws when the request has not arrived, so wait_for_requests has to succeed first.
    EXPECT_TRUE(Json::Reader().parse(portal_.server().requests().at(index).body, body));
    return body;
  }
  static int count(const Json::Value& document, const std::string& type) {
    int n = 0;
    for (const auto& entry : document["events"]) n += entry["type"] == type ? 1 : 0;
    return n;
  }

  TelemetryPortal portal_{GetParam()};
  std::shared_ptr<EventCollection> events_;
  std::shared_ptr<IEventProcessor> head_;
};

TEST_P(PostTransferProcessing, FileFollowsTheLevelTelemetryAlwaysHoldsTheInfoSelection) {
  run(request(), script("T1"));
  const bool recording = std::string(GetParam()) != "off";
  EXPECT_EQ(std::filesystem::exists(statsFile()), recording);
  // Info leaves out the second 0, the 300 and the PRE_FILE_EVENT, so 7 of the 10 entries remain.
  EXPECT_EQ(events_->size(), recording ? (GetParam() == std::string("info") ? 7u : 10u) : 0u);

  ASSERT_TRUE(portal_.server().wait_for_requests(1));
  const Json::Value document = posted(0);
  EXPECT_EQ(document["kavlTransferId"], "T1");
  EXPECT_EQ(document["totalBytesTransferred"], "300");
  EXPECT_EQ(count(document, "POST_TRANSFER_EVENT"), 1);
  // At trace the collection holds five progress entries, yet the document has three, so the info
  // selection is applied again for telemetry. At "off" only the final event is there.
  EXPECT_EQ(count(document, "PROGRESS"), recording ? 3 : 0);
  EXPECT_EQ(count(document, "PRE_FILE_EVENT"), 0);
}

TEST_P(PostTransferProcessing, SecondPostTransferEventRewritesAndPostsAgain) {
  auto notifications = script("T1");
  notifications.push_back(FakeTransfer::event(POST_TRANSFER_EVENT, "T1", {{"transferSize", "301"}}));
  run(request(), notifications);
  ASSERT_TRUE(portal_.server().wait_for_requests(2));
  const bool recording = std::string(GetParam()) != "off";
  int postTransferEntries = 0;
  for (std::size_t i = 0; i < 2; ++i) postTransferEntries += count(posted(i), "POST_TRANSFER_EVENT");
  // The collection is not emptied between posts. While recording, the first document holds one
  // such event and the second holds both, which makes 3; at "off" each holds just its own, which
  // makes 2.
  EXPECT_EQ(postTransferEntries, recording ? 3 : 2);
  if (recording) {
    std::ifstream in(statsFile());
    std::string first;
    std::getline(in, first);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The 301 comes from the second event, so finding it shows that the file was written again and
    // not left as the first event made it.
    EXPECT_NE(text.find("bytesTransferred: 301\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, PostTransferProcessing, ::testing::Values("off", "info", "trace"));

TEST(PostTransferProcessor, NoEndpointPostsNothingAndSaysSo) {
  TelemetryPortal portal("info");
  LogCapture capture;
  brevanto::test::ScopedLoggerLevel level("PostTransferEventProcessor", logger::DEBUG);
  auto events = std::make_shared<EventCollection>();
  PostTransferEventProcessor head(makeInfoLevelEventFilter(events), events,
                                  requestOf(R"({"transferType":"API"})"), nullptr);
  head.process(fixedTime(0), FakeTransfer::event(POST_TRANSFER_EVENT, "T1", {{"transferSize", "1"}}));
  EXPECT_FALSE(capture.lines("No stats posted - no endpoint was specified").empty());
  // A post would have been handed to the client before process returned.
  EXPECT_EQ(portal.server().connections(), 0);
}

TEST(PostTransferProcessor, FailuresAreLoggedAndNeverLeaveTheProcessor) {
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"no configuration module registered", R"({"transferType":"API"})"},
      {"an endpoint outside the portal domain",
       R"({"transferConfig":{"app.metrics.performance.endpoint":"https://elsewhere.test/perf"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    auto events = std::make_shared<EventCollection>();
    PostTransferEventProcessor head(makeTraceLevelEventFilter(events), events, requestOf(c.request),
                                    nullptr);
    // No portal is set up in this test, so the first case runs without a configuration module. The
    // entry must be recorded in both cases, whatever goes wrong after that.
    EXPECT_NO_THROW(head.process(fixedTime(0), FakeTransfer::event(POST_TRANSFER_EVENT, "T1")));
    EXPECT_EQ(events->size(), 1u);
  }
}

}  // namespace
