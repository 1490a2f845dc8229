// The outer layer of a transfer turns its notifications into application
// events that every user session receives over the real transfer event bus,
// writes the manifest of a finished transfer, and hands every notification on
// to the subscriber unchanged.

#include "client/transfer_event_publisher.h"

#include <json/value.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/manifest_file.h"
#include "foundation/module/ioc_container.h"
#include "foundation/logfiles/log_init.h"
#include "framework/link/session_controller.h"
#include "framework/process/transfer_event_bus.h"
#include "framework/process/zelk_topic.h"
#include "requests/statistics_parser.h"
#include "tests/support/fake_transfer.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_connection.h"
#include "tests/support/request_document.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::FakeTransfer;
using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::RecordingConnection;
using brevanto::test::requestOf;
using brevanto::test::TempDir;
using brevanto::test::TempHome;
namespace dvt = Brevanto::Dvt;
namespace fs = std::filesystem;

constexpr char kId[] = "T-1";
constexpr char kGenerateManifest[] = "com.brevanto.interactivetransfer.engine.generate_manifest";
constexpr char kApiRequest[] = R"({"transferType":"API","progressThrottle":"10"})";

// The fake transfer answers the manifest questions the way the library does:
// from its generate-manifest property and its statistics record.
class ManifestingTransfer : public FakeTransfer {
 public:
  using FakeTransfer::FakeTransfer;
  bool isGenerateManifest() override { return getProperty(kGenerateManifest) == "true"; }
  // The record given to setStats comes back unchanged, so a test can compare the manifest's text
  // with the JSON it makes from that same record.
  dvt::TransferStats getFileStatusList() override { return getStats(); }
};

// Lets through the notifications whose bytes are not marked to be dropped,
// and keeps the period it was given.
class ScriptedThrottler : public IProgressThrottler {
 public:
  // A marker value, not a limit: a progress of exactly 999 bytes is held back, and 998 or 1000
  // would pass. The decision takes no account of time or of the period, so the outcome does not
  // depend on how fast a test runs.
  static constexpr std::uint64_t kDrop = 999;
  void setPeriod(unsigned seconds) override { period = seconds; }
  bool shouldPublish(const std::shared_ptr<dvt::TransferProgress>& progress) override {
    return progress->getBytesTransferred() != kDrop;
  }
  unsigned period = 0;
};

// What a session sent, in a line: the category or "progress", then the
// members that differ from a fresh event. The log file is the process's own,
// set once per process, so it is looked at on its own.
std::string wire(const Json::Value& sent) {
  if (sent["type"].asString() == "transfer_progress_event") {
    return "progress " + sent["bytes_transferred"].asString() + "/" +
           sent["bytes_total"].asString() + " " + sent["percent_complete"].asString() + "% eta " +
           sent["time_remaining"].asString() + " rate " + sent["transfer_rate"].asString() +
           " ctrl_sent " + sent["ctrlplane_packets_sent"].asString() + " data_read " +
           sent["dataplane_bytes_read"].asString() + " files_failed " +
           sent["files_failed"].asString();
  }
  // An empty code_msg leaves two spaces before the first member, as in "event 0
  // connectedServer=s"; the expected lines rely on that.
  std::string line = sent["category"].asString() + " " + sent["code"].asString() + " " +
                     sent["code_msg"].asString();
  // jsoncpp returns member names in sorted order, so the line does not depend on the order in
  // which the attributes were scripted: status, transferSize, destination comes out as
  // destination, status, transferSize.
  for (const std::string& key : sent.getMemberNames()) {
    static const std::vector<std::string> fixed = {"type", "transfer_id", "category", "code",
                                                   "code_msg", "logFile"};
    if (std::find(fixed.begin(), fixed.end(), key) != fixed.end()) continue;
    const std::string value = sent[key].asString();
    // Members at their initial value are left out. An empty usedRelay vanishes this way, and so
    // does a transferSize of 0, while a 0 in another member would be shown.
    if (value.empty() || (key == "transferSize" && value == "0")) continue;
    line += " " + key + "=" + value;
  }
  return line;
}

