// The user program's system-command controller on a real command bus, with
// BrevantoClient's end of the link played by a channel that answers each
// remote command as the test says and records what it was sent: every
// answer to "shutdown", the network change, debug mode, clearing and saving
// the logs, "maintenance_shutdown", and nothing handled after stop.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/quit_marker.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/private_pidns.h"
#include "tests/support/registered_config.h"
#include "tests/support/sending_command_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "user/lifecycle/system_command_user_controller.h"
#include "user/ui/gui_texts.h"

using namespace brevanto::test;

namespace {

// BrevantoClient's end: answers a command with the status scripted for its
// name (none scripted: the channel's time-out, "timeout"), and keeps the
// names sent and the handler registered for "maintenance_shutdown".
class ScriptedClient : public SendingCommandChannel {
 public:
  // Answers inside the call, on the caller's thread, so a "timeout" comes at once and no test
  // waits for a real one.
  void sendRequest(std::shared_ptr<CommandRequest> request, ResponseCallback callback) override {
    std::string status = "timeout";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(request->getCommandName());
      const auto scripted = answers_.find(request->getCommandName());
      if (scripted != answers_.end()) status = scripted->second;
    }
    auto response = std::make_shared<CommandResponse>(request);
    response->setStatus(status);
    // Called after the lock is released: the mutex is not recursive, so a callback that used this
    // channel again would deadlock under it.
    callback(response);
  }
  void sendResponse(std::shared_ptr<CommandResponse> response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Name and status are joined with a space, so one string shows both, as in
    // "maintenance_shutdown ok".
    responses_.push_back(response->getCommandName() + " " + response->getStatus());
  }
  void registerCommandHandler(const std::string& name, CommandHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second handler for a name already registered is ignored, since emplace keeps the first
    // until it is unregistered.
    handlers_.emplace(name, std::move(handler));
  }
  void unregisterCommandHandler(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(name);
  }

  void answer(const std::string& name, const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[name] = status;
  }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> responses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  // A command from BrevantoClient, as the channel runs its handler; false
  // when no handler is registered for it.
  bool receive(const std::string& name) {
    CommandHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = handlers_.find(name);
      if (found == handlers_.end()) return false;
      // Copied out so that it runs without the lock: the handler for "maintenance_shutdown"
      // replies through sendResponse, which takes the same mutex.
      handler = found->second;
    }
    auto request = std::make_shared<CommandRequest>();
    request->setCommandName(name);
    handler(request);
    return true;
  }

 private:
  // Guards the four containers below; mutable so that the const getters can lock it and hand back
  // copies.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> sent_;
  std::vector<std::string> responses_;
  std::map<std::string, CommandHandler> handlers_;
};

// A launch agent that records its unloads.
class RecordedAgent : public AutoLaunchRegistration {
 public:
  explicit RecordedAgent(bool exists) : exists_(exists) {}
  bool plistExists() override { return exists_; }
  bool writePlist(unsigned int) override { return true; }
  bool loadPlist() override { return true; }
  bool unloadPlist() override {
    ++unloads;
    return true;
  }
  bool enableAutoLaunch(unsigned int) override { return true; }
  // Atomic so that an unload on another thread can be counted while the test reads it.
  std::atomic<int> unloads{0};

 private:
  bool exists_;
};

// Each test calls start() itself, since the agent's existence and the scripted answers differ.
// Messages then go through the real bus to the controller, and the results are read from the
// client, the agent, the session counter and the files under the home.
class SystemCommandController : public ::testing::Test {
 protected:
  void start(bool agentExists = true) {
    // Config, bus and channel are registered before the controller is built and started, so that
    // it can find them in the container. The port 10123 comes back in the quit error and "info" is
    // the level that debug mode returns to.
    ASSERT_TRUE(registerJsonConfig(home.dir(), R"({"api-port": 10123, "log-level": "info"})"));
    ioc::Container::add<IEventNotifier>(bus);
    ioc::Container::add<IRemoteCmdChannel>(std::static_pointer_cast<IRemoteCmdChannel>(client));
    agent = std::make_shared<RecordedAgent>(agentExists);
    controller = std::make_unique<SystemCommandUserController>([this] { ++sessionsLeft; }, agent);
    controller->initialize();
    controller->start();
  }
  void TearDown() override {
    // The controller stops first, while its bus still runs and the container is still filled. It
    // is null when no start() came before, as in the first pass of the shutdown cases.
    if (controller) controller->stop();
    drain_bus(*bus);
    bus->stop();
    ioc::Container::clear();
  }

