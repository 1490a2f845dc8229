// The system commands over the real local link with the real BrevantoClient:
// the user program's modules in this process, the menu's quit flow on their
// command bus. Quit answered "ok" ends the session and switches the launch
// agent off; quit without an answer ends on the channel's time-out with
// "quitError"; "maintenance_shutdown" from the watchdog's side is answered
// "ok" and reaches the interface.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/i_json_config.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/process/event_notifier.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/quit_marker.h"
#include "framework/process/session_event_handlers.h"
#include "framework/process_control/auto_launch_registration.h"
#include "platform/xdg_folders.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_manipulator.h"
#include "tests/support/recording_screen.h"
#include "tests/support/registered_config.h"
#include "tests/support/running_client.h"
#include "tests/support/wait.h"
#include "user/lifecycle/system_command_user_controller.h"
#include "user/shell/process_controller_client.h"
#include "user/shell/ws_agent_interface.h"
#include "user/ui/gui_texts.h"
#include "user/ui/user_application_control.h"

using namespace brevanto::test;

namespace {

class SessionWatch : public ISessionEventHandler {
 public:
  void handleSessionEvent(const SessionEvent& event) override {
    if (event.state == SessionEvent::begun) begun.open();
  }
  Latch begun;
};

// BrevantoClient, the user program's modules linked to it, and the menu's
// quit control on their bus.
class LinkedUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(controller_.initialize(), 0);
    agent_ = ioc::Container::get<WSAgentInterface>();
    agent_->setSessionEventHandler(&session_);
    ASSERT_EQ(controller_.start(), 0);
    ASSERT_TRUE(session_.begun.wait());
    bus_ = ioc::Container::get<IEventNotifier>();
    UserApplicationControl::Parts parts;
    parts.bus = bus_;
    parts.screen = &screen_;
    parts.makeManipulator = [this] { return std::make_unique<RecordingManipulator>(ended_); };
    parts.terminateApplication = [this] { ++terminated_; };
    control_ = UserApplicationControl::create(UserApplicationStateMachine::create(bus_), parts);
  }
  void TearDown() override {
    control_.reset();
    agent_->removeSessionEventHandler();
    controller_.stop();
    controller_.cleanup();
    ioc::Container::clear();
  }
  // The autostart entry a user without a user manager has.
  std::filesystem::path writeAutostartEntry() {
    const auto entry = platform::configHome() / "autostart" / UserAgentRegistration::kAutostartName;
    std::filesystem::create_directories(entry.parent_path());
    std::ofstream(entry)
        << "[Desktop Entry]\nType=Application\nExec=brevanto-app --checkRunning\nHidden=false\n";
    return entry;
  }

  RunningClient client_;
  ProcessControllerClient controller_{"ProcessControllerClientMac"};
  std::shared_ptr<WSAgentInterface> agent_;
  SessionWatch session_;
  std::shared_ptr<IEventNotifier> bus_;
  RecordingScreen screen_;
  std::shared_ptr<std::vector<std::string>> ended_ = std::make_shared<std::vector<std::string>>();
  std::atomic<int> terminated_{0};
  std::shared_ptr<UserApplicationControl> control_;
};

}  // namespace

TEST_F(LinkedUser, QuitAnsweredOkShutsDownAndSwitchesTheAgentOff) {
  const auto entry = writeAutostartEntry();
  LogCapture capture;
  control_->requestApplicationQuit();
  ASSERT_TRUE(wait_until(
      [&] { return control_->applicationState() == UserApplicationState::SHUTTING_DOWN; }));
  EXPECT_EQ(terminated_, 0) << "the program ends when the link closes";
  EXPECT_TRUE(ended_->empty());
  EXPECT_TRUE(screen_.alerts().empty());
  EXPECT_EQ(capture.count(logger::INFO,
                          "Disabling auto-launch mechanism because the App was quit from the menu"),
            1u);
  EXPECT_NE(TempDir::read(entry).find("Hidden=true"), std::string::npos);
  // Kept for the watchdog and the checks until the user starts the product.
  EXPECT_TRUE(QuitMarker(LinuxAppEnvironment()).present());
}