class TransferEventPublisherTest : public ::testing::Test {
 protected:
  // The publisher takes no bus as an argument, so the test registers one in the container under
  // the broker interface before a publisher is made. Two sessions of the same user then listen,
  // which lets sent() check that both get the same events.
  void SetUp() override {
    bus = std::make_shared<TransferZELKEventBus>();
    ioc::Container::add<IAppTransferEventBroker>(bus);
    bus->initialize();
    for (auto& connection : users) {
      connection = std::make_shared<RecordingConnection>();
      sessionsKept.push_back(sessions.createSession(connection, "BrevantoUser"));
    }
    transfer = std::make_shared<ManifestingTransfer>(kId);
  }
  // Listeners go before the bus they listen to. The container is reached through static calls and
  // outlives the fixture, so it is emptied last to keep this test's bus from being found by the
  // next one.
  void TearDown() override {
    sessionsKept.clear();
    sessions.stop();
    bus->stop();
    ioc::Container::clear();
  }

  // Builds the publisher over the fake transfer, plays the script through it
  // and waits until the bus delivered everything published.
  void run(std::vector<FakeTransfer::Notification> script, const std::string& request = kApiRequest) {
    // The order matters: the publisher is owned by a shared_ptr because subscribing throws
    // otherwise, the subscriptions are in place before start so that no notification is missed,
    // and the script is loaded before the transfer plays it.
    publisher = std::make_shared<TransferEventPublisher>(transfer, requestOf(request), throttler);
    publisher->init();
    publisher->subscribeForTransferEvents([this](std::shared_ptr<dvt::TransferEvent> e) {
      received("event " + std::to_string(e->getEventType()));
    });
    publisher->subscribeForTransferStateEvents([this](std::shared_ptr<dvt::TransferStateEvent> s) {
      received("state " + std::to_string(s->getTransferState()));
    });
    publisher->subscribeForTransferErrors([this](std::shared_ptr<dvt::TransferError> r) {
      received("error " + std::to_string(r->getErrorType()));
    });
    publisher->subscribeForTransferProgress([this](std::shared_ptr<dvt::TransferProgress> p) {
      received("progress " + std::to_string(p->getBytesTransferred()));
    });
    transfer->script(std::move(script));
    publisher->start();
    publisher->waitForCompletion();
    // waitForCompletion covers the transfer only; the bus delivers on the shared pool. A marker
    // task submitted behind the deliveries opens the latch, which counts on the pool running its
    // tasks in the order they came in.
    Latch drained;
    Utilities::ZELK::sharedPool().submit([&] { drained.open(); });
    ASSERT_TRUE(drained.wait());
  }

  // What every user session sent, the same for each of them.
  std::vector<std::string> sent() {
    // Takes the first session's lines as the reference and compares both sessions with it, message
    // by message and in order. Call it after run, which has waited for the deliveries; earlier the
    // lists could still grow.
    std::vector<std::string> first;
    for (const auto& sent : users[0]->documents()) first.push_back(wire(sent));
    for (const auto& connection : users) {
      std::vector<std::string> lines;
      for (const auto& sent : connection->documents()) lines.push_back(wire(sent));
      EXPECT_EQ(lines, first) << "every user session receives the same events";
    }
    return first;
  }

  void received(const std::string& what) {
    // The handlers run on the transfer's delivery thread, hence the lock. The tests read the list
    // without it, but not until waitForCompletion has returned.
    std::lock_guard<std::mutex> lock(mutex);
    subscriber.push_back(what);
  }

  // Declared first, so the temporary home is in place before the other members are built and goes
  // after them; the manifest path the tests expect lies below it.
  TempHome home;
  std::shared_ptr<TransferZELKEventBus> bus;
  SessionController sessions;
  std::shared_ptr<RecordingConnection> users[2];
  std::vector<std::shared_ptr<ISession>> sessionsKept;
  std::shared_ptr<ManifestingTransfer> transfer;
  std::shared_ptr<ScriptedThrottler> throttler = std::make_shared<ScriptedThrottler>();
  std::shared_ptr<TransferEventPublisher> publisher;
  std::mutex mutex;
  std::vector<std::string> subscriber;
};

// Returned as the base type so that errors can stand in a script beside events and states. A
// CONNECTION_FAILURE made here reaches a session as "error 7 cannot reach host
// errorPropertyName=remote_host".
std::shared_ptr<dvt::TransferNotification> errorOf(dvt::TransferErrorType type) {
  return std::make_shared<dvt::TransferError>(type, kId, "remote_host", "cannot reach host");
}

