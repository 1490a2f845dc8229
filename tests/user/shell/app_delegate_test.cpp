// BrevantoUser's start-up and termination in the test's own process, with a
// recording screen: the first start after an update, the menu it ends with,
// and the test switch.

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/linux_app_environment.h"
#include "platform/version_checker_linux.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/listeners.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_screen.h"
#include "tests/support/standin.h"
#include "tests/support/stored_subscription.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "user/shell/app_delegate.h"
#include "user/ui/app_api_event_handler.h"
#include "user/ui/brevanto_user_window_manager.h"

using namespace brevanto::test;

namespace {

class UserStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    const LinuxAppEnvironment environment;
    configFile = environment.getConfigFilePath().toString();
    std::filesystem::create_directories(configFile.parent_path());
    std::ofstream(configFile) << "{\"api-port\": " << closed_port()
                              << ", \"rest-server\": \"127.0.0.1\"}";
    proxies.set("https_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
  }
  void TearDown() override { ioc::Container::clear(); }

  // One start and stop of the program's delegate; the actions it ran.
  std::vector<std::string> startOnce(bool watchdogFails = false) {
    std::vector<std::string> actions;
    AppDelegate delegate(screen, {"BrevantoUser"});
    delegate.setFirstLaunchActions({
        [&](IGAReporter&, const std::string& version) { actions.push_back("report " + version); },
        [&](std::uint32_t interval) { actions.push_back("agent " + std::to_string(interval)); },
        [&] {
          actions.push_back("watchdog");
          if (watchdogFails) throw std::runtime_error("Failed to launch \"BrevantoWatchdog\"");
        },
    });
    EXPECT_TRUE(delegate.applicationDidFinishLaunching());
    delegate.applicationWillTerminate();
    return actions;
  }

