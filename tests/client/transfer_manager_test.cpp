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
#include <vector>

#include "foundation/ioc_container.h"
#include "framework/event_notifier.h"
#include "framework/remote_cmd_channel.h"
#include "framework/session_controller.h"
#include "framework/transfer_event_bus.h"
#include "tests/support/fake_transfer.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_connection.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "transferlib/transfer_event.h"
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

constexpr char kUploadRequest[] = R"({"transferType":"API","monitorFolder":"/Users/me/watched"})";

// A run as the library plays it: started, some progress, the end, then the
// post-transfer event.
std::vector<FakeTransfer::Notification> completedRun(const std::string& id) {
  return {FakeTransfer::state(dvt::STARTED, id), FakeTransfer::progress(id, 100, 300),
          FakeTransfer::progress(id, 300, 300), FakeTransfer::state(dvt::COMPLETED, id),
          FakeTransfer::event(dvt::POST_TRANSFER_EVENT, id, {{"status", "SUCCESS"}, {"transferSize", "300"}})};
}

// What a cancel ends a running transfer with.
std::vector<FakeTransfer::Notification> canceledEnd(const std::string& id) {
  return {FakeTransfer::event(dvt::TRANSFER_CANCELLED_EVENT, id), FakeTransfer::state(dvt::CANCELED, id),
          FakeTransfer::event(dvt::POST_TRANSFER_EVENT, id, {{"status", "CANCELLED"}, {"transferSize", "0"}})};
}

class TransferManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brevanto::test::registerJsonConfig(work, "{}"));
    ioc::Container::add<IEventNotifier>(notifier);
    notifier->subscribe(UserCommandType::ALL_TRANSFERS_COMPLETED, [this](const UserCommandMessage&) { ++completed; });
    transferBus->initialize();
    ioc::Container::add<IAppTransferEventBroker>(transferBus);
    ioc::Container::add<ISessionController>(sessions);
    ioc::Container::add<IRemoteCmdChannel>(channel);
    userSession = sessions->createSession(user, "BrevantoUser");
    makeManager();
  }

  void TearDown() override {
    for (auto& [id, fake] : fakes()) fake->releaseCompletion();
    if (manager) {
      manager->stop();
      manager->cleanup();
    }
    channel->stop();
    manager.reset();
    sessions->removeAllSessions();
    transferBus->stop();
    notifier->stop();
    ioc::Container::clear();
  }

  void makeManager(TransferManager::Options options = {}) {
    options.makeTransfer = [this](const RunTransferTask&) {
      const std::string id = "T" + std::to_string(++made);
      auto fake = std::make_shared<FakeTransfer>(id);
      fake->script(completedRun(id));
      fake->setStatus(dvt::COMPLETED);
      if (prepare) prepare(*fake);
      std::lock_guard<std::mutex> lock(fakesMutex);
      fakes_[id] = fake;
      return fake;
    };
    manager = std::make_shared<TransferManager>(options);
    manager->initialize();
    manager->start();
  }

  std::string createUpload(const std::string& payload = kUploadRequest) {
    RunTransferTask task;
    task.payload = payload;
    task.monitorFolder = "/Users/me/watched";
    return manager->createUpload(task)->str();
  }

  std::map<std::string, std::shared_ptr<FakeTransfer>> fakes() {
    std::lock_guard<std::mutex> lock(fakesMutex);
    return fakes_;
  }
  std::shared_ptr<FakeTransfer> fake(const std::string& id) { return fakes().at(id); }

  // Runs after every delivery the command bus queued before it.
  void drainNotifier() {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t subscription =
        notifier->subscribe(UserCommandType::UNDEFINED, [reached](const UserCommandMessage&) { *reached = true; });
    notifier->notify(UserCommandMessage(UserCommandType::UNDEFINED));
    ASSERT_TRUE(wait_until([&] { return reached->load(); }));
    notifier->unsubscribe(subscription);
  }

  bool finalised() {
    return wait_until([&] { return !manager->hasActiveTransfers(); });
  }

  // Sends a remote command as the user program does; its answer.
  std::shared_ptr<CommandResponse> command(const std::string& name, const std::string& payload) {
    auto request = std::make_shared<CommandRequest>();
    request->setCommandName(name);
    request->setPayload(payload);
    request->setSessionName("BrevantoUser");
    request->setOriginSessionId(userSession->getId());
    channel->onRecvRequest(request);
    std::shared_ptr<CommandResponse> found;
    wait_until([&] {
      const auto texts = user->texts();
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(request->getCommandId()) == std::string::npos) continue;
        found = std::make_shared<CommandResponse>(user->payload(i));
        if (found->getCommandId() == request->getCommandId()) return true;
      }
      return false;
    });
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
  std::function<void(FakeTransfer&)> prepare;
  std::mutex fakesMutex;
  std::map<std::string, std::shared_ptr<FakeTransfer>> fakes_;
  std::shared_ptr<TransferManager> manager;
};

