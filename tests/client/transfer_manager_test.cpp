// The transfer manager over fake transfers (the real recorder and publisher
// around them), with the real command bus, transfer event bus, remote
// command channel and a user session: creation, start, finalisation after
// the library's end, the remote commands on running transfers, shutdown
// and the bounds on transfers that never start or never finish.

#include "client/transfer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/event_notifier.h"
#include "framework/process/transfer_event_bus.h"
#include "net/proxy/linux_proxy_detector.h"
#include "net/proxy/proxy_service.h"
#include "tests/net/proxy_settings.h"
#include "tests/support/fake_transfer.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_connection.h"
#include "tests/support/registered_config.h"
#include "tests/support/request_document.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "transferlib/kavl_http_helper.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_library.h"
#include "transferlib/transfer_state_event.h"

namespace {

namespace dvt = Brevanto::Dvt;
using brevanto::test::FakeTransfer;
using brevanto::test::LogCapture;
using brevanto::test::RecordingConnection;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using brevanto::test::TempHome;
using brevanto::test::wait_until;

// The monitorFolder value comes back as the strip target prefix of the created transfer, which the
// first test checks.
constexpr char kUploadRequest[] = R"({"transferType":"API","monitorFolder":"/Users/me/watched"})";

// A run as the library plays it: started, some progress, the end, then the
// post-transfer event.
std::vector<FakeTransfer::Notification> completedRun(const std::string& id) {
  // The last progress, 300 of 300, agrees with the transferSize of the event and with the total
  // that makeManager puts in the stats.
  return {FakeTransfer::state(dvt::STARTED, id), FakeTransfer::progress(id, 100, 300),
          FakeTransfer::progress(id, 300, 300), FakeTransfer::state(dvt::COMPLETED, id),
          FakeTransfer::event(dvt::POST_TRANSFER_EVENT, id, {{"status", "SUCCESS"}, {"transferSize", "300"}})};
}

// What a cancel ends a running transfer with.
std::vector<FakeTransfer::Notification> canceledEnd(const std::string& id) {
  // Meant for scriptAfterCancel, so it leaves out STARTED, which the first script has already
  // played. The post-transfer event comes last here as well.
  return {FakeTransfer::event(dvt::TRANSFER_CANCELLED_EVENT, id), FakeTransfer::state(dvt::CANCELED, id),
          FakeTransfer::event(dvt::POST_TRANSFER_EVENT, id, {{"status", "CANCELLED"}, {"transferSize", "0"}})};
}

// A test steers its transfers through prepare, makeFake and sameId. They are read while a transfer
// is being created, so they have to be set before createUpload; changing them later leaves
// existing fakes as they are.
class TransferManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brevanto::test::registerJsonConfig(work, "{}"));
    ioc::Container::add<IEventNotifier>(notifier);
    // Counts deliveries for announcements(). The counter is atomic because the bus may call the
    // handler on a thread other than the test's.
    notifier->subscribe(UserCommandType::ALL_TRANSFERS_COMPLETED, [this](const UserCommandMessage&) { ++completed; });
    transferBus->initialize();
    ioc::Container::add<IAppTransferEventBroker>(transferBus);
    ioc::Container::add<ISessionController>(sessions);
    ioc::Container::add<IRemoteCmdChannel>(channel);
    // The session name is the one command() writes into its requests, and answers to this session
    // end up in the recording connection.
    userSession = sessions->createSession(user, "BrevantoUser");
    // The manager comes last, when the configuration, the buses, the sessions and the channel it
    // works with are registered.
    makeManager();
  }

  void TearDown() override {
    // A test that left early on an ASSERT may still hold a completion. Letting all fakes go first
    // keeps the shutdown below from meeting a transfer that cannot finish.
    for (auto& [id, fake] : fakes()) fake->releaseCompletion();
    // The last test destroys the manager itself, so there may be none left here.
    if (manager) {
      manager->stop();
      manager->cleanup();
    }
    // Commands sent through the channel end in the manager's handlers, so the channel stops while
    // the manager object still exists.
    channel->stop();
    manager.reset();
    sessions->removeAllSessions();
    transferBus->stop();
    notifier->stop();
    ioc::Container::clear();
  }

  // SetUp calls this with the defaults; tests that need their own clock or limits call it again. A
  // makeTransfer in the given options is overwritten, so fakes are used either way.
  void makeManager(TransferManager::Options options = {}) {
    options.makeTransfer = [this](const RunTransferTask&) {
      // The number counts attempts over the whole test, across managers and including creations
      // that fail afterwards. With two refused downloads, T1 and T2 are used up and the next
      // upload is T3.
      const int n = ++made;
      const std::string id = sameId.empty() ? "T" + std::to_string(n) : sameId;
      auto fake = makeFake ? makeFake(id) : std::make_shared<FakeTransfer>(id);
      // A fake that is left alone runs through and completes with 300 bytes. These defaults are
      // set before prepare runs, so prepare can replace any of them.
      fake->script(completedRun(id));
      fake->setStatus(dvt::COMPLETED);
      dvt::TransferStats stats;
      stats.transferId = id;
      stats.totalTransferredBytes = 300;
      fake->setStats(stats);
      // Runs before the fake is stored and outside the lock. If it throws, the creation fails with
      // the number used up and nothing added to the map.
      if (prepare) prepare(*fake);
      std::lock_guard<std::mutex> lock(fakesMutex);
      // Kept by creation, so transfers sharing an id stay apart.
      fakes_["#" + std::to_string(n)] = fake;
      // Under a shared id the newest fake wins, so fake("DUP") is the last one made while "#1"
      // still gives the first. Each fake is therefore in the map under two keys, and a loop over
      // fakes() visits it twice.
      fakes_[id] = fake;
      return fake;
    };
    // The assignment lets go of the previous manager before the new one is initialised, so the two
    // are not set up side by side.
    manager = std::make_shared<TransferManager>(options);
    manager->initialize();
    manager->start();
  }

  std::string createUpload(const std::string& payload = kUploadRequest) {
    RunTransferTask task{brevanto::test::requestOf(payload)};
    return manager->createUpload(task)->str();
  }

  // Returns a copy, so callers can loop over the fakes and call into them without holding the
  // lock.
  std::map<std::string, std::shared_ptr<FakeTransfer>> fakes() {
    std::lock_guard<std::mutex> lock(fakesMutex);
    return fakes_;
  }
  // An id that was never made throws out of at() and fails the test, instead of adding an empty
  // entry to the map.
  std::shared_ptr<FakeTransfer> fake(const std::string& id) { return fakes().at(id); }

  // Runs after every delivery the command bus queued before it.
  void drainNotifier() {
    // The flag is shared with the handler and not a local taken by reference: if the wait below
    // times out, the function returns with the subscription still in place, and a late delivery
    // must not write to a dead stack frame.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t subscription =
        notifier->subscribe(UserCommandType::UNDEFINED, [reached](const UserCommandMessage&) { *reached = true; });
    // UNDEFINED serves as a marker. It joins the queue behind the messages already there, so once
    // it arrives they have been delivered too.
    notifier->notify(UserCommandMessage(UserCommandType::UNDEFINED));
    ASSERT_TRUE(wait_until([&] { return reached->load(); }));
    notifier->unsubscribe(subscription);
  }

  // Polls until the manager has no active transfer; false means that the wait timed out.
  bool finalised() {
    return wait_until([&] { return !manager->hasActiveTransfers(); });
  }

  // The last finalisation announces after the removal that finalised() sees,
  // from its own thread: waits for `expected` announcements, then for any
  // further ones already queued, and returns how many there were.
  int announcements(int expected) {
    // The result of the wait is ignored on purpose. Too few announcements come back as a low count
    // and too many as a high one, so the caller's comparison shows the number either way: with 1
    // expected and 2 sent, it gets 2.
    wait_until([&] { return completed.load() >= expected; });
    drainNotifier();
    return completed.load();
  }

  // Sends a remote command as the user program does; its answer.
  std::shared_ptr<CommandResponse> command(const std::string& name, const std::string& payload) {
    auto request = std::make_shared<CommandRequest>();
    request->setCommandName(name);
    request->setPayload(payload);
    request->setSessionName("BrevantoUser");
    request->setOriginSessionId(userSession->getId());
    // The request enters the channel as if it had just come in from the user's session, so the
    // real dispatch to the manager is exercised.
    channel->onRecvRequest(request);
    std::shared_ptr<CommandResponse> found;
    // The connection keeps all texts it was sent, including answers to earlier commands, so the
    // right one is found by the command id and not by its position.
    wait_until([&] {
      const auto texts = user->texts();
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // A cheap text search comes first, so messages that do not mention the id are not parsed
        // as responses.
        if (texts[i].find(request->getCommandId()) == std::string::npos) continue;
        found = std::make_shared<CommandResponse>(user->payload(i));
        // The id could also stand elsewhere in a message, so the parsed field decides.
        if (found->getCommandId() == request->getCommandId()) return true;
      }
      return false;
    });
    // Null if no text with the id arrived in time, so callers check the pointer before they read
    // the answer.
    return found;
  }

  TempHome home;
  TempDir work;
  std::shared_ptr<EventNotifier> notifier = std::make_shared<EventNotifier>();
  std::shared_ptr<TransferZELKEventBus> transferBus = std::make_shared<TransferZELKEventBus>();
  std::shared_ptr<SessionController> sessions = std::make_shared<SessionController>();
  std::shared_ptr<RemoteCmdChannel> channel = std::make_shared<RemoteCmdChannel>();
  std::shared_ptr<RecordingConnection> user = std::make_shared<RecordingConnection>();
  std::shared_ptr<ISession> userSession;
  std::atomic<int> completed{0};
  std::atomic<int> made{0};
  // Adjusts a new fake after its defaults are set; when empty, the fake stays a transfer that
  // completes.
  std::function<void(FakeTransfer&)> prepare;
  // Supplies a subclass of FakeTransfer where a test needs other behaviour; the usual script,
  // status and stats are still applied to it.
  std::function<std::shared_ptr<FakeTransfer>(const std::string& id)> makeFake;
  // When set, every new transfer gets this id.
  std::string sameId;
  // Guards fakes_ alone. The hooks above have no lock and are to be changed between creations, not
  // during one.
  std::mutex fakesMutex;
  std::map<std::string, std::shared_ptr<FakeTransfer>> fakes_;
  // Declared last, so it would be destroyed first, before the buses, sessions and fakes above, if
  // TearDown had not already reset it.
  std::shared_ptr<TransferManager> manager;
};