TEST_F(TransferEventPublisherTest, EachNotificationBecomesItsApplicationEvent) {
  dvt::TransferStats stats;
  // Differs from the 300 in the post-transfer event below: the final states must show 777, taken
  // from the transfer's statistics, and the event 300, taken from its own attribute.
  stats.totalTransferredBytes = 777;
  transfer->setStats(stats);
  dvt::TransferProgressCounters counters;
  counters.control.packetsSent = 11;
  counters.data.bytesRead = 22;
  counters.filesFailed = 1;
  struct Case {
    FakeTransfer::Notification in;
    std::string out;
    const char* shows;
  } cases[] = {
      {FakeTransfer::event(dvt::PRE_TRANSFER_EVENT, kId,
                           {{"connected_server", "10.0.0.9"}, {"used_relay", "relay.example"}}, "go"),
       "event 0 go connectedServer=10.0.0.9 usedRelay=relay.example", "server and relay reached"},
      {FakeTransfer::event(dvt::PRE_TRANSFER_EVENT, kId, {{"connected_server", "s"}, {"used_relay", ""}}),
       "event 0  connectedServer=s", "no relay gives an empty usedRelay"},
      {FakeTransfer::event(dvt::TRANSFER_QUEUED, kId, {{"WAIT_TIME_ESTIMATE", "42"}}, "queued"),
       "event 1 queued etaTime=42", "the wait estimate"},
      {FakeTransfer::event(dvt::PRE_FILE_EVENT, kId, {}, "/a.txt"), "event 2 /a.txt",
       "a basic event carries only its message"},
      {FakeTransfer::event(dvt::BANDWIDTH_THROTTLE_EVENT, kId, {}, "slow"), "event 4 slow",
       "bandwidth throttling"},
      {FakeTransfer::event(dvt::RESTART_EVENT, kId, {{"currentRetry", "2"}, {"maxRetries", "5"}}),
       "event 5  currentRetry=2 maxRetries=5", "the retry counters"},
      {FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId,
                           {{"status", "SUCCESS"}, {"transferSize", "300"}, {"destination", "/"}}),
       "event 6  destination=/ status=SUCCESS transferSize=300 transferType=API",
       "the outcome and the request's transfer type"},
      {FakeTransfer::state(dvt::STARTED, kId), "status 1 STARTED transferType=API",
       "a start names the transfer type"},
      {FakeTransfer::state(dvt::FAILURE, kId), "status 8 FAILURE", "other states are plain"},
      {FakeTransfer::state(dvt::COMPLETED, kId), "status 12 COMPLETED transferSize=777",
       "a final state carries the library's bytes transferred"},
      {FakeTransfer::state(dvt::CANCELED, kId), "status 11 CANCELED transferSize=777",
       "cancelled is final too"},
      {errorOf(dvt::CONNECTION_FAILURE),
       "error 7 cannot reach host errorPropertyName=remote_host", "an error with its property"},
      {std::make_shared<dvt::TransferProgress>(kId, 50, 200, 25, 9, 8000, counters),
       "progress 50/200 25% eta 9 rate 8000 ctrl_sent 11 data_read 22 files_failed 1",
       "progress with the engine's counters copied whole"},
  };
  // All cases go through one run. Line i can be matched with case i because a notification gives
  // one event here: no manifest is asked for, so the post-transfer event brings no metadata after
  // it, and the progress of 50 bytes is not the one the throttler drops.
  std::vector<FakeTransfer::Notification> script;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    script.push_back(c.in);
    expected.push_back(c.out);
  }
  run(script);
  const std::vector<std::string> lines = sent();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << cases[i].shows;
  EXPECT_EQ(subscriber.size(), expected.size()) << "the subscriber gets every notification";
}