  std::string savedVersion() const {
    std::ifstream in(configFile.parent_path() / "UserDefaults.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Published as the auto-delivery module does for subscription ad-1 of a
  // portal; returns once it, and what the menu's adapter sent for it, were
  // delivered.
  static void publishDelivery(UserCommandType type) {
    UserCommandMessage message(type);
    message.setParam("portalUrl", "https://portal.example");
    message.setParam("autoDeliveryId", "ad-1");
    message.setParam("transferDirection", "DOWNLOAD");
    message.setParam("folder", "/home/u/in");
    if (type == UserCommandType::AUTO_DELIVERY_PROGRESS_EVENT) {
      message.setParam("bytesTransferred", "1536");
      message.setParam("totalBytes", "10485760");
      message.setParam("percentComplete", "15");
    }
    auto bus = ioc::Container::get<IEventNotifier>();
    bus->notify(message);
    EXPECT_TRUE(drain_bus(*bus) && drain_bus(*bus));
  }
  // The titles of the menu's visible entries.
  static std::vector<std::string> shown(const ui::MenuModel& menu) {
    std::vector<std::string> titles;
    for (const ui::MenuItem& item : menu.items()) {
      if (!item.hidden && !item.separator) titles.push_back(item.title);
    }
    return titles;
  }

  TempHome home;
  ScopedEnv proxies;
  std::filesystem::path configFile;
  RecordingScreen screen;
};

}  // namespace

TEST_F(UserStartUp, TheFirstStartOfAVersionRunsItsActionsOnceAndSavesTheVersionLast) {
  const std::string version = VersionCheckerLinux().getCurrentVersion();
  EXPECT_EQ(startOnce(), (std::vector<std::string>{"report " + version, "agent 900", "watchdog"}));
  EXPECT_NE(savedVersion().find("\"prevAppVersion\" : \"" + version + "\""), std::string::npos)
      << savedVersion();
  EXPECT_EQ(std::filesystem::status(configFile.parent_path() / "UserDefaults.json").permissions() &
                std::filesystem::perms::group_all,
            std::filesystem::perms::none);
  EXPECT_TRUE(startOnce().empty()) << "the same version again";
}

TEST_F(UserStartUp, AFirstStartThatFailsIsTriedAgainAtTheNextStart) {
  EXPECT_EQ(startOnce(true).size(), 3u);
  EXPECT_EQ(savedVersion().find("prevAppVersion"), std::string::npos) << "not saved";
  EXPECT_EQ(startOnce().size(), 3u);
  EXPECT_TRUE(startOnce().empty());
}

TEST_F(UserStartUp, ItEndsWithTheMenuItemAndItsQuitEntryAsksTheCommandBus) {
  AppDelegate delegate(screen, {"BrevantoUser"});
  delegate.setFirstLaunchActions({});
  ASSERT_TRUE(delegate.applicationDidFinishLaunching());
  ASSERT_NE(delegate.windowManager(), nullptr);
  ASSERT_NE(delegate.apiEventHandler(), nullptr) << "the page's requests have their handler";
  // The item shows from the main loop, as every status display does.
  ASSERT_TRUE(screen.runUntil([&] { return !screen.items().empty(); }));
  const auto& bar = *delegate.windowManager()->uiControl().getMenuBarController();
  const auto& menu = *bar.menu();
  EXPECT_EQ(screen.items().at(0)->menu.get(), &menu);
  ASSERT_EQ(menu.count(), 10u);
  EXPECT_EQ(menu.at(0).title, "Version " + VersionCheckerLinux().getCurrentVersion());
  EXPECT_FALSE(menu.at(0).enabled());
  EXPECT_EQ(menu.at(1).title, "Check for update");
  EXPECT_EQ(menu.at(9).tag, 9);
  EXPECT_EQ(menu.at(9).title, "Quit Brevanto App");

  Latch asked;
  ioc::Container::get<IEventNotifier>()->subscribe(
      UserCommandType::QUIT, [&](const UserCommandMessage&) { asked.open(); });
  bar.menu()->activate(9);
  EXPECT_TRUE(asked.wait());
  EXPECT_EQ(delegate.monitor()->applicationState(), UserApplicationState::UNKNOWN)
      << "until the answer";
  delegate.applicationWillTerminate();
}

TEST_F(UserStartUp, WhatTheModulesPublishOnTheBusAsTheyStartReachesTheMenu) {
  // Published once the modules run and before start-up ends, as the
  // auto-delivery module does for a stored subscription found valid at
  // once and the progress of its first transfer.
  AppDelegate delegate(screen, {"BrevantoUser"});
  delegate.setFirstLaunchActions({[&](IGAReporter&, const std::string&) {
                                    publishDelivery(UserCommandType::AUTO_DELIVERY_CONFIGURED);
                                    publishDelivery(UserCommandType::AUTO_DELIVERY_PROGRESS_EVENT);
                                  },
                                  {},
                                  {}});
  LogCapture capture;
  ASSERT_TRUE(delegate.applicationDidFinishLaunching());
  const auto& bar = *delegate.windowManager()->uiControl().getMenuBarController();
  // The progress line replaces the waiting line from the main loop, after
  // the subscription's lines are there: wait for the whole menu.
  const std::vector<std::string> expected{"Version " + VersionCheckerLinux().getCurrentVersion(),
                                          "Check for update", "https://portal.example",
                                          "    Auto download", "       1.5 KB/    10 MB  15 %",
                                          "    /home/u/in", "Quit Brevanto App"};
  screen.runUntil([&] { return shown(*bar.menu()) == expected; });
  EXPECT_EQ(shown(*bar.menu()), expected);
  EXPECT_EQ(bar.autoDeliveryLineCount(), 4);
  EXPECT_EQ(capture.count(logger::ERROR, "Cannot handle progress event"), 0u)
      << "no event was dropped as unknown";
  delegate.applicationWillTerminate();
}

// A token key that cannot be used holds nothing up (a FIFO in its place is
// never waited for); the menu says so above the auto-delivery lines, which
// keep working, and the stored token stays.
TEST_F(UserStartUp, ARefusedTokenKeyIsToldInTheMenuAndHoldsNothingUp) {
  {
    JsonConfig sealing(configFile.string());
    ASSERT_TRUE(sealing.load());
    ASSERT_TRUE(sealing.addToken("ad-stored", "t-one"));
  }
  const std::filesystem::path key = configFile.parent_path() / "tokens.key";
  std::filesystem::remove(key);
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  AppDelegate delegate(screen, {"BrevantoUser"});
  delegate.setFirstLaunchActions({[&](IGAReporter&, const std::string&) {
                                    publishDelivery(UserCommandType::AUTO_DELIVERY_CONFIGURED);
                                  },
                                  {},
                                  {}});
  ASSERT_TRUE(delegate.applicationDidFinishLaunching());
  publishDelivery(UserCommandType::AUTO_DELIVERY_PROGRESS_EVENT);
  const auto& menu = *delegate.windowManager()->uiControl().getMenuBarController()->menu();
  const std::vector<std::string> expected{"Version " + VersionCheckerLinux().getCurrentVersion(),
                                          "Check for update",
                                          "Auto-delivery: token key refused",
                                          "https://portal.example",
                                          "    Auto download",
                                          "       1.5 KB/    10 MB  15 %",
                                          "    /home/u/in",
                                          "Quit Brevanto App"};
  screen.runUntil([&] { return shown(menu) == expected; });
  EXPECT_EQ(shown(menu), expected);
  const std::optional<std::size_t> notice = menu.indexOfTag(ui::menu_tags::kNotice);
  ASSERT_TRUE(notice);
  EXPECT_FALSE(menu.at(*notice).enabled());
  EXPECT_NE(menu.at(*notice).toolTip.find(key.string() + ": not a regular file, refused"),
            std::string::npos)
      << menu.at(*notice).toolTip;
  EXPECT_NE(TempDir::read(configFile).find("\"ad-stored\""), std::string::npos)
      << "the stored token stays";
  EXPECT_EQ(std::filesystem::symlink_status(key).type(), std::filesystem::file_type::fifo);
  delegate.applicationWillTerminate();
}

// Tokens kept aside under a key that does not open them are told at every
// start; once their key is back, the next start takes them back and their
// subscription is validated at the portal and shown as at any start.
TEST_F(UserStartUp, TokensKeptAsideComeBackWhenTheirKeyIsPutBack) {
  Standin standin;
  proxies.unset("https_proxy");
  std::ofstream(configFile) << "{\"api-port\": " << closed_port() << ", \"rest-server\": \""
                            << standin.domain() << "\"}";
  const StoredSubscription stored(standin, configFile, home.path() / "in");

  // One start of the program, on a screen of its own; whether `shows` came
  // true of its menu.
  const auto start = [&](const std::function<bool(const ui::MenuModel&)>& shows) {
    RecordingScreen own;
    AppDelegate delegate(own, {"BrevantoUser"});
    delegate.setFirstLaunchActions({});
    EXPECT_TRUE(delegate.applicationDidFinishLaunching());
    const auto& menu = *delegate.windowManager()->uiControl().getMenuBarController()->menu();
    const bool shown = own.runUntil([&] { return shows(menu); });
    delegate.applicationWillTerminate();
    return shown;
  };
  const std::vector<std::string> keptAside{"Version " + VersionCheckerLinux().getCurrentVersion(),
                                           "Check for update", "Auto-delivery: tokens kept aside",
                                           "Quit Brevanto App"};

  stored.putKey(std::string(32, 'k'));
  for (const char* which : {"the first start with another key", "the next one"}) {
    std::vector<std::string> lines;
    EXPECT_TRUE(start([&](const ui::MenuModel& menu) {
      lines = shown(menu);
      return lines == keptAside;
    })) << which << ": " << testing::PrintToString(lines);
  }
  EXPECT_EQ(stored.validations(), 0u) << "no token was used";
  EXPECT_NE(TempDir::read(configFile).find("tokens-kept-aside"), std::string::npos);

  stored.putKey(stored.sealedUnder());
  std::vector<std::string> lines;
  EXPECT_TRUE(start([&](const ui::MenuModel& menu) {
    lines = shown(menu);
    return std::find(lines.begin(), lines.end(), "    Auto download") != lines.end() &&
           std::find(lines.begin(), lines.end(), "    " + stored.folder().string()) != lines.end() &&
           !menu.indexOfTag(ui::menu_tags::kNotice);
  })) << testing::PrintToString(lines);
  EXPECT_GE(stored.validations(), 1u);
  EXPECT_EQ(TempDir::read(configFile).find("tokens-kept-aside"), std::string::npos)
      << TempDir::read(configFile);
}

TEST(UserTestSwitch, OnlyTheExactArgumentAsksForTestMode) {
  const struct {
    std::vector<std::string> arguments;
    bool asks;
  } rows[] = {
      {{"BrevantoUser"}, false},
      {{"BrevantoUser", "-test"}, true},
      {{"BrevantoUser", "x", "-test", "y"}, true},  // anywhere
      {{"-test"}, true},                            // the program's path too
      {{"BrevantoUser", "-testing"}, false},        // only contains it
      {{"BrevantoUser", "-TEST"}, false},           // letter case differs
      {{"BrevantoUser", "--test"}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AppDelegate::argumentsAskForTestMode(row.arguments), row.asks)
        << row.arguments.back();
    // A build without the switch refuses exactly what asks for it; one with
    // it refuses nothing.
    EXPECT_EQ(AppDelegate::testSwitchRefusal(row.arguments, false).empty(), !row.asks)
        << row.arguments.back();
    EXPECT_EQ(AppDelegate::testSwitchRefusal(row.arguments, true), "") << row.arguments.back();
  }
  EXPECT_EQ(AppDelegate::testSwitchRefusal({"BrevantoUser", "-test"}, false),
            "-test is honoured only by a build made with BREVANTO_TEST_SWITCH; this build "
            "refuses it and starts nothing");
}
