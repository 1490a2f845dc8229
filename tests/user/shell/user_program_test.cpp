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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_line_answers.h"
#include "tests/support/listeners.h"
#include "tests/support/private_netns.h"
#include "tests/support/running_client.h"
#include "tests/support/running_user.h"
#include "tests/support/standin.h"
#include "tests/support/stored_subscription.h"
#include "tests/support/stub_processes.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/wait.h"
#include "foundation/config/json_config.h"
#include "framework/process/linux_app_environment.h"
#include "user/shell/app_delegate.h"

using namespace brevanto::test;

namespace {

Json::Value userConfig() {
  Json::Value config;
  config["rest-server"] = "127.0.0.1";
  return config;
}

// A configuration whose link port has no BrevantoClient behind it, logging at
// DEBUG, without a portal.
void writeConfigWithoutClient(const std::string& file) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "{\"api-port\": " << closed_port()
                      << ", \"log-level\": \"debug\", \"rest-server\": \"\"}";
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
  writeConfigWithoutClient(environment.getConfigFilePath().toString());
  ScopedEnv proxies;
  proxies.set("https_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
  RunningUser user(environment);
  ASSERT_TRUE(user.awaitLog("Network is active? NO")) << user.log();  // no host to watch
  ASSERT_TRUE(user.awaitLog("menu-bar item image: active_01")) << "start-up ran to its end";
  EXPECT_TRUE(is_running(user.pid()));
  kill(user.pid(), SIGINT);
  EXPECT_EQ(user.awaitExit(), 0) << user.log();
}

TEST(UserProgram, TheTestSwitchIsHonouredOnlyByTestBuildsAndRefusedByOthers) {
  if (!AppDelegate::testSwitchBuiltIn()) {
    TempHome home;
    const LinuxAppEnvironment environment;
    const ProgramRun run = run_to_end(BREVANTO_USER_PROGRAM, {"-test"});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_EQ(run.output,
              "BrevantoUser: " + AppDelegate::testSwitchRefusal({"-test"}, false) + "\n");
    EXPECT_FALSE(std::filesystem::exists(environment.getDataFolder().toString()));
    return;
  }
  RunningClient client({}, userConfig());
  RunningUser user(client.environment(), {"-test"});
  ASSERT_TRUE(user.awaitLog(" ------- SESSION START -------")) << user.log();
  EXPECT_NE(user.log().find("Test mode skip file injection check"), std::string::npos);
  kill(user.pid(), SIGTERM);
  EXPECT_EQ(user.awaitExit(), 0);
}

TEST(UserProgram, AnswersHelpAndVersionAndRefusesUnknownArgumentsBeforeItStartsAnything) {
  TempHome home;
  const LinuxAppEnvironment environment;
  expect_command_line_answers(
      BREVANTO_USER_PROGRAM,
      {
          {{"--help"}, 0, "^Usage: BrevantoUser \\[options\\]\n(.|\n)*--version"},
          {{"-h"}, 0, "^Usage: BrevantoUser \\[options\\]\n"},
          // The launcher hands an empty argument.
          {{"", "--version"}, 0, "^BrevantoUser [0-9]+(\\.[0-9]+)*\n$"},
          {{"--colour"}, 2, "^BrevantoUser: unknown argument '--colour' \\(see --help\\)\n$"},
          {{"-test", "--tset"}, 2, "^BrevantoUser: unknown argument '--tset'"},
      });
  // No log, no data, no autostart entry, no launch agent: nothing ran.
  for (const std::filesystem::path& folder :
       {std::filesystem::path(environment.getLogFolder().toString()),
        std::filesystem::path(environment.getDataFolder().toString()),
        home.path() / ".config/autostart", home.path() / ".config/systemd"}) {
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
}

TEST(UserProgram, ASecondCopyForTheSameUserSaysSoAndEndsLeavingTheFirstAsItWas) {
  RunningClient client({}, userConfig());
  RunningUser user(client.environment());
  ASSERT_TRUE(user.awaitLog(" ------- SESSION START -------")) << user.log();
  ScopedEnv headless;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) headless.unset(name);
  const ProgramRun second = run_to_end(BREVANTO_USER_PROGRAM, {""});
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_EQ(second.output, "BrevantoUser is already running for this user (process " +
                               std::to_string(user.pid()) + "); this copy ends\n");
  // One session with BrevantoClient, the first one's, which goes on.
  const std::string log = user.log();
  EXPECT_EQ(log.find(" ------- SESSION END -------"), std::string::npos) << log;
  EXPECT_TRUE(is_running(user.pid()));
  kill(user.pid(), SIGTERM);
  EXPECT_EQ(user.awaitExit(), 0) << user.log();
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

}  // namespace

TEST(UserProgram, AnUnusableConfigurationIsKeptAndToldOnTheTerminalAndOnceOnTheScreen) {
  TempHome home;
  const LinuxAppEnvironment environment;
  const std::filesystem::path config = environment.getConfigFilePath().toString();
  std::filesystem::create_directories(config.parent_path());
  std::filesystem::permissions(config.parent_path(), std::filesystem::perms::owner_all);
  // The user's edits, with the closing brace lost.
  const std::string edited = "{\"api-port\": " + std::to_string(closed_port()) +
                             ", \"rest-server\": \"\",\n \"trusted-certificates\": "
                             "[\"/etc/company-root.pem\"]\n";
  std::ofstream(config) << edited;
  ScopedEnv proxies;
  proxies.set("https_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
  const std::string alert = "no screen: alert \"Brevanto could not use its configuration file\"";
  // The item shows at the end of the start-up.
  const std::string started = "menu-bar item image: ";
  std::filesystem::path kept;
  {
    RunningUser user(environment);
    ASSERT_TRUE(user.awaitLog(alert)) << user.log();
    for (const auto& entry : std::filesystem::directory_iterator(config.parent_path())) {
      if (entry.path().filename().string().rfind("BrevantoClient.json.broken-", 0) == 0)
        kept = entry.path();
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(TempDir::read(kept), edited) << "kept byte for byte";
    // The screen's text names the kept file; so does the terminal's line.
    EXPECT_NE(user.log().find(kept.string()), std::string::npos) << user.log();
    const std::regex told("BrevantoUser: the configuration file " + config.string() +
                          " cannot be used \\(it is not a JSON object: [^)]+\\); it is kept as " +
                          kept.string() + " and the default settings are used");
    EXPECT_TRUE(std::regex_search(user.output(), told)) << user.output();
    // The alert comes once the start-up has run to its end.
    kill(user.pid(), SIGTERM);
    EXPECT_EQ(user.awaitExit(), 0) << user.log();
  }
  // The defaults log at INFO: the next start's end shows at DEBUG.
  writeConfigWithoutClient(config);
  RunningUser again(environment);
  ASSERT_TRUE(wait_until([&] { return occurrences(again.log(), started) == 1; })) << again.log();
  EXPECT_EQ(occurrences(again.log(), alert), 1u) << "told once";
  EXPECT_EQ(again.output().find("cannot be used"), std::string::npos) << again.output();
  kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.awaitExit(), 0);
}

TEST(UserProgram, BeforeBrevantoClientMadeTheLinksCredentialsItWaitsForThemWithoutAnError) {
  // A first start: the launcher starts BrevantoClient and BrevantoUser at
  // once, and the client makes the credentials a moment later.
  TempHome home;
  const LinuxAppEnvironment environment;
  writeConfigWithoutClient(environment.getConfigFilePath().toString());
  ScopedEnv proxies;
  proxies.set("https_proxy", "http://127.0.0.1:" + std::to_string(closed_port()));
  RunningUser user(environment);
  const std::string waiting = "the link's credentials are not there yet";
  ASSERT_TRUE(wait_until([&] { return occurrences(user.log(), waiting) >= 2; })) << user.log();
  // The link's end; a program run from the build tree has other errors of
  // its own (no install to start the watchdog from).
  EXPECT_EQ(user.log().find("[WSConnector-ERROR]"), std::string::npos) << user.log();
  kill(user.pid(), SIGTERM);
  EXPECT_EQ(user.awaitExit(), 0) << user.log();
}

// Tokens kept aside stay aside, and are told, start after start while
// another key is in place; the start after their key is put back takes them
// back and validates their subscription at the portal.
TEST(UserProgram, TokensKeptAsideComeBackAtTheStartAfterTheirKeyIsPutBack) {
  PrivateNetns options = with_private_mounts();
  options.hosts =
      "127.0.0.1 localhost\n"
      "127.0.0.1 dovrane.example portals.dovrane.example demo.dovrane.example "
      "api.dovrane.example\n";
  RUN_IN_PRIVATE_NETNS(options);
  ASSERT_EQ(replace_file_in_namespace("/etc/ssl/certs/ca-certificates.crt",
                                      trusted_ca().root().cert_pem),
            "");
  StandinOptions standinOptions;
  standinOptions.extra_arguments = {"--port", "443"};
  Standin standin(standinOptions);
  TempHome home;
  const LinuxAppEnvironment environment;
  const std::filesystem::path config = environment.getConfigFilePath().toString();
  writeConfigWithoutClient(config.string());
  {
    JsonConfig document(config.string());
    ASSERT_TRUE(document.load());
    document.setValue("rest-server", Json::Value(standin.domain()));
    ASSERT_TRUE(document.store());
  }
  const StoredSubscription stored(standin, config, home.path() / "in");

  // One run of the program until its start-up has ended and `line` is in
  // its log; what it logged.
  const auto run = [&](const std::string& line) {
    const std::size_t from =
        TempDir::read(std::filesystem::path(environment.getLogFolder().toString()) /
                      environment.getAppFolderName().toString() / "BrevantoUser.log")
            .size();
    RunningUser user(environment);
    std::string own;
    EXPECT_TRUE(wait_until([&] {
      own = user.log().substr(from);
      return own.find("menu-bar item image: ") != std::string::npos &&
             own.find(line) != std::string::npos;
    })) << own;
    kill(user.pid(), SIGTERM);
    EXPECT_EQ(user.awaitExit(), 0) << user.log();
    return own;
  };

  stored.putKey(std::string(32, 'k'));
  const std::string told = "1 auto-delivery token(s) stay kept aside";
  run(told);
  run(told);
  EXPECT_EQ(stored.validations(), 0u);

  stored.putKey(stored.sealedUnder());
  const std::string log = run("Auto delivery is CONFIGURED (1 of 1 user subscriptions configured)");
  EXPECT_EQ(occurrences(log, "Took back 1 auto-delivery token(s)"), 1u) << log;
  EXPECT_EQ(occurrences(log, told), 0u) << log;
  EXPECT_GE(stored.validations(), 1u);
  EXPECT_EQ(TempDir::read(config).find("tokens-kept-aside"), std::string::npos);
}