TEST_F(TransferManagerTest, ARunIsFinalisedOnlyAfterItsEndAndTheLastOneAnnouncesAllTransfersCompleted) {
  LogCapture log;
  ScopedLoggerLevel level("TransferManager", logger::TRACE);
  // The script still plays to its end, but waiting for completion blocks until the release, which
  // opens the gap between the end event and the finalisation that this test looks into.
  prepare = [](FakeTransfer& f) { f.holdCompletion(); };
  const std::string id = createUpload();
  EXPECT_EQ(id, "T1") << "the id is the transfer's own";
  EXPECT_FALSE(manager->hasActiveTransfers()) << "a created transfer does not count";
  EXPECT_EQ(fake(id)->stripTargetPrefix(), "/Users/me/watched");

  manager->runTransfer(id);
  EXPECT_TRUE(fake(id)->started());
  // The log line proves that the finalisation has begun and is waiting. Without it, the next
  // checks could pass merely because the end had not been noticed yet.
  ASSERT_TRUE(wait_until([&] { return log.contains("finalize transfer waiting for ensure completion: T1"); }));
  EXPECT_TRUE(manager->hasActiveTransfers()) << "still there while the library has not finished it";
  // A transfer that has played its end but is not finalised still blocks a shutdown.
  EXPECT_FALSE(manager->closeForShutdown());

  fake(id)->releaseCompletion();
  ASSERT_TRUE(finalised());
  EXPECT_EQ(announcements(1), 1);
  EXPECT_EQ(log.count(logger::INFO, "A transfer has started with ID T1"), 1u);
  EXPECT_EQ(log.count(logger::INFO, "Transfer completed, ID: T1. Total bytes : 300"), 1u);
  // Starting took the transfer out of the waiting requests and finalising took it out of the
  // running ones, so its id is unknown again.
  EXPECT_THROW(manager->runTransfer(id), std::runtime_error) << "gone from both maps";
}