  // The quit request as the interface posts it; its one reply.
  std::vector<UserCommandMessage> quit() {
    // Shared with the callback by value, so a reply that came after this function returned would
    // still have a valid list and mutex to write to.
    auto replies = std::make_shared<std::vector<UserCommandMessage>>();
    auto mutex = std::make_shared<std::mutex>();
    bus->request(UserCommandMessage(UserCommandType::QUIT),
                 [replies, mutex](const UserCommandMessage& m) {
                   std::lock_guard<std::mutex> lock(*mutex);
                   replies->push_back(m);
                 });
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return the replies. If the first drain fails, the second is skipped.
    EXPECT_TRUE(drain_bus(*bus) && drain_bus(*bus));
    std::lock_guard<std::mutex> lock(*mutex);
    return *replies;
  }
  void post(UserCommandType type) {
    bus->notify(UserCommandMessage(type));
    // Waits until the message has been handled, so the checks after post() see its effects.
    ASSERT_TRUE(drain_bus(*bus));
  }
  std::filesystem::path logFolder() const {
    const LinuxAppEnvironment environment;
    return std::filesystem::path(environment.getLogFolder().toString()) /
           environment.getAppFolderName().toString();
  }

  // Declared first and so destroyed last, after the objects that may still use files in it.
  TempHome home;
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<RecordedAgent> agent;
  std::atomic<int> sessionsLeft{0};
  // Declared last and so destroyed first: its callback captures the fixture and counts in
  // sessionsLeft, which must still exist.
  std::unique_ptr<SystemCommandUserController> controller;
};

}  // namespace

TEST_F(SystemCommandController, EachAnswerToShutdownGetsItsReplyAndOnlyOkOrTimeoutSwitchOff) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // none: no answer, the channel's time-out
    bool agentExists;
    const char* status;
    bool switchedOff;  // quit kept, sessions left (and the agent unloaded when it exists)
  };
  const Case cases[] = {
      {"ok, with a launch agent", "ok", true, "ok", true},
      {"ok, without a launch agent", "ok", false, "ok", true},
      {"error: transfers run", "error", true, "error", false},
      {"no answer", std::nullopt, true, "timeout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a fresh controller, bus and client. The old bus is stopped for good, so it
    // is replaced, and start() makes a new agent whose unload count begins at 0. Only the home is
    // shared by the cases.
    TearDown();
    controller.reset();
    bus = std::make_shared<EventNotifier>();
    client = std::make_shared<ScriptedClient>();
    sessionsLeft = 0;
    const QuitMarker kept{LinuxAppEnvironment()};
    // The marker outlives a pass because the home does. Without clearing it, the one kept by the
    // two "ok" cases would still be present in the "error" case, which expects none. An empty
    // string means that clearing succeeded.
    ASSERT_EQ(kept.clear(), "");
    // With no answer scripted, the client falls back to "timeout".
    if (c.answer) client->answer("shutdown", *c.answer);
    start(c.agentExists);
    const std::vector<UserCommandMessage> replies = quit();
    ASSERT_EQ(replies.size(), 1u) << "exactly one reply";
    EXPECT_EQ(replies[0].getStatus(), c.status);
    EXPECT_EQ(client->sent(), std::vector<std::string>{"shutdown"});
    EXPECT_EQ(sessionsLeft.load(), c.switchedOff ? 1 : 0);
    // The conditions combine: "ok" without an agent leaves the session once but unloads 0 times,
    // while "ok" with an agent gives 1 and 1.
    EXPECT_EQ(agent->unloads.load(), c.switchedOff && c.agentExists ? 1 : 0);
    EXPECT_EQ(kept.present(), c.switchedOff);
    const std::string quitError = replies[0].getParam(gui_texts::kQuitError);
    // Only the timed-out quit carries an error text, with the configured port between its head and
    // tail; a refusal by "error" leaves it empty.
    if (std::string(c.status) == "timeout") {
      EXPECT_EQ(quitError,
                std::string(gui_texts::kQuitErrorHead) + "10123" + gui_texts::kQuitErrorTail);
    } else {
      EXPECT_EQ(quitError, "");
    }
  }
}