TEST_F(TransferManagerTest, ARunIsFinalisedOnlyAfterItsEndAndTheLastOneAnnouncesAllTransfersCompleted) {
  LogCapture log;
  ScopedLoggerLevel level("TransferManager", logger::TRACE);
  prepare = [](FakeTransfer& f) { f.holdCompletion(); };
  const std::string id = createUpload();
  EXPECT_EQ(id, "T1") << "the id is the transfer's own";
  EXPECT_FALSE(manager->hasActiveTransfers()) << "a created transfer does not count";
  EXPECT_EQ(fake(id)->stripTargetPrefix(), "/Users/me/watched");

  manager->runTransfer(id);
  EXPECT_TRUE(fake(id)->started());
  ASSERT_TRUE(wait_until([&] { return log.contains("finalize transfer waiting for ensure completion: T1"); }));
  EXPECT_TRUE(manager->hasActiveTransfers()) << "still there while the library has not finished it";
  EXPECT_FALSE(manager->closeForShutdown());

  fake(id)->releaseCompletion();
  ASSERT_TRUE(finalised());
  drainNotifier();
  EXPECT_EQ(completed.load(), 1);
  EXPECT_EQ(log.count(logger::INFO, "A transfer has started with ID T1"), 1u);
  EXPECT_EQ(log.count(logger::INFO, "Transfer completed, ID: T1. Total bytes : 300"), 0u)
      << "the statistics record is the test's: nothing transferred";
  EXPECT_EQ(log.count(logger::INFO, "Transfer completed, ID: T1. Total bytes : 0"), 1u);
  EXPECT_THROW(manager->runTransfer(id), std::runtime_error) << "gone from both maps";
}

TEST_F(TransferManagerTest, AStartThatFailsLeavesNothingBehindAndAnnouncesWhenNothingRuns) {
  struct Case {
    const char* shows;
    std::function<std::string()> id;
    const char* error;
  };
  const Case cases[] = {
      {"never created", [] { return std::string("no-such-id"); }, "transfer not found"},
      {"started before",
       [&] {
         const std::string id = createUpload();
         manager->runTransfer(id);
         return id;
       },
       "transfer not found"},
      {"dropped by removeRequest",
       [&] {
         const std::string id = createUpload();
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string id = c.id();
    ASSERT_TRUE(finalised());
    drainNotifier();
    const int before = completed.load();
    try {
      manager->runTransfer(id);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(manager->hasActiveTransfers());
    EXPECT_THROW(manager->runTransfer(id), std::runtime_error) << "in neither map";
    drainNotifier();
    EXPECT_EQ(completed.load(), before + 2) << "nothing runs: each failed start announces it";
  }
}

TEST_F(TransferManagerTest, NothingIsCreatedOrStartedWhileTheManagerIsNotEnabled) {
  const std::string created = createUpload();
  manager->stop();
  RunTransferTask task;
  task.payload = kUploadRequest;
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
  EXPECT_FALSE(fake(created)->started());
}

TEST_F(TransferManagerTest, ADownloadTheConfiguratorRefusesIsNotCreated) {
  // A destination outside every allowed folder; the task's own direction
  // flag does not matter, the call decides.
  const std::string request =
      R"({"transferConfig":{"com.brevanto.interactivetransfer.engine.destination_dir":"/etc"}})";
  for (int flag : {1, 0}) {
    RunTransferTask task;
    task.payload = request;
    task.isDownload = flag;
    EXPECT_THROW(manager->createDownload(task), std::runtime_error) << "task flag " << flag;
  }
  for (const auto& [id, fake] : fakes()) {
    EXPECT_THROW(manager->runTransfer(id), std::runtime_error) << id << " was kept";
  }
  EXPECT_EQ(createUpload(request), "T3") << "an upload has no local destination to check";
}

}  // namespace