TEST_F(TransferManagerTest, AStartThatFailsLeavesNothingBehindAndAnnouncesWhenNothingRuns) {
  struct Case {
    const char* shows;
    // A function and not a string, so each case prepares its transfer when its turn comes, after
    // the counts of the case before have settled.
    std::function<std::string()> id;
    const char* error;
    int runsFinished = 0;  // each announces its end
  };
  const Case cases[] = {
      {"never created", [] { return std::string("no-such-id"); }, "transfer not found"},
      {"started before",
       [&] {
         const std::string id = createUpload();
         manager->runTransfer(id);
         return id;
       },
       "transfer not found", 1},
      {"dropped by removeRequest",
       [&] {
         const std::string id = createUpload();
         // The first removal finds the request and the second does not, so the return value tells
         // whether something was dropped.
         EXPECT_TRUE(manager->removeRequest(id));
         EXPECT_FALSE(manager->removeRequest(id));
         return id;
       },
       "transfer not found"},
      {"the transfer's start throws",
       [&] {
         const std::string id = createUpload();
         fake(id)->failStart("There is already an active transfer");
         return id;
       },
       "There is already an active transfer"},
  };
  int announced = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string id = c.id();
    // In the "started before" case the first run has to be over. While it still ran, the error
    // would be "transfer already running" instead of "transfer not found".
    ASSERT_TRUE(finalised());
    announced += c.runsFinished;
    // The count grows by 2 per case, plus 1 for the run that finishes in the second. Announced
    // goes 0 to 2, then 3 to 5, 5 to 7 and 7 to 9.
    const int before = announcements(announced);
    EXPECT_EQ(before, announced);
    try {
      manager->runTransfer(id);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(manager->hasActiveTransfers());
    // Also holds where the transfer's own start threw: a failed start uses up the request, so it
    // cannot be tried again under the same id.
    EXPECT_THROW(manager->runTransfer(id), std::runtime_error) << "in neither map";
    announced = before + 2;
    EXPECT_EQ(announcements(announced), announced) << "nothing runs: each failed start announces it";
  }
}

TEST_F(TransferManagerTest, NothingIsCreatedOrStartedWhileTheManagerIsNotEnabled) {
  // Created while the manager is still enabled, so the refusal of its start below is not caused by
  // an unknown id.
  const std::string created = createUpload();
  manager->stop();
  RunTransferTask task{brevanto::test::requestOf(kUploadRequest)};
  // The unary plus turns each lambda into a plain function pointer. Both then have the same type,
  // which the braced list needs.
  for (auto attempt : {+[](TransferManager& m, RunTransferTask& t) { m.createUpload(t); },
                       +[](TransferManager& m, RunTransferTask& t) { m.createDownload(t); }}) {
    try {
      attempt(*manager, task);
      ADD_FAILURE() << "created";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Transfer Manager is not enabled");
    }
  }
  try {
    manager->runTransfer(created);
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Transfer Manager is not enabled");
  }
  // The refusal comes before the transfer is touched, not from a start that was tried and failed.
  EXPECT_FALSE(fake(created)->started());
}

