// The brevanto-app program itself, over stub programs of a temporary install
// in a private PID namespace.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/update/update_installer.h"
#include "tests/support/command_line_answers.h"
#include "tests/support/private_pidns.h"
#include "tests/support/stub_product.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

constexpr const char* kSet[] = {"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"};
// A link whose request names the browser listener's provider:
// {"provider":"websocket","providerinfo":{}} in base64.
constexpr char kWebSocketLink[] =
    "brvclient://msg=eyJwcm92aWRlciI6IndlYnNvY2tldCIsInByb3ZpZGVyaW5mbyI6e319";
// A link whose request opens a push-service session on a host of the
// portal's domain, which the configuration allows unless it names others:
// {"provider":"pubnub","providerinfo":{"serviceurl":"ps.dovrane.example","usessl":true}}
constexpr char kPushLink[] =
    "brvclient://msg=eyJwcm92aWRlciI6InB1Ym51YiIsInByb3ZpZGVyaW5mbyI6eyJzZXJ2aWNldXJsIjoicHMuZG92"
    "cmFuZS5leGFtcGxlIiwidXNlc3NsIjp0cnVlfX0=";

struct Product {
  Product() {
    launcher = install.add("brevanto-app", BREVANTO_APP_PROGRAM);
    fs::create_directories(install.prefix() / "share/brevanto");
    fs::copy(BREVANTO_AUTOLAUNCH_TEMPLATES, install.prefix() / "share/brevanto/autolaunch");
    // No user service manager is reached: the login item is the autostart
    // entry, and no test touches the machine's own manager.
    env.unset("XDG_RUNTIME_DIR");
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    // Short bounds for the forwarding; a stub client never listens.
    home.dir().write(".config/Brevanto/BrevantoClient.json",
                     R"({"log-level": "debug", "ack-timeout": 500, "api-port": 1})");
  }
  std::vector<pid_t> running(const std::string& name) const { return product.running(name); }
  bool complete() const {
    for (const char* name : kSet) {
      if (running(name).size() != 1) return false;
    }
    return true;
  }
  std::string log() const {
    return TempDir::read(home.path() / ".local/state/Brevanto/logs/BrevantoApp.log");
  }
  fs::path loginItem() const { return home.path() / ".config/autostart/brevanto-app.desktop"; }

  ScopedEnv env;
  StubProduct product{{"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"}};
  const TempHome& home = product.home;
  StubInstall& install = product.install;
  fs::path launcher;
};

TEST(LauncherProgramTest, EachModeLeavesOneCompleteSetAndOnlyStartsWriteTheLoginItem) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    std::vector<std::string> arguments;
    bool runningBefore;
    bool loginItem;
    bool restarted;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {{}, false, true, false, "Launched from applications folder"},
      {{""}, true, true, false, "Launched from applications folder"},
      {{"--checkRunning"}, false, false, false, "Got '--checkRunning' command"},
      {{"--checkRunning"}, true, false, false, "Got '--checkRunning' command"},
      {{"--autoRestart"}, true, true, true, "Stopping all running Brevanto App processes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Product p;
    std::vector<pid_t> before;
    if (c.runningBefore) {
      for (const char* name : kSet) before.push_back(p.product.start(name));
    }
    const ProgramRun run = run_to_end(p.launcher, c.arguments);
    EXPECT_EQ(run.exit_code, 0) << run.output << p.log();
    EXPECT_TRUE(p.complete()) << p.log();
    EXPECT_NE(p.log().find(c.logged), std::string::npos) << p.log();
    EXPECT_EQ(fs::exists(p.loginItem()), c.loginItem);
    if (c.runningBefore) {
      std::vector<pid_t> after;
      for (const char* name : kSet) after.push_back(p.running(name).at(0));
      EXPECT_EQ(after != before, c.restarted);
    }
    for (const char* name : kSet) {
      for (pid_t pid : p.running(name)) kill(pid, SIGKILL);
    }
  }
}

