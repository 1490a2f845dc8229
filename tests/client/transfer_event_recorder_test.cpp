/*
 * Plays scripted notifications through a recorder wrapped around a fake transfer and compares what
 * the layer above receives with what the recorder keeps. The recording level comes from a
 * TelemetryPortal, which has to exist before the recorder is run; without one nothing is recorded,
 * yet the notifications still pass. A run loads the script, calls init, subscribes, starts and
 * waits for completion, and after that the tests read the results. The later tests cover a
 * recording chain that throws, refused arguments and the release of the chain.
 */
#include "client/transfer_event_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_transfer.h"
#include "tests/support/log_capture.h"
#include "tests/support/request_document.h"
#include "tests/support/telemetry_portal.h"
#include "tests/support/wait.h"

namespace {

using namespace Brevanto::Dvt;
using brevanto::test::FakeTransfer;
using brevanto::test::LogCapture;
using brevanto::test::TelemetryPortal;
using Notification = FakeTransfer::Notification;

// Builds new objects at each call, so a fresh script can be compared with a received one by type
// and count but not by pointer. Its ten entries give the counts used below: info leaves out the
// file event and one progress, 10 - 2 = 8.
std::vector<Notification> script() {
  return {FakeTransfer::state(STARTED, "T1"),
          FakeTransfer::event(PRE_TRANSFER_EVENT, "T1"),
          FakeTransfer::event(PRE_FILE_EVENT, "T1"),
          FakeTransfer::progress("T1", 10),
          FakeTransfer::progress("T1", 20),
          FakeTransfer::progress("T1", 30),
          FakeTransfer::progress("T1", 40),
          FakeTransfer::error("T1", "retrying"),
          FakeTransfer::state(COMPLETED, "T1"),
          FakeTransfer::event(POST_TRANSFER_EVENT, "T1", {{"transferSize", "40"}})};
}

// What the layer above the recorder (the publisher) receives, from the
// transfer's delivery thread.
struct Above {
  std::mutex mutex;
  std::vector<Notification> received;

  void subscribe(Transfer& layer) {
    // One generic handler serves the four kinds of notification and stores them as the base type
    // in a single list, which preserves their order across kinds. The lock covers the push because
    // deliveries come from the transfer's thread.
    auto keep = [this](auto n) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(n);
    };
    layer.subscribeForTransferEvents(keep);
    layer.subscribeForTransferStateEvents(keep);
    layer.subscribeForTransferErrors(keep);
    layer.subscribeForTransferProgress(keep);
  }
};

// The recorder as the factory makes it, over a FakeTransfer, run to its end.
struct RecordedRun {
  explicit RecordedRun(std::vector<Notification> notifications = script()) {
    fake->script(std::move(notifications));
    recorder->init();
    above.subscribe(*recorder);
    recorder->start();
    recorder->waitForCompletion();
  }
  template <typename Recorder>
  static std::shared_ptr<TransferEventRecorder> make(std::shared_ptr<FakeTransfer> fake) {
    return std::make_shared<Recorder>(fake, brevanto::test::requestOf(R"({"transferType":"API"})"));
  }

  std::shared_ptr<FakeTransfer> fake = std::make_shared<FakeTransfer>("T1");
  // Made from fake, so it must stay declared after it; both are ready before the constructor body
  // runs.
  std::shared_ptr<TransferEventRecorder> recorder = make<TransferEventRecorder>(fake);
  Above above;
};

TEST(TransferEventRecorder, RecordsTheLevelsSelectionAndPassesEverythingOnInOrder) {
  struct Case {
    const char* level;
    std::size_t recorded;
  } cases[] = {
      {"off", 0},     // the default: nothing kept
      {"info", 8},    // no PRE_FILE_EVENT, three of the four progress values
      {"trace", 10},  // everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TelemetryPortal portal(c.level);
    RecordedRun run;
    ASSERT_EQ(run.above.received.size(), script().size());
    const auto expected = script();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(run.above.received[i]->getNotificationType(), expected[i]->getNotificationType()) << i;
    }
    auto recorded = run.recorder->recorded();
    ASSERT_EQ(recorded->size(), c.recorded);
    for (std::size_t i = 0; i < recorded->size(); ++i) {
      // The very objects the layer above got, stamped in arrival order.
      EXPECT_NE(std::find(run.above.received.begin(), run.above.received.end(), recorded->at(i).second),
                run.above.received.end());
      if (i > 0) {
        // Equal stamps are allowed, as two notifications can arrive within one clock tick.
        EXPECT_LE(recorded->at(i - 1).first, recorded->at(i).first);
      }
    }
  }
}