TEST_F(TransferManagerTest, ADownloadTheConfiguratorRefusesIsNotCreated) {
  // A destination outside every allowed folder; the task's own direction
  // flag does not matter, the call decides.
  const std::string request =
      R"({"transferConfig":{"com.brevanto.interactivetransfer.engine.destination_dir":"/etc"}})";
  // The download field is set both ways, and createDownload must apply the destination check in
  // both.
  for (bool flag : {true, false}) {
    RunTransferTask task{brevanto::test::requestOf(request)};
    task.download = flag;
    EXPECT_THROW(manager->createDownload(task), std::runtime_error) << "task flag " << flag;
  }
  // The fakes T1 and T2 were made before the configurator refused them, so the ids exist, but the
  // manager must not have kept either as a request.
  for (const char* id : {"T1", "T2"}) {
    EXPECT_THROW(manager->runTransfer(id), std::runtime_error) << id << " was kept";
  }
  // The id also shows that each refused download made exactly one transfer.
  EXPECT_EQ(createUpload(request), "T3") << "an upload has no local destination to check";
}

// A transfer that runs until it is cancelled.
void runsUntilCanceled(FakeTransfer& f) {
  // Replaces the completing script from makeManager: the fake stops after STARTED and plays the
  // rest once cancel() is called. The status is set to match that end.
  f.script({FakeTransfer::state(dvt::STARTED, f.getTransferId())});
  f.scriptAfterCancel(canceledEnd(f.getTransferId()));
  f.setStatus(dvt::CANCELED);
}

TEST_F(TransferManagerTest, CancelTransferAnswersForRunningTransfersOnlyThenCancels) {
  prepare = runsUntilCanceled;
  // Two transfers are needed to tell running from merely created; only the first is started.
  const std::string running = createUpload();
  const std::string created = createUpload();
  manager->runTransfer(running);
  struct Case {
    std::string payload;
    const char* status;
    const char* shows;
  };
  // The running transfer comes last because its cancel ends it. The cases before must leave it
  // alone, as the single cancel counted below confirms.
  const Case cases[] = {
      {R"({"transferId":")" + created + R"("})", "error", "created but not started: it stays a request"},
      {"not json", "error", "a payload that does not parse"},
      {R"({"transferId":1})", "error", "an id that is no text"},
      {R"(["T1"])", "error", "no object"},
      {R"({"transferId":"T9"})", "error", "unknown"},
      {R"({"transferId":")" + running + R"("})", "ok", "running"},
  };
  for (const Case& c : cases) {
    auto answer = command("cancel_transfer", c.payload);
    ASSERT_TRUE(answer) << c.shows;
    EXPECT_EQ(answer->getStatus(), c.status) << c.shows;
    // The payload is sent back as it came, even when it could not be parsed.
    EXPECT_EQ(answer->getPayload(), c.payload) << c.shows;
  }
  EXPECT_EQ(fake(created)->cancels(), 0);
  // The ok answers the command and does not wait for the transfer's end, so the finalisation is
  // awaited separately.
  ASSERT_TRUE(finalised());
  EXPECT_EQ(fake(running)->cancels(), 1);
  EXPECT_EQ(announcements(1), 1);
  // The refused cancel did not use up the request: it can still be started.
  manager->runTransfer(created);
  EXPECT_TRUE(fake(created)->started());
}

TEST_F(TransferManagerTest, SetBandwidthTakesOnlyAWholeNonNegativeNumberForARunningTransfer) {
  prepare = runsUntilCanceled;
  const std::string running = createUpload();
  const std::string created = createUpload();
  manager->runTransfer(running);
  // Differs from all the accepted values, so a throttle that was wrongly set is seen as a change.
  constexpr uint64_t kBefore = 123456;
  struct Case {
    std::string payload;
    const char* status;
    uint64_t throttle;
    const char* shows;
  };
  // Ends in a comma, so each case adds its bandwidth and the closing brace.
  const std::string id = R"({"transferId":")" + running + R"(",)";
  // The value may be decimal text or a JSON number, and has to be whole, not negative and within
  // 64 bits. The largest such value has 20 digits, fewer than the long text below. A bad value is
  // refused and leaves the old throttle in place.
  const Case cases[] = {
      {id + R"("bandwidth":"5000000"})", "ok", 5000000, "decimal text"},
      {id + R"("bandwidth":7000})", "ok", 7000, "a number"},
      {id + R"("bandwidth":"0"})", "ok", 0, "an explicit 0 lifts the throttle"},
      {id + R"("bandwidth":"abc"})", "error", kBefore, "no digits: not read as 0 (unthrottled)"},
      {id + R"("bandwidth":"12abc"})", "error", kBefore, "trailing junk"},
      {id + R"("bandwidth":"-5"})", "error", kBefore, "negative text"},
      {id + R"("bandwidth":-5})", "error", kBefore, "negative number"},
      {id + R"("bandwidth":1.5})", "error", kBefore, "a fraction"},
      {id + R"("bandwidth":""})", "error", kBefore, "empty"},
      {id + R"("bandwidth":"99999999999999999999999"})", "error", kBefore, "beyond 64 bits"},
      {R"({"transferId":")" + running + R"("})", "error", kBefore, "no bandwidth"},
      {R"({"transferId":")" + created + R"(","bandwidth":"100"})", "error", kBefore, "not started"},
      {R"({"transferId":"T9","bandwidth":"100"})", "error", kBefore, "unknown"},
      {"{", "error", kBefore, "not JSON"},
  };
  for (const Case& c : cases) {
    // Put back before each case, so a value accepted earlier does not hide what this command did.
    fake(running)->setBandwidthThrottle(kBefore);
    auto answer = command("set_bandwidth", c.payload);
    ASSERT_TRUE(answer) << c.shows;
    EXPECT_EQ(answer->getStatus(), c.status) << c.shows;
    EXPECT_EQ(answer->getPayload(), c.payload) << c.shows;
    EXPECT_EQ(fake(running)->getBandwidthThrottle(), c.throttle) << c.shows;
  }
  // One case names this transfer, which is not running; the refusal must not have set even an
  // unchanged value.
  EXPECT_FALSE(fake(created)->throttleWasSet());
}