// The user's quit (quit-by-user in the data folder, the login item hidden)
// stands for the checks, the watchdog's and the launch agent's: they end
// nothing and start nothing, also when they find a program of the set still
// ending. A start the user makes clears it, starts the set and shows the
// login item again.
TEST(LauncherProgramTest, AQuitStandsForTheChecksAndEndsAtAStartOfTheUser) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<const char*> runningBefore;
    bool starts;
  };
  const std::vector<Case> cases = {
      {{"--checkRunning"}, {}, false},
      {{"--checkRunning"}, {"BrevantoClient"}, false},
      {{}, {}, true},
      {{"--autoRestart"}, {"BrevantoClient"}, true},
      {{"--url", kWebSocketLink}, {}, true},
      {{"--url", kPushLink}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Product p;
    const fs::path quit = p.home.path() / ".local/share/Brevanto/quit-by-user";
    p.home.dir().write(".local/share/Brevanto/quit-by-user", "");
    p.home.dir().write(".config/autostart/brevanto-app.desktop",
                       "[Desktop Entry]\nType=Application\nExec=brevanto-app --checkRunning\n"
                       "Hidden=true\n");
    std::vector<pid_t> before;
    for (const char* name : c.runningBefore) before.push_back(p.product.start(name));
    run_to_end(p.launcher, c.arguments);
    EXPECT_EQ(p.complete(), c.starts) << p.log();
    EXPECT_EQ(fs::exists(quit), !c.starts);
    const std::string loginItem = TempDir::read(p.loginItem());
    EXPECT_NE(loginItem.find(c.starts ? "\nHidden=false\n" : "\nHidden=true\n"),
              std::string::npos)
        << loginItem;
    if (!c.starts) {
      EXPECT_NE(p.log().find("Brevanto App was quit by the user: nothing is started"),
                std::string::npos)
          << p.log();
      std::vector<pid_t> after;
      for (const char* name : c.runningBefore) after.push_back(p.running(name).at(0));
      EXPECT_EQ(after, before) << "what still ends is left to end";
    }
    for (const char* name : kSet) {
      for (pid_t pid : p.running(name)) kill(pid, SIGKILL);
    }
  }
}