TEST_F(SystemCommandController, EachNetworkChangeSendsOneNetworkChangedWhoseAnswerChangesNothing) {
  start();
  // The same status that refuses a shutdown, to show that here it has no effect. The two posts
  // must give two commands, not one merged.
  client->answer("network_changed", "error");
  post(UserCommandType::NETWORK_IP_CHANGED);
  post(UserCommandType::NETWORK_IP_CHANGED);
  EXPECT_EQ(client->sent(), (std::vector<std::string>{"network_changed", "network_changed"}));
  EXPECT_EQ(sessionsLeft.load(), 0);
  EXPECT_EQ(agent->unloads.load(), 0);
}

TEST_F(SystemCommandController, DebugModeClearLogsAndSaveLogsDoWhatTheySay) {
  RUN_IN_PRIVATE_PIDNS();
  start();
  std::filesystem::create_directories(logFolder());
  // The file is named relative to the home, so the absolute log path is converted first.
  home.dir().write(
      std::filesystem::relative(logFolder() / "BrevantoUser.log", home.path()).string(),
      "a line of the user program\n");
  auto config = ioc::Container::get<IJsonConfig>();

  post(UserCommandType::DEBUG_MODE);
  EXPECT_EQ(config->getLogLevel(), "trace") << "debug mode on";
  // The level is checked twice: above in the registered config object, here in the file on disk.
  EXPECT_NE(TempDir::read(home.path() / "BrevantoClient.json").find("trace"), std::string::npos)
      << "and stored";
  // The same command toggles: "info" became "trace" with the first post and goes back with this
  // one.
  post(UserCommandType::DEBUG_MODE);
  EXPECT_EQ(config->getLogLevel(), "info") << "and off again";

  post(UserCommandType::CLEAR_LOGS);
  for (const char* program :
       {"BrevantoApp", "BrevantoUser", "BrevantoClient", "BrevantoWatchdog"}) {
    // For example ".delete.BrevantoUser.log". The controller only leaves these flags, so the log
    // written above must still have its line.
    EXPECT_TRUE(std::filesystem::exists(logFolder() / (std::string(".delete.") + program + ".log")))
        << "a flag file tells " << program << " to clear its logs";
  }
  EXPECT_EQ(TempDir::read(logFolder() / "BrevantoUser.log"), "a line of the user program\n")
      << "each program clears its own";

  post(UserCommandType::SAVE_LOGS);
  EXPECT_TRUE(std::filesystem::exists(logFolder() / "DebugLogs.zip"));
  EXPECT_TRUE(client->sent().empty()) << "none of them goes to BrevantoClient";
}

TEST_F(SystemCommandController, MaintenanceShutdownIsAnsweredOkThenReachesTheInterface) {
  start();
  // Subscribed before the command arrives, so that the message can't be missed.
  CommandRecorder seen(bus, {UserCommandType::MAINTENANCE_SHUTDOWN});
  ASSERT_TRUE(client->receive("maintenance_shutdown"));
  // Checked before the bus is drained: the answer is sent within the handler's call, while the
  // message to the interface travels over the bus.
  EXPECT_EQ(client->responses(), std::vector<std::string>{"maintenance_shutdown ok"});
  ASSERT_TRUE(drain_bus(*bus));
  const auto messages = seen.seen();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].getStatus(), "ok");
}

TEST_F(SystemCommandController, AfterStopNothingIsHandled) {
  RUN_IN_PRIVATE_PIDNS();
  start();
  // Scripted so that a quit handled by mistake would go through and show up as a sent command and
  // an unloaded agent.
  client->answer("shutdown", "ok");
  controller->stop();
  for (UserCommandType type :
       {UserCommandType::QUIT, UserCommandType::DEBUG_MODE, UserCommandType::CLEAR_LOGS,
        UserCommandType::SAVE_LOGS, UserCommandType::NETWORK_IP_CHANGED}) {
    post(type);
  }
  EXPECT_TRUE(client->sent().empty());
  EXPECT_EQ(ioc::Container::get<IJsonConfig>()->getLogLevel(), "info");
  EXPECT_FALSE(std::filesystem::exists(logFolder() / "DebugLogs.zip"));
  // False means that stop() unregistered the handler, as the client looks it up by name.
  EXPECT_FALSE(client->receive("maintenance_shutdown")) << "its handler is gone";
  EXPECT_EQ(agent->unloads.load(), 0);
  // Already stopped above; with the pointer null, TearDown doesn't stop it a second time.
  controller.reset();
}