TEST_F(TransferManagerTest, CancelAllTransfersAnnouncesAtOnceOnlyWhenNothingRuns) {
  // With nothing to cancel, no finalisation will follow, so the call itself has to announce.
  manager->cancelAllTransfers();
  drainNotifier();
  EXPECT_EQ(completed.load(), 1) << "nothing runs";

  prepare = runsUntilCanceled;
  const std::string first = createUpload();
  const std::string second = createUpload();
  const std::string notStarted = createUpload();
  manager->runTransfer(first);
  manager->runTransfer(second);
  // Two transfers run, so nothing is announced now, and the first to leave does not announce
  // either. The total becomes 1 + 1 = 2.
  manager->cancelAllTransfers();
  ASSERT_TRUE(finalised());
  EXPECT_EQ(announcements(2), 2) << "once more, when the last one left";
  EXPECT_EQ(fake(first)->cancels(), 1);
  EXPECT_EQ(fake(second)->cancels(), 1);
  // Only running transfers are cancelled; a waiting request is left as it is.
  EXPECT_EQ(fake(notStarted)->cancels(), 0);
}

TEST_F(TransferManagerTest, AfterCloseForShutdownNothingStarts) {
  prepare = [](FakeTransfer& f) { f.holdCompletion(); };
  const std::string running = createUpload();
  const std::string waiting = createUpload();
  manager->runTransfer(running);
  // A refused shutdown closes nothing, which is why the waiting transfer can still be started on
  // the next line.
  EXPECT_FALSE(manager->closeForShutdown()) << "a started transfer is not finalised yet";
  manager->runTransfer(waiting);
  fake(running)->releaseCompletion();
  fake(waiting)->releaseCompletion();
  ASSERT_TRUE(finalised());

  // Created before the close, since creating is refused afterwards too. This way the failed start
  // is tested on a request that exists.
  const std::string late = createUpload();
  // This time the answer is yes, and it holds from then on: neither a start nor a creation is
  // accepted after it.
  EXPECT_TRUE(manager->closeForShutdown());
  EXPECT_THROW(manager->runTransfer(late), std::runtime_error);
  EXPECT_FALSE(fake(late)->started());
  EXPECT_THROW(createUpload(), std::runtime_error);
}

// Starts and the shutdown decision race; a "yes" to shutdown is never given
// while a transfer runs, and no transfer starts after it.
TEST_F(TransferManagerTest, TheShutdownDecisionAndAStartNeverOverlap) {
  // Keeps a transfer that wins the race active until the release. If it completed by itself, the
  // shutdown could rightly say yes after a start, and the checks below would mean nothing.
  prepare = [](FakeTransfer& f) { f.holdCompletion(); };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round needs its own manager because a yes to shutdown is final. The ids go on counting,
    // so every round has a new one.
    makeManager();
    const std::string id = createUpload();
    std::atomic<bool> go{false};
    std::atomic<bool> started{false};
    // The thread spins until go is set, which brings the start and the shutdown decision close
    // together. A refused start is an expected outcome here and is swallowed.
    std::thread starter([&] {
      while (!go) std::this_thread::yield();
      try {
        manager->runTransfer(id);
        started = true;
      } catch (const std::runtime_error&) {
      }
    });
    go = true;
    const bool closed = manager->closeForShutdown();
    starter.join();
    // Exactly one side wins: closed without a start, or started without a close. Both true would
    // be a transfer running into a shutdown; both false would be a start refused for no reason.
    EXPECT_NE(closed, started.load()) << "closed " << closed << ", started " << started.load();
    EXPECT_EQ(manager->hasActiveTransfers(), started.load());
    // Where the start lost, nothing is waiting and the release changes nothing; where it won, this
    // lets the transfer finish before the manager is stopped.
    fake(id)->releaseCompletion();
    ASSERT_TRUE(finalised());
    manager->stop();
    manager->cleanup();
  }
}

