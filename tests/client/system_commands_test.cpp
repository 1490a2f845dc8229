// The shutdown command against a transfer manager of the test's own, and the
// way system commands reach the main thread.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/i_transfer_manager.h"
#include "client/process_controller_server.h"
#include "client/system_command_client_controller.h"
#include "client/system_event_bus.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/event_notifier.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/quit_marker.h"
#include "framework/process/transfer_event_bus.h"
#include "framework/process/zelk_topic.h"
#include "tests/support/recording_connection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using brevanto::test::RecordingConnection;
using brevanto::test::wait_until;

namespace {

// Transfers that run until the test ends them.
class RunningTransfers : public ITransferManager {
 public:
  bool hasActiveTransfers() override { return running; }
  // Refuses as long as a transfer runs, and counts the requests so that a test can tell a refusal
  // by the manager from a command that never reached it.
  bool closeForShutdown() override {
    ++asked;
    return !running;
  }
  void cancelAllTransfers() override {}
  void runTransfer(const std::string&) override {}
  std::shared_ptr<TransferId> createUpload(RunTransferTask&) override { return nullptr; }
  std::shared_ptr<TransferId> createDownload(RunTransferTask&) override { return nullptr; }
  bool removeRequest(const std::string&) override { return false; }
  // Atomic, because the test's thread changes and reads these while a command may be handled on
  // another thread.
  std::atomic<bool> running{true};
  std::atomic<int> asked{0};
};

// Sets up the modules around the shutdown command with real buses, sessions and command channel;
// only the transfers and the two connections are test doubles. One session stands for the
// watchdog, which is told of the shutdown, and the other for the user program, which sends the
// command and gets the answer.
class ShutdownCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    transferBus->initialize();
    systemBus->initialize();
    ioc::Container::add<IAppTransferEventBroker>(transferBus);
    ioc::Container::add<ISystemEventBroker>(systemBus);
    ioc::Container::add<ISessionController>(sessions);
    ioc::Container::add<IRemoteCmdChannel>(channel);
    ioc::Container::add<ITransferManager>(transfers);
    // A plain pointer to a member of the fixture, so TearDown has to remove the registration
    // before the recorder goes away.
    published.handler = &recorder;
    systemBus->registerHandler(published);
    controller.start();
    watchdogSession = sessions->createSession(watchdog, "BrevantoWatchdog");
    userSession = sessions->createSession(user, "BrevantoUser");
  }
  void TearDown() override {
    controller.stop();
    channel->stop();
    systemBus->removeHandler(published);
    sessions->removeAllSessions();
    systemBus->stop();
    transferBus->stop();
    // The container is shared by the whole process. Without this, the modules of one test would
    // still be registered when the next one starts.
    ioc::Container::clear();
  }
  // "shutdown" from the user program's session; its answer's status.
  std::string shutdown() {
    auto request = std::make_shared<CommandRequest>(std::string(
        R"({"cmdid":"s-1","cmdname":"shutdown","payload":"","sessname":"BrevantoUser"})"));
    // Marks the user's session as the sender, and the answer is then expected on that session's
    // connection.
    request->setOriginSessionId(userSession->getId());
    // Counted before the request is handed over, since the answer could arrive at once. The old
    // count is also the index of the new answer.
    const std::size_t before = user->texts().size();
    channel->onRecvRequest(request);
    if (!wait_until([&] { return user->texts().size() > before; })) return "no answer";
    return CommandResponse(user->payload(before)).getStatus();
  }

  struct Recorder : ISystemEventHandler {
    void handleSystemCommand(SystemCommand command) override {
      // Stored before the count goes up, so a test that has seen the count reach 1 can rely on the
      // command being there.
      last = command.command;
      ++count;
    }
    std::atomic<std::int32_t> last{-1};
    std::atomic<int> count{0};
  } recorder;
  // The quit is kept in its data folder.
  brevanto::test::TempHome home;
  SystemEventRegistration published;
  std::shared_ptr<TransferZELKEventBus> transferBus = std::make_shared<TransferZELKEventBus>();
  std::shared_ptr<SystemEventBus> systemBus = std::make_shared<SystemEventBus>();
  std::shared_ptr<SessionController> sessions = std::make_shared<SessionController>();
  std::shared_ptr<RemoteCmdChannel> channel = std::make_shared<RemoteCmdChannel>();
  std::shared_ptr<RunningTransfers> transfers = std::make_shared<RunningTransfers>();
  std::shared_ptr<RecordingConnection> watchdog = std::make_shared<RecordingConnection>();
  std::shared_ptr<RecordingConnection> user = std::make_shared<RecordingConnection>();
  std::shared_ptr<ISession> watchdogSession;
  std::shared_ptr<ISession> userSession;
  // Declared last and so destroyed first, while the buses, sessions and channel it works with
  // still exist.
  SystemCommandClientController controller;
};