TEST_F(TransferEventPublisherTest, AFinishedTransferAnnouncesItsManifestAfterItsOutcome) {
  transfer->setProperty(kGenerateManifest, "true");
  dvt::TransferStats stats;
  stats.transferId = kId;
  stats.state = dvt::COMPLETED;
  stats.totalTransferredBytes = 10;
  stats.fileStatusList = {{"/a.txt", "SUCCESS", 10, 10, "F", 1700000000}};
  transfer->setStats(stats);

  // The progress marked kDrop sits between two others: the sessions should get 0 and 10 bytes, the
  // subscriber 0, 999 and 10.
  run({FakeTransfer::state(dvt::STARTED, kId), FakeTransfer::progress(kId, 0, 10),
       FakeTransfer::progress(kId, ScriptedThrottler::kDrop, 10), FakeTransfer::progress(kId, 10, 10),
       FakeTransfer::state(dvt::COMPLETED, kId),
       FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId,
                           {{"status", "SUCCESS"}, {"transferSize", "10"}, {"destination", "/"}})});

  const std::string path = (home.path() / ".local/share/Brevanto/Manifest/temp/T-1.json").string();
  // The metadata line comes last, once the outcome has been sent. The scripted progress is given
  // bytes only, so 10/10 still reads 0%: the percentage is passed on, not worked out by the
  // publisher.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "status 1 STARTED transferType=API",
                        "progress 0/10 0% eta 0 rate 0 ctrl_sent 0 data_read 0 files_failed 0",
                        "progress 10/10 0% eta 0 rate 0 ctrl_sent 0 data_read 0 files_failed 0",
                        "status 12 COMPLETED transferSize=10",
                        "event 6  destination=/ status=SUCCESS transferSize=10 transferType=API",
                        "metadata 0  manifestPath=" + path,
                    }));
  EXPECT_EQ(TempDir::read(path), StatisticsParser().toJsonString(stats));
  EXPECT_EQ(subscriber, (std::vector<std::string>{"state 1", "progress 0", "progress 999",
                                                  "progress 10", "state 12", "event 6"}))
      << "throttling thins only what the sessions see";
}

TEST_F(TransferEventPublisherTest, EveryPostTransferEventRewritesTheSameManifest) {
  transfer->setProperty(kGenerateManifest, "true");
  run({FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId,
                           {{"status", "FAILURE"}, {"transferSize", "0"}, {"destination", "/"}}),
       FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId,
                           {{"status", "SUCCESS"}, {"transferSize", "0"}, {"destination", "/"}})});
  const std::vector<std::string> lines = sent();
  // Two outcomes with a metadata line behind each: 0 and 2 are the events, 1 and 3 the manifests.
  // The file is named after the transfer id, so the second write replaces the first instead of
  // adding a file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], lines[3]) << "the same path twice";
  EXPECT_EQ(fs::directory_iterator(ManifestFile::folder().toString())->path().filename(), "T-1.json");
}

TEST_F(TransferEventPublisherTest, TheOutcomeNamesTheProcessLogFile) {
  const std::string logFile = (home.path() / "BrevantoClient.log").string();
  // Set up before run, since the log file name has to be known when the outcome event is built.
  // wire() leaves logFile out, so this test reads the documents themselves.
  LogInit::configureSinks(logger::INFO, logFile, 1);
  run({FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId,
                           {{"status", "SUCCESS"}, {"transferSize", "1"}, {"destination", "/"}})});
  // Reset ahead of the checks: a failed ASSERT_EQ leaves the test at once and would skip a reset
  // placed after them, and the delegate is process-wide.
  logger::setLogDelegate({});
  for (const auto& connection : users) {
    ASSERT_EQ(connection->documents().size(), 1u);
    EXPECT_EQ(connection->documents()[0]["logFile"].asString(), logFile);
  }
}

TEST_F(TransferEventPublisherTest, ATransferThatAsksForNoManifestGetsNeitherFileNorMetadata) {
  run({FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId,
                           {{"status", "SUCCESS"}, {"transferSize", "1"}, {"destination", "/"}})},
      "{}");
  EXPECT_EQ(sent(), (std::vector<std::string>{"event 6  destination=/ status=SUCCESS transferSize=1"}))
      << "a request without a transfer type gives an empty one";
  EXPECT_FALSE(fs::exists(ManifestFile::folder().toString()));
}