TEST_F(TransferManagerTest, AHungTransferDoesNotHoldUpTheFinalisationOfAnother) {
  prepare = [](FakeTransfer& f) { f.holdCompletion(); };
  const std::string hung = createUpload();
  // The hook was read when the first fake was made, so that one keeps its hold while the next runs
  // through.
  prepare = nullptr;
  const std::string quick = createUpload();
  LogCapture log;
  ScopedLoggerLevel level("TransferManager", logger::DEBUG);
  manager->runTransfer(hung);
  // The hung finalisation has to be in its wait before the other transfer starts, or the quick one
  // might get through merely by being first.
  ASSERT_TRUE(wait_until([&] { return log.contains("waiting for ensure completion: " + hung); }));
  manager->runTransfer(quick);
  ASSERT_TRUE(wait_until([&] { return log.contains("remove from tracking map: " + quick); }));
  EXPECT_TRUE(manager->hasActiveTransfers());
  // A count of 0 proves something only after the queue is drained; before that, an announcement
  // could still be under way.
  drainNotifier();
  EXPECT_EQ(completed.load(), 0);

  fake(hung)->releaseCompletion();
  ASSERT_TRUE(finalised());
  EXPECT_EQ(announcements(1), 1);
}

TEST_F(TransferManagerTest, TransfersSharingAnIdNeverCountTwiceNorRemoveEachOther) {
  sameId = "DUP";
  // Repeats the post-transfer event at the end of the run, so the manager sees the sign of the end
  // twice for one transfer.
  prepare = [](FakeTransfer& f) {
    f.holdCompletion();
    auto run = completedRun("DUP");
    run.push_back(run.back());
    f.script(run);
  };
  createUpload();
  createUpload();  // replaces the first request
  manager->runTransfer("DUP");
  // The second creation took over the id, so the start reaches the newer transfer and the first
  // one is never run.
  EXPECT_FALSE(fake("#1")->started());
  EXPECT_TRUE(fake("#2")->started());

  // A third request may wait under the id while the second transfer runs; the clash shows only
  // when it is started.
  createUpload();
  try {
    manager->runTransfer("DUP");
    ADD_FAILURE() << "two runs under one id";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "transfer already running");
  }
  EXPECT_FALSE(fake("#3")->started());
  EXPECT_TRUE(manager->hasActiveTransfers()) << "the refused start left the running one alone";
  // The refused start announces nothing, unlike the failed starts with nothing running, because
  // another transfer is still active.
  drainNotifier();
  EXPECT_EQ(completed.load(), 0);

  // A second post-transfer event of the same run is no second finalisation.
  fake("#2")->releaseCompletion();
  ASSERT_TRUE(finalised());
  // A single announcement for two end events shows that the repeated one was not taken as another
  // transfer's end.
  EXPECT_EQ(announcements(1), 1);
}

TEST_F(TransferManagerTest, ARequestNeverStartedIsDroppedAfterItsLifetime) {
  // The time is shared and captured by value, since the manager keeps the clock until TearDown,
  // after this function's locals are gone.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  TransferManager::Options options;
  options.requestLifetime = std::chrono::minutes(10);
  options.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  makeManager(options);
  LogCapture log;
  ScopedLoggerLevel level("TransferManager", logger::TRACE);
  // Created at 0 seconds. At 600 its age equals the lifetime of 10 minutes, which is already
  // enough to drop it; the request made at 540 is then 60 seconds old and stays.
  const std::string old = createUpload();
  *now = 9 * 60;
  const std::string younger = createUpload();
  *now = 10 * 60;
  const std::string fresh = createUpload();
  // The creation just above did the dropping: no timer is involved, expired requests are looked
  // for when the manager is used.
  EXPECT_EQ(log.count(logger::INFO, "Removed a transfer that was never started, ID: " + old), 1u);
  EXPECT_THROW(manager->runTransfer(old), std::runtime_error);
  manager->runTransfer(younger);
  *now = 21 * 60;
  // Made at 600 seconds and started at 1260, it is 660 seconds old, past the lifetime.
  EXPECT_THROW(manager->runTransfer(fresh), std::runtime_error) << "checked on a start too";
  ASSERT_TRUE(finalised());
}

TEST_F(TransferManagerTest, OnlySoManyCreatedTransfersWaitForTheirStart) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  TransferManager::Options options;
  // The lifetime is left at its default, which is why the clock is moved by 11 minutes each time
  // places have to run out.
  options.maxWaitingTransfers = 3;
  options.clock = [now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
  };
  makeManager(options);
  std::vector<std::string> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(createUpload());
  EXPECT_THROW(createUpload(), std::runtime_error);
  // The limit is checked before makeTransfer is called, so a refused request costs no transfer.
  EXPECT_EQ(made.load(), 3) << "a refused create still made a transfer";

  // A start, a removal and a request's lifetime each give a place back.
  manager->runTransfer(waiting[0]);
  // Starting T1 left T2 and T3 waiting. This one fills the third place, and the next creation is
  // refused again.
  waiting.push_back(createUpload());
  EXPECT_THROW(createUpload(), std::runtime_error);
  EXPECT_TRUE(manager->removeRequest(waiting[1]));
  waiting.push_back(createUpload());
  EXPECT_THROW(createUpload(), std::runtime_error);
  *now = 11 * 60;
  // At 660 seconds the earlier requests have expired, so all three places are free at once.
  for (int i = 0; i < 3; ++i) createUpload();
  EXPECT_THROW(createUpload(), std::runtime_error);

  // A create that fails gives its place back as well.
  prepare = [](FakeTransfer&) { throw std::runtime_error("cannot make it"); };
  *now = 22 * 60;
  // More failures than there are places. A full list would throw here as well, so the proof is in
  // the three creations that follow: they would be refused if failed ones kept their places.
  for (int i = 0; i < 5; ++i) EXPECT_THROW(createUpload(), std::runtime_error);
  prepare = nullptr;
  for (int i = 0; i < 3; ++i) createUpload();
  // The first transfer was started and completes by itself; the test waits for it before the
  // shutdown.
  ASSERT_TRUE(finalised());
}