TEST_F(LinkedUser, QuitWithoutAnAnswerEndsOnTheTimeOutWithTheQuitError) {
  std::dynamic_pointer_cast<RemoteCmdChannel>(ioc::Container::get<IRemoteCmdChannel>())
      ->setCommandTimeout(std::chrono::milliseconds(1500));
  const std::string port = std::to_string(ioc::Container::get<IJsonConfig>()->getApiPort());
  ASSERT_EQ(kill(client_.pid(), SIGSTOP), 0);
  LogCapture capture;
  control_->requestApplicationQuit();
  ASSERT_TRUE(wait_until([&] { return terminated_ == 1; }));
  kill(client_.pid(), SIGCONT);
  // The reply named the port: the quit flow logs its "quitError" and ends the processes.
  EXPECT_EQ(capture.count(logger::ERROR, std::string(gui_texts::kQuitErrorHead) + port +
                                             gui_texts::kQuitErrorTail),
            1u);
  EXPECT_EQ(*ended_, (std::vector<std::string>{"BrevantoWatchdog", "BrevantoClient"}));
  EXPECT_EQ(control_->applicationState(), UserApplicationState::SHUTTING_DOWN);
  // BrevantoClient never answered: the user program kept the quit itself.
  EXPECT_TRUE(QuitMarker(LinuxAppEnvironment()).present());
}

TEST_F(LinkedUser, MaintenanceShutdownIsAnsweredAndReachesTheInterface) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> statuses;
  };
  auto seen = std::make_shared<Seen>();
  const auto id =
      bus_->subscribe(UserCommandType::MAINTENANCE_SHUTDOWN, [seen](const UserCommandMessage& m) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->statuses.push_back(m.getStatus());
      });
  auto watchdog = client_.session("BrevantoWatchdog");
  watchdog->sendText(link_remote("rmtcmd", "m-1", "maintenance_shutdown", ""));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return !seen->statuses.empty();
  }));
  // BrevantoClient took the user program's answer (its own wait for one is
  // 30 seconds, far beyond this bound) and passes it on to the watchdog.
  EXPECT_TRUE(wait_until(
      [&] {
        return client_.logText().find("Sending MAINTENANCE_SHUTDOWN response") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << client_.logText();
  for (Json::Value message = link_next(*watchdog); !message.isNull();
       message = link_next(*watchdog)) {
    if (message["cmd"].asString() == "rmtresp") {
      EXPECT_EQ(link_inner(message["params"])["status"].asString(), "ok");
    }
  }
  bus_->unsubscribe(id);
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(seen->statuses, std::vector<std::string>{"ok"});
}

namespace {

class AbsentAgent : public AutoLaunchRegistration {
 public:
  bool plistExists() override { return false; }
  bool writePlist(unsigned int) override { return false; }
  bool loadPlist() override { return false; }
  bool unloadPlist() override { return false; }
  bool enableAutoLaunch(unsigned int) override { return false; }
};

}  // namespace

TEST(SystemCommands, AQuitThatCannotBeSentGetsItsReplyAllTheSame) {
  TempHome home;
  ASSERT_TRUE(registerJsonConfig(home.dir(), "{\"api-port\": 10123}"));
  auto bus = std::make_shared<EventNotifier>();
  ioc::Container::add<IEventNotifier>(bus);
  SystemCommandUserController controller({}, std::make_shared<AbsentAgent>());
  controller.initialize();
  // No command channel is registered (one that stopped): nothing can leave.
  bus->subscribe(UserCommandType::QUIT,
                 [&](const UserCommandMessage& m) { controller.handleQuitRequest(m); });

  struct Replies {
    std::mutex mutex;
    std::vector<UserCommandMessage> seen;
  };
  auto replies = std::make_shared<Replies>();
  bus->request(UserCommandMessage(UserCommandType::QUIT), [replies](const UserCommandMessage& m) {
    std::lock_guard<std::mutex> lock(replies->mutex);
    replies->seen.push_back(m);
  });
  ASSERT_TRUE(drain_bus(*bus));
  {
    std::lock_guard<std::mutex> lock(replies->mutex);
    ASSERT_EQ(replies->seen.size(), 1u);
    EXPECT_EQ(replies->seen[0].getStatus(), "timeout");
    EXPECT_EQ(replies->seen[0].getParam(gui_texts::kQuitError),
              std::string(gui_texts::kQuitErrorHead) + "10123" + gui_texts::kQuitErrorTail);
  }
  ioc::Container::clear();
}