// Runs after every delivery queued on the event worker before it.
void drainEventWorker() {
  std::atomic<bool> reached{false};
  // Because this task runs after the earlier deliveries, seeing the flag set lets a test claim
  // that something was not delivered, which no amount of waiting could prove.
  Utilities::ZELK::sharedPool().submit([&] { reached = true; });
  ASSERT_TRUE(wait_until([&] { return reached.load(); }));
}

}  // namespace

TEST_F(ShutdownCommand, WhileATransferRunsItIsRefusedAndNothingElseHappens) {
  EXPECT_EQ(shutdown(), "error");
  EXPECT_EQ(transfers->asked.load(), 1);
  // Without this, a count of 0 could just mean that a delivery was still queued.
  drainEventWorker();
  EXPECT_EQ(recorder.count.load(), 0);
  EXPECT_TRUE(watchdog->documents().empty());
  const QuitMarker quit{LinuxAppEnvironment()};
  // The same marker object is asked again after the accepted shutdown, so present has to look at
  // the stored state on each call.
  EXPECT_FALSE(quit.present()) << "a refused quit is no quit";

  transfers->running = false;
  EXPECT_EQ(shutdown(), "ok");
  // Kept before the answer went out.
  EXPECT_TRUE(quit.present());
  // Checked without waiting, so the watchdog must be told before the user gets its answer. The bus
  // handler below runs on the event worker and may come later, so that check has to wait.
  ASSERT_EQ(watchdog->documents().size(), 1u);
  EXPECT_EQ(Json::FastWriter().write(watchdog->documents()[0]),
            "{\"status\":\"shut_down\",\"type\":\"system_status\"}\n");
  ASSERT_TRUE(wait_until([&] { return recorder.count.load() == 1; }));
  EXPECT_EQ(recorder.last.load(), SystemCommand::Shutdown);
}

TEST(SystemCommandRelay, OnlyRestartAndShutdownReachTheMainThreadAndNothingAfterTheBusStopped) {
  // Notifications arrive on the event worker, so the list is shared between two threads.
  std::mutex mutex;
  std::vector<ProcessControllerServerLinux::Notification> notified;
  ProcessControllerServerLinux controller([&](ProcessControllerServerLinux::Notification n) {
    std::lock_guard<std::mutex> lock(mutex);
    notified.push_back(n);
  });
  SystemEventBus bus;
  bus.initialize();
  // What initialize subscribes, without creating the process's modules.
  const std::uint64_t subscription = Utilities::ZELK::Topic<SystemCommand>::getInstance().subscribe(
      [&](const SystemCommand& command) { controller.onSystemCommand(command); });
  // Pause, Resume and the unknown 7 are mixed in between the two commands that count. The result
  // must be just restart and then shutdown, in the order of publishing.
  for (std::int32_t command :
       std::initializer_list<std::int32_t>{SystemCommand::Pause, SystemCommand::Restart,
                                           SystemCommand::Resume, 7, SystemCommand::Shutdown}) {
    bus.publish(SystemCommand(command));
  }
  drainEventWorker();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notified, (std::vector<ProcessControllerServerLinux::Notification>{
                            ProcessControllerServerLinux::Notification::restart,
                            ProcessControllerServerLinux::Notification::shutdown}));
  }
  bus.stop();
  bus.publish(SystemCommand(SystemCommand::Shutdown));  // ignored, no worker needed
  // The topic is a process-wide instance and the handler refers to the local controller, so the
  // subscription must not outlive this test.
  Utilities::ZELK::Topic<SystemCommand>::getInstance().unsubscribe(subscription);
  EXPECT_EQ(notified.size(), 2u);
}