TEST_F(TransferManagerTest, TheOutcomeLineFollowsTheStateAndExitCode) {
  struct Case {
    int state;
    uint16_t exitCode;
    logger::level level;
    const char* line;
  };
  // The state is looked at first: a cancelled transfer ignores its exit code 15, which a failed
  // one reports as an authentication error. For FAILED, 0 means an error before the transfer, 17
  // counts as a completion with files missing and is logged at INFO, and a code without a text
  // gets a general one.
  const Case cases[] = {
      {dvt::FAILED, 0, logger::ERROR, "Transfer failed. ID: X1. Pre-transfer error."},
      {dvt::FAILED, 17, logger::INFO, "Transfer completed with missing file(s), ID: X1. Total bytes : 4096"},
      {dvt::FAILED, 15, logger::ERROR, "Transfer failed. ID: X1. Error: Authentication error"},
      {dvt::FAILED, 999, logger::ERROR, "Transfer failed. ID: X1. Error: Unknown exit code"},
      {dvt::CANCELED, 15, logger::INFO, "Transfer canceled, ID: X1"},
      {dvt::COMPLETED, 0, logger::INFO, "Transfer completed, ID: X1. Total bytes : 4096"},
  };
  for (const Case& c : cases) {
    // The transfer is never started or known to the manager; logging the outcome needs only its
    // id, status and stats.
    FakeTransfer transfer("X1");
    transfer.setStatus(c.state);
    dvt::TransferStats stats;
    stats.totalTransferredBytes = 4096;
    stats.lastExitCode = c.exitCode;
    transfer.setStats(stats);
    LogCapture log;
    ScopedLoggerLevel level("TransferManager", logger::TRACE);
    manager->logTransferOutcome(transfer);
    // Exactly one line per outcome, so a case that matched two branches would show here.
    ASSERT_EQ(log.entries().size(), 1u) << c.line;
    EXPECT_EQ(log.count(c.level, c.line), 1u) << log.entries()[0].line;
  }
}

TEST_F(TransferManagerTest, LibraryLinesReachTheProcessLogByTheTransferLoggersLevel) {
  // The transfer has to stay running while the lines are sent, since a completed one would be
  // finalised and let go.
  prepare = runsUntilCanceled;
  const std::string id = createUpload();
  manager->runTransfer(id);
  struct Case {
    logger::level level;
    bool general;
    bool channel;
  };
  // INFO lets nothing through, DEBUG only the general line, and TRACE the channel line too.
  const Case cases[] = {{logger::INFO, false, false}, {logger::DEBUG, true, false}, {logger::TRACE, true, true}};
  for (const Case& c : cases) {
    // The deciding logger is "Transfer", not the manager's own. It is changed while the transfer
    // runs, so the level has to be looked at for each line and not once at creation.
    ScopedLoggerLevel level("Transfer", c.level);
    LogCapture log;
    fake(id)->emitLog("general line");
    // The second argument marks a channel line; without it the line counts as general.
    fake(id)->emitLog("channel line", true);
    EXPECT_EQ(log.count(logger::DEBUG, "TransferId: " + id + ", general line"), c.general ? 1u : 0u) << c.level;
    EXPECT_EQ(log.count(logger::TRACE, "TransferId: " + id + ", channel line"), c.channel ? 1u : 0u) << c.level;
  }
}

TEST_F(TransferManagerTest, NetworkChangedAnswersOkThenGivesRunningAndNewTransfersTheDetectedProxy) {
  net_test::ProxySettings settings;
  // Replaces no earlier service: until this line the container has no proxy service, and the other
  // tests run without one.
  ioc::Container::add<ProxyService>(std::make_shared<ProxyService>(
      std::make_shared<LinuxProxyDetector>(BREVANTO_PROXY_QUERY_PROGRAM, std::chrono::seconds(10))));
  prepare = runsUntilCanceled;
  const std::string running = createUpload();
  manager->runTransfer(running);
  EXPECT_EQ(fake(running)->getProxy(), "") << "nothing detected yet";

  settings.set("https_proxy", "http://proxy.test:3128");
  auto answer = command("network_changed", "anything");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getStatus(), "ok");
  EXPECT_EQ(answer->getPayload(), "anything");
  // The command is answered before the look-up is done, so the proxy has to be waited for and
  // cannot be checked right after the ok.
  ASSERT_TRUE(wait_until([&] { return fake(running)->getProxy() == "proxy.test:3128"; }));
  // The library keeps the URL with its scheme, while a transfer gets host and port only:
  // proxy.test:3128.
  EXPECT_EQ(dvt::TransferLibrary::getProxy(), "http://proxy.test:3128");
  const std::string later = createUpload();
  // The new transfer was created after the change and got no command of its own, so the detected
  // proxy must be applied at creation.
  EXPECT_EQ(fake(later)->getProxy(), "proxy.test:3128") << "a new transfer takes the detected proxy";

  settings.unset("https_proxy");
  ASSERT_EQ(command("network_changed", "")->getStatus(), "ok");
  // When nothing is detected any more, the old proxy has to be cleared from the running transfer
  // and the library, not kept.
  ASSERT_TRUE(wait_until([&] { return fake(running)->getProxy().empty(); }));
  EXPECT_EQ(dvt::TransferLibrary::getProxy(), "");
}