// A chain that fails on every notification, with a standard exception or
// anything else.
template <bool Standard>
class FailingRecorder : public TransferEventRecorder {
 public:
  using TransferEventRecorder::TransferEventRecorder;

 protected:
  // A call from the base constructor would not reach this override, so the chain has to be built
  // later than construction. The second variant throws an int because a handler for std::exception
  // does not catch it.
  std::shared_ptr<IEventProcessor> makeEventFilter() override {
    struct Throwing : IEventProcessor {
      void process(Time, Notification) override {
        if (Standard) throw std::runtime_error("disk on fire");
        throw 42;
      }
    };
    return std::make_shared<Throwing>();
  }
};

TEST(TransferEventRecorder, AFailingChainIsLoggedAndTheSubscribersStillGetEveryNotification) {
  TelemetryPortal portal("trace");
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "std::exception" : "not a std::exception");
    LogCapture capture;
    auto fake = std::make_shared<FakeTransfer>("T1");
    fake->script(script());
    auto recorder = standard ? RecordedRun::make<FailingRecorder<true>>(fake) : RecordedRun::make<FailingRecorder<false>>(fake);
    recorder->init();
    Above above;
    above.subscribe(*recorder);
    recorder->start();
    recorder->waitForCompletion();
    EXPECT_EQ(above.received.size(), script().size());
    EXPECT_EQ(above.received.back()->getNotificationType(), kTransferEventNotification);
    // One log line per notification: a failure must not switch recording off or end the delivery,
    // so all ten are tried and logged.
    EXPECT_EQ(capture.lines("Recording a transfer notification failed").size(), script().size());
  }
}

TEST(TransferEventRecorder, WithoutAConfigurationNothingIsRecordedAndNothingLost) {
  LogCapture capture;
  RecordedRun run;
  EXPECT_EQ(run.above.received.size(), script().size());
  EXPECT_EQ(run.recorder->recorded()->size(), 0u);
  EXPECT_TRUE(capture.contains("Not recording transfer events"));
}

TEST(TransferEventRecorder, AnEmptySubscriberOrRequestIsRefused) {
  auto recorder = RecordedRun::make<TransferEventRecorder>(std::make_shared<FakeTransfer>("T1"));
  EXPECT_THROW(recorder->subscribeForTransferEvents(Transfer::EventHandler()), std::invalid_argument);
  EXPECT_THROW(recorder->subscribeForTransferProgress(Transfer::ProgressHandler()), std::invalid_argument);
  EXPECT_THROW(TransferEventRecorder(std::make_shared<FakeTransfer>("T2"), nullptr),
               std::invalid_argument);
}

// The inner transfer keeps the recorder's subscriptions and the recorder's
// chain keeps the inner transfer: only weak subscriptions let both go.
TEST(TransferEventRecorder, DroppingTheRecorderReleasesTheWholeChain) {
  // At trace the recorder holds notifications as well, so the release is checked on a recorder
  // with content.
  TelemetryPortal portal("trace");
  // Weak references watch the two objects without keeping them; the test's strong ones end with
  // the block.
  std::weak_ptr<FakeTransfer> fake;
  std::weak_ptr<TransferEventRecorder> recorder;
  {
    RecordedRun run;
    fake = run.fake;
    recorder = run.recorder;
  }
  // The last delivery's share goes on a thread of its own, shortly after.
  EXPECT_TRUE(brevanto::test::wait_until([&] { return recorder.expired() && fake.expired(); }));
}

}  // namespace