TEST_F(TransferEventPublisherTest, AnEventMissingAnAttributeIsDroppedButTheManifestStillFollows) {
  transfer->setProperty(kGenerateManifest, "true");
  LogCapture capture;
  // The attributes lack destination. That costs the sessions the outcome event alone: the metadata
  // line still arrives, and the subscriber still gets event 6.
  run({FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId, {{"status", "SUCCESS"}, {"transferSize", "1"}})});
  const std::vector<std::string> lines = sent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("metadata 0  manifestPath=", 0), 0u) << lines[0];
  EXPECT_EQ(capture.count(logger::WARN,
                          "Failed to publish transfer event: INVALID KEY ENTRY: destination"),
            1u);
  EXPECT_EQ(subscriber, std::vector<std::string>{"event 6"});
}

TEST_F(TransferEventPublisherTest, AnUnknownHostIsRoutineWhileOtherErrorsAreLoggedAsErrors) {
  LogCapture capture;
  // The routine error is logged at DEBUG, so the logger must let that level through for the
  // capture to count it.
  logger::getLogger("TransferEventPublisher")->setLevel(logger::TRACE);
  run({errorOf(dvt::HOST_NOT_FOUND_ERROR), errorOf(dvt::CONNECTION_FAILURE)});
  EXPECT_EQ(capture.count(logger::DEBUG, "Transfer Error Event: HOST_NOT_FOUND_ERROR, ID: T-1"), 1u);
  EXPECT_EQ(capture.count(logger::ERROR, "Transfer Error Event: CONNECTION_FAILURE, ID: T-1"), 1u);
  const std::vector<std::string> lines = sent();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("error 8 ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("error 7 ", 0), 0u);
}

TEST_F(TransferEventPublisherTest, TheProgressPeriodComesFromTheRequest) {
  struct Case {
    const char* request;
    unsigned period;
  } cases[] = {
      {R"({"progressThrottle":"10"})", 10},
      {R"({"progressThrottle":"5s"})", 5},    // the leading number counts
      {R"({"progressThrottle":"abc"})", 3},   // unreadable: the default
      {R"({})", 3},                           // absent: the default
      {"", 3},                                // no request at all
      {R"({"progressThrottle":"65537"})", 1}, // kept as 16 bits, as the throttler takes it
  };
  for (const Case& c : cases) {
    // A new throttler per case starts with period 0, so a period left over from the case before
    // cannot pass for the new one. The last case shows the 16-bit cut: 65537 - 65536 = 1.
    // TransferControls differs there and falls back to 3 for 70000.
    auto gate = std::make_shared<ScriptedThrottler>();
    TransferEventPublisher p(transfer, requestOf(c.request), gate);
    p.init();
    EXPECT_EQ(gate->period, c.period) << c.request;
  }
}

TEST_F(TransferEventPublisherTest, EveryLayerIsTheSameTransferAndSubscriptionsAreChecked) {
  auto shared =
      std::make_shared<TransferEventPublisher>(transfer, requestOf(kApiRequest), throttler);
  EXPECT_EQ(shared->getTransferId(), kId);
  EXPECT_THROW(shared->subscribeForTransferEvents(dvt::Transfer::EventHandler{}), std::invalid_argument);
  EXPECT_THROW(TransferEventPublisher(transfer, requestOf(kApiRequest), nullptr),
               std::invalid_argument);
  EXPECT_THROW(TransferEventPublisher(transfer, nullptr, throttler), std::invalid_argument);
  // Not owned by a shared_ptr, so the publisher cannot hand a share or weak reference of itself to
  // the subscription; the call fails with a logic_error although its handler is valid.
  TransferEventPublisher unshared(transfer, requestOf(kApiRequest), throttler);
  EXPECT_THROW(unshared.subscribeForTransferProgress([](std::shared_ptr<dvt::TransferProgress>) {}),
               std::logic_error);
}

TEST_F(TransferEventPublisherTest, NotificationsAfterThePublisherWentStillReachTheSubscriber) {
  auto layer =
      std::make_shared<TransferEventPublisher>(transfer, requestOf(kApiRequest), throttler);
  layer->init();
  layer->subscribeForTransferStateEvents([this](std::shared_ptr<dvt::TransferStateEvent> s) {
    received("state " + std::to_string(s->getTransferState()));
  });
  layer.reset();  // the fake transfer stays, held by the test
  // The subscription stays with the fake transfer after the publisher is gone, so whatever wraps
  // the handler must work without the publisher. The transfer is therefore scripted and started
  // directly.
  transfer->script({FakeTransfer::state(dvt::STARTED, kId)});
  transfer->start();
  transfer->waitForCompletion();
  EXPECT_EQ(subscriber, std::vector<std::string>{"state 1"});
}


// A bus whose delivery pool has stopped (the process shutting down) throws on
// publishing; the subscriber, the transfer manager, still needs the
// post-transfer event.
TEST_F(TransferEventPublisherTest, ABusThatCannotPublishStillLetsEveryNotificationThrough) {
  // TearDown stops this bus again, so stop has to bear a second call. The bus registered next is
  // not initialized.
  bus->stop();  // the shared delivery pool stops with its last holder
  ioc::Container::add<IAppTransferEventBroker>(std::make_shared<TransferZELKEventBus>());
  LogCapture log;
  // The run() helper does not fit here, because its marker task goes to the shared pool, which has
  // stopped.
  publisher = std::make_shared<TransferEventPublisher>(transfer, requestOf(kApiRequest), throttler);
  publisher->init();
  publisher->subscribeForTransferEvents([this](std::shared_ptr<dvt::TransferEvent> e) {
    received("event " + std::to_string(e->getEventType()));
  });
  publisher->subscribeForTransferStateEvents([this](std::shared_ptr<dvt::TransferStateEvent> s) {
    received("state " + std::to_string(s->getTransferState()));
  });
  transfer->script({FakeTransfer::state(dvt::COMPLETED, kId), FakeTransfer::event(dvt::POST_TRANSFER_EVENT, kId)});
  publisher->start();
  publisher->waitForCompletion();
  EXPECT_EQ(subscriber, (std::vector<std::string>{"state 12", "event 6"}));
  EXPECT_TRUE(log.contains("Transfer event not published: "));
}

// Holds the first progress report inside the publisher until the test let
// go of every share of the chain, so the delivery's own share is the last.
class HoldingThrottler : public IProgressThrottler {
 public:
  void setPeriod(unsigned) override {}
  // Notes the delivery thread, reports that a delivery is under way, then blocks until the test
  // opens letGo. Returning false keeps the progress off the bus, so the test has no bus delivery
  // to wait for.
  bool shouldPublish(const std::shared_ptr<dvt::TransferProgress>&) override {
    deliveryThread = std::this_thread::get_id();
    inDelivery.open();
    EXPECT_TRUE(letGo.wait());
    return false;
  }
  std::thread::id deliveryThread;
  Latch inDelivery;
  Latch letGo;
};

// Notes the thread it was destroyed on.
class NotingTransfer : public FakeTransfer {
 public:
  NotingTransfer(std::thread::id& destroyedOn, Latch& gone) : FakeTransfer(kId), destroyedOn(destroyedOn), gone(gone) {}
  // The thread is noted before the latch opens, so a test that has waited on gone can read it
  // without a lock.
  ~NotingTransfer() override {
    destroyedOn = std::this_thread::get_id();
    gone.open();
  }
  // Refers to a variable of the test, which must outlive the transfer; the test therefore declares
  // it before the transfer.
  std::thread::id& destroyedOn;
  Latch& gone;
};

// The transfer library's transfer joins its delivery thread when destroyed:
// destroyed on that thread it would join itself.
TEST_F(TransferEventPublisherTest, AChainLetGoDuringADeliveryIsDestroyedOffTheDeliveryThread) {
  std::thread::id destroyedOn;
  Latch gone;
  auto inner = std::make_shared<NotingTransfer>(destroyedOn, gone);
  auto holding = std::make_shared<HoldingThrottler>();
  auto chain = std::make_shared<TransferEventPublisher>(inner, requestOf(kApiRequest), holding);
  chain->init();
  chain->subscribeForTransferProgress([](std::shared_ptr<dvt::TransferProgress>) {});
  inner->script({FakeTransfer::progress(kId, 10)});
  chain->start();
  // The shares may go only while the delivery is held. With inner and chain reset, letGo lets the
  // delivery finish and give up the last share; gone must then be opened from some other thread.
  ASSERT_TRUE(holding->inDelivery.wait());
  inner.reset();
  chain.reset();
  holding->letGo.open();
  ASSERT_TRUE(gone.wait());
  EXPECT_NE(destroyedOn, holding->deliveryThread);
}

}  // namespace
