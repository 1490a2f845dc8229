// The real BrevantoUser program against the real BrevantoClient in a
// temporary home, without a display: the link session begins, BrevantoClient
// stopping ends BrevantoUser in bounded time, SIGTERM stops it cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/listeners.h"
#include "tests/support/running_client.h"
#include "tests/support/running_user.h"
#include "tests/support/stub_processes.h"
#include "tests/support/wait.h"
#include "user/shell/app_delegate.h"

using namespace brevanto::test;

namespace {

Json::Value userConfig() {
  Json::Value config;
  config["rest-server"] = "127.0.0.1";
  return config;
}

}  // namespace

TEST(UserProgram, ItsSessionBeginsAndEndsWhenBrevantoClientStops) {
  RunningClient client({}, userConfig());
  RunningUser user(client.environment());
  ASSERT_TRUE(user.awaitLog(" ------- SESSION START -------")) << user.log();
  EXPECT_NE(user.log().find("no display: running without a screen"), std::string::npos);
  EXPECT_NE(user.log().find("Network is active? YES"), std::string::npos);

  EXPECT_EQ(client.terminate(), 0);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(user.awaitExit(std::chrono::seconds(10)), 0) << user.log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  const std::string log = user.log();
  EXPECT_NE(log.find(" ------- SESSION END -------"), std::string::npos);
  EXPECT_NE(log.find("Application terminated ====================="), std::string::npos);
}

TEST(UserProgram, SigtermStopsItCleanlyAndLeavesBrevantoClientRunning) {
  RunningClient client({}, userConfig());
  RunningUser user(client.environment());
  ASSERT_TRUE(user.awaitLog(" ------- SESSION START -------")) << user.log();
  kill(user.pid(), SIGTERM);
  EXPECT_EQ(user.awaitExit(), 0) << user.log();
  EXPECT_NE(user.log().find("Application terminated ====================="), std::string::npos);
  EXPECT_EQ(user.log().find(" ------- SESSION END -------"), std::string::npos)
      << "its own stop tells no one that the session ended";
  EXPECT_TRUE(is_running(client.pid()));
}

TEST(UserProgram, WithoutBrevantoClientItKeepsTryingUntilStopped) {
  TempHome home;
  const LinuxAppEnvironment environment;
  std::filesystem::create_directories(
      std::filesystem::path(environment.getConfigFilePath().toString()).parent_path());
  std::ofstream(environment.getConfigFilePath().toString())
      << "{\"api-port\": " << closed_port() << ", \"log-level\": \"debug\", \"rest-server\": \"\"}";
  ScopedEnv proxies;
  proxies.set("https_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
  RunningUser user(environment);
  ASSERT_TRUE(user.awaitLog("Network is active? NO")) << user.log();  // no host to watch
  ASSERT_TRUE(user.awaitLog("menu-bar item image: active_01")) << "start-up ran to its end";
  EXPECT_TRUE(is_running(user.pid()));
  kill(user.pid(), SIGINT);
  EXPECT_EQ(user.awaitExit(), 0) << user.log();
}

TEST(UserProgram, TheTestSwitchIsHonouredOnlyByTestBuilds) {
  RunningClient client({}, userConfig());
  RunningUser user(client.environment(), {"-test"});
  ASSERT_TRUE(user.awaitLog(" ------- SESSION START -------")) << user.log();
  const std::string log = user.log();
  const bool honoured = log.find("Test mode skip file injection check") != std::string::npos;
  EXPECT_EQ(honoured, AppDelegate::testSwitchBuiltIn());
  EXPECT_EQ(log.find("is honoured by test builds only; ignored") != std::string::npos,
            !AppDelegate::testSwitchBuiltIn());
  kill(user.pid(), SIGTERM);
  EXPECT_EQ(user.awaitExit(), 0);
}