// A proxy look-up that takes until the test lets it end.
class SlowDetector : public Proxy::IProxyDetector {
 public:
  std::shared_ptr<Proxy::Proxy> detect(const std::string&) override {
    // Counted before the wait, so a test can tell that the look-up has begun and is now blocked.
    ++started;
    release.wait();
    // Set only after the release, so false means that the look-up was still blocked at the time of
    // the check.
    ended = true;
    return nullptr;
  }
  brevanto::test::Latch release;
  std::atomic<int> started{0};
  std::atomic<bool> ended{false};
};

TEST_F(TransferManagerTest, ACancelIsAnsweredWhileANetworkChangeStillLooksForTheProxy) {
  auto detector = std::make_shared<SlowDetector>();
  ioc::Container::add<ProxyService>(std::make_shared<ProxyService>(detector));
  prepare = runsUntilCanceled;
  const std::string running = createUpload();
  manager->runTransfer(running);

  ASSERT_EQ(command("network_changed", "")->getStatus(), "ok");
  // Makes sure that the network change is really stuck in the detector before the cancel is sent;
  // otherwise the cancel might overtake it by chance.
  ASSERT_TRUE(wait_until([&] { return detector->started == 1; }));
  auto cancelled = command("cancel_transfer", R"({"transferId":")" + running + R"("})");
  ASSERT_TRUE(cancelled) << "the cancel waited behind the network change";
  // The answer alone would not prove enough, since it could have come after the look-up; the flag
  // shows that the look-up was still going on.
  EXPECT_FALSE(detector->ended) << "the cancel waited behind the network change";
  EXPECT_EQ(cancelled->getStatus(), "ok");
  // Ending the transfer must not depend on the blocked look-up either.
  EXPECT_TRUE(finalised());
  // Lets the blocked look-up return, so the fixture can be taken down.
  detector->release.open();
}

TEST_F(TransferManagerTest, TheLibrarySendsThroughTheProcessesHttpClientOnlyWithAnAdminUrl) {
  struct Case {
    const char* config;
    bool installed;
  };
  // A missing key and an empty one differ: without the key the helper is installed, and an
  // explicit empty text turns it off.
  const Case cases[] = {{"{}", true}, {R"({"admin-url": ""})", false}};
  for (const Case& c : cases) {
    TempDir dir;
    // Registered before initialize(), so the module sets itself up from this case's configuration
    // and not from the fixture's.
    ASSERT_TRUE(brevanto::test::registerJsonConfig(dir, c.config));
    // A second manager beside the fixture's one, used for set-up and clean-up alone; it is never
    // started.
    TransferManager module;
    module.initialize();
    const bool kavl = std::dynamic_pointer_cast<KavlHttpHelper>(dvt::TransferLibrary::getHttpHelper()) != nullptr;
    EXPECT_EQ(kavl, c.installed) << c.config;
    module.cleanup();
    // The library outlives the manager, so a helper left installed would go on being called after
    // the modules behind it are gone.
    EXPECT_EQ(std::dynamic_pointer_cast<KavlHttpHelper>(dvt::TransferLibrary::getHttpHelper()), nullptr)
        << "gone with the modules it reaches";
  }
}

// Ends only when the test says so; a cancel changes nothing.
class LateTransfer : public FakeTransfer {
 public:
  using FakeTransfer::FakeTransfer;
  // Claims success but plays nothing, so neither a cancel nor the manager's shutdown brings the
  // transfer to its end.
  bool cancel() override { return true; }
  // Calls the base class's cancel directly, past the override above, which plays the events set
  // with scriptAfterCancel.
  void finish() { FakeTransfer::cancel(); }
};

TEST_F(TransferManagerTest, ATransferKeptAliveElsewhereNoLongerReachesTheManagerOnceItWent) {
  // The subclass has to be made by the hook, which is also what makes the static cast further down
  // valid.
  makeFake = [](const std::string& id) { return std::make_shared<LateTransfer>(id); };
  prepare = runsUntilCanceled;
  const std::string id = createUpload();
  manager->runTransfer(id);
  auto late = std::static_pointer_cast<LateTransfer>(fake(id));
  manager->stop();
  manager->cleanup();
  // The transfer lives on in the fakes map and in the local pointer, with whatever callbacks were
  // set on it, while the manager they were set for is destroyed.
  manager.reset();
  late->finish();  // its end, with the post-transfer event, comes now
  // Waits until the late events have been played, so a call into the destroyed manager would
  // happen inside this test and not after it.
  late->waitForCompletion();
}

}  // namespace