TEST(LauncherProgramTest, ALinkStartsTheProductAndIsNotLeftInTheArgumentsWhileForwarding) {
  RUN_IN_PRIVATE_PIDNS();
  Product p;
  // {"provider":"websocket","providerinfo":{},"secret":1} in base64: the
  // request's text.
  const std::string secret =
      "eyJwcm92aWRlciI6IndlYnNvY2tldCIsInByb3ZpZGVyaW5mbyI6e30sInNlY3JldCI6MX0=";
  const std::string link = "brvclient://msg=" + secret;
  const pid_t launcher = start_stub(p.launcher, {.arguments = {"--checkRunning", "--url", link}});
  ASSERT_TRUE(wait_until([&] { return p.log().find("Attempt 1 of 3") != std::string::npos; }))
      << p.log();
  const std::vector<std::string> arguments = arguments_of(launcher);
  for (const std::string& argument : arguments) EXPECT_EQ(argument.find(secret), std::string::npos);
  EXPECT_TRUE(wait_ended(launcher));
  EXPECT_TRUE(p.complete());
  EXPECT_TRUE(fs::exists(p.loginItem()));
  const std::string log = p.log();
  EXPECT_NE(log.find("Launched from browser"), std::string::npos);
  // No listener: the loss is an error, and the request's text is not logged.
  EXPECT_NE(log.find("was not delivered: no connection to BrevantoClient"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
}

// A link any page can make: one without a request starts nothing (and a
// user's quit stays), and says why; the page's input is no fault of the
// program's: a warning, no error.
TEST(LauncherProgramTest, AMalformedLinkStartsNothingAndSaysWhy) {
  RUN_IN_PRIVATE_PIDNS();
  // The fixture's configuration with the push-service hosts of another domain.
  const std::string otherHosts = R"({"log-level": "debug", "ack-timeout": 500, "api-port": 1,)"
                                 R"( "messaging-service-hosts": ["push.elsewhere.example"]})";
  const struct {
    std::string link;
    const char* why;
    std::string configuration = {};  // empty: the fixture's
  } cases[] = {
      {"https://elsewhere/msg=x", "it is not a brvclient://msg= link (a link of 23 bytes)"},
      {"brvclient://xyz=e30=", "it is not a brvclient://msg= link (a link of 20 bytes)"},
      {"brvclient://msg=", "the link carries no request (a link of 16 bytes)"},
      {"brvclient://msg=not*base64", "the link's request is not base64 (a link of 26 bytes)"},
      // "hello": base64, but no request.
      {"brvclient://msg=aGVsbG8=", "the link's request is not a JSON object (a link of 24 bytes)"},
      // {} and {"sessionid":"x"}: JSON objects that ask for nothing.
      {"brvclient://msg=e30=",
       "the link's request names no messaging provider (a link of 20 bytes)"},
      {"brvclient://msg=eyJzZXNzaW9uaWQiOiJ4In0=",
       "the link's request names no messaging provider (a link of 40 bytes)"},
      // {"provider":"pubnub"} and {"providers":[{"provider":"pubnub"}]}: a
      // session without its settings.
      {"brvclient://msg=eyJwcm92aWRlciI6InB1Ym51YiJ9",
       "the link's request names \"pubnub\" without its \"providerinfo\" (a link of 44 bytes)"},
      {"brvclient://msg=eyJwcm92aWRlcnMiOlt7InByb3ZpZGVyIjoicHVibnViIn1dfQ==",
       "the link's request names \"pubnub\" without its \"providerinfo\" (a link of 68 bytes)"},
      // Settings BrevantoUser would refuse to open a session with:
      // {"providers":[{"provider":"pubnub","providerinfo":{"pubkey":"pk"}}]},
      // no service host;
      {"brvclient://msg=eyJwcm92aWRlcnMiOlt7InByb3ZpZGVyIjoicHVibnViIiwicHJvdmlkZXJpbmZvIjp7InB1"
       "YmtleSI6InBrIn19XX0=",
       "the \"pubnub\" settings of the link's request cannot be used: Messaging service host "
       "missing (a link of 108 bytes)"},
      // {"provider":"pubnub","providerinfo":{"serviceurl":"ps.dovrane.example"}}:
      // plain http;
      {"brvclient://msg=eyJwcm92aWRlciI6InB1Ym51YiIsInByb3ZpZGVyaW5mbyI6eyJzZXJ2aWNldXJsIjoicHMu"
       "ZG92cmFuZS5leGFtcGxlIn19",
       "the \"pubnub\" settings of the link's request cannot be used: Messaging service must use "
       "TLS: ps.dovrane.example (a link of 112 bytes)"},
      // the link the default hosts take, where the configuration names others;
      {kPushLink,
       "the \"pubnub\" settings of the link's request cannot be used: Messaging service host not "
       "allowed: ps.dovrane.example (a link of 132 bytes)",
       otherHosts},
      // {"provider":"websocket","providerinfo":{"serviceurl":"evil.example"}}:
      // a browser listener the page would open elsewhere.
      {"brvclient://msg=eyJwcm92aWRlciI6IndlYnNvY2tldCIsInByb3ZpZGVyaW5mbyI6eyJzZXJ2aWNldXJsIjoi"
       "ZXZpbC5leGFtcGxlIn19",
       "the \"websocket\" settings of the link's request cannot be used: \"serviceurl\" is not "
       "a loopback name: evil.example (a link of 108 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Product p;
    if (!c.configuration.empty())
      p.home.dir().write(".config/Brevanto/BrevantoClient.json", c.configuration);
    p.home.dir().write(".local/share/Brevanto/quit-by-user", "");
    const ProgramRun run = run_to_end(p.launcher, {"--url", c.link});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.output.find(std::string("Brevanto App: the link was not taken: ") + c.why),
              std::string::npos)
        << run.output;
    for (const char* name : kSet) EXPECT_TRUE(p.running(name).empty()) << name;
    EXPECT_TRUE(fs::exists(p.home.path() / ".local/share/Brevanto/quit-by-user"));
    EXPECT_FALSE(fs::exists(p.loginItem()));
    EXPECT_NE(p.log().find("-WARN] cannot parse incoming protocol handler command: " +
                           std::string(c.why)),
              std::string::npos)
        << p.log();
    EXPECT_EQ(p.log().find("-ERROR]"), std::string::npos) << p.log();
  }
}

TEST(LauncherProgramTest, TwoLaunchersAtOnceLeaveOneCompleteSet) {
  RUN_IN_PRIVATE_PIDNS();
  Product p;
  const pid_t first = start_stub(p.launcher);
  const pid_t second = start_stub(p.launcher, {.arguments = {"--checkRunning"}});
  EXPECT_TRUE(wait_ended(first));
  EXPECT_TRUE(wait_ended(second));
  EXPECT_TRUE(p.complete()) << p.log();
}

TEST(LauncherInstallTest, APerUserInstallHoldsTheProgramsAndTakesBrvclientLinks) {
#ifdef BREVANTO_PARTIAL_TREE
  GTEST_SKIP() << "this build tree holds the tests' programs only";
#endif
  TempHome home;
  const fs::path prefix = home.path() / ".local";
  const ProgramRun install =
      run_to_end(BREVANTO_CMAKE, {"--install", BREVANTO_BINARY_DIR, "--prefix", prefix.string()},
                 "", std::chrono::minutes(2));
  ASSERT_EQ(install.exit_code, 0) << install.output;
  for (const char* file : {"bin/brevanto-app", "bin/BrevantoClient", "bin/BrevantoWatchdog",
                           "bin/brevanto-proxy-query", "share/applications/brevanto-app.desktop",
                           "share/icons/hicolor/scalable/apps/brevanto.svg",
                           "lib/brevanto/share/brevanto/autolaunch/brevanto-app-check.timer.in"}) {
    EXPECT_TRUE(fs::exists(prefix / file)) << file;
  }
  // The programs lie in a tree of their own that an update may replace
  // whole; the prefix's bin/ links into it.
  const fs::path tree = prefix / "lib/brevanto";
  std::string why;
  EXPECT_TRUE(UpdateInstaller::isProductTree(tree, why)) << why;
  for (const char* program : {"brevanto-app", "BrevantoClient", "BrevantoWatchdog"}) {
    EXPECT_TRUE(fs::is_symlink(prefix / "bin" / program)) << program;
    EXPECT_EQ(fs::canonical(prefix / "bin" / program), fs::canonical(tree / "bin" / program));
  }
  const std::string entry = TempDir::read(prefix / "share/applications/brevanto-app.desktop");
  EXPECT_NE(entry.find("Exec=" + (prefix / "bin/brevanto-app").string() + " --url %u\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/brvclient;\n"), std::string::npos);
  const ProgramRun query =
      run_to_end("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/brvclient"});
  EXPECT_EQ(query.output, "brevanto-app.desktop\n");
  const ProgramRun version = run_to_end(prefix / "bin/brevanto-app", {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.output;
}

TEST(LauncherProgramTest, ItAnswersHelpAndVersionAndRefusesUnknownArguments) {
  expect_command_line_answers(BREVANTO_APP_PROGRAM, {{{"--help"}, 0, "^Usage: Brevanto App"},
                                                     {{"--version"}, 0, "^Brevanto App [0-9]"},
                                                     {{"--CheckRunning"}, 2, "unknown argument"},
                                                     {{"--url"}, 2, "--url needs a link"}});
}

}  // namespace
