#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/command_line_answers.h"
#include "tests/support/private_pidns.h"
#include "tests/support/stub_product.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

// How often `text` occurs in the file.
std::size_t occurrences(const fs::path& file, const std::string& text) {
  const std::string content = TempDir::read(file);
  std::size_t count = 0;
  for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
    ++count;
  }
  return count;
}

TEST(WatchdogTest, ItClearsItsLogsOnRequestAndAsksTheLauncherOnceToCheckAnIncompleteSet) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  product.install.add("BrevantoWatchdog", BREVANTO_WATCHDOG_PROGRAM);
  const fs::path logs = product.home.path() / ".local/state/Brevanto/logs";
  const fs::path log = logs / "BrevantoWatchdog.log";
  product.home.dir().write(".local/state/Brevanto/logs/BrevantoWatchdog.log",
                           "before the clearing\n");
  product.home.dir().write(".local/state/Brevanto/logs/.delete.BrevantoWatchdog.log", " ");
  // Each round of the watchdog leaves a DEBUG line to count.
  product.home.dir().write(".config/Brevanto/BrevantoClient.json", R"({"log-level": "debug"})");
  const pid_t client = product.start("BrevantoClient");
  product.start("BrevantoUser");
  product.start("BrevantoWatchdog", {.arguments = {"--period-ms=20"}});
  const auto roundsAfter = [&](std::size_t more) {
    const std::size_t target = occurrences(log, "Checking the Brevanto App processes") + more;
    return wait_until(
        [&] { return occurrences(log, "Checking the Brevanto App processes") >= target; });
  };

  ASSERT_TRUE(roundsAfter(3)) << TempDir::read(log);
  EXPECT_FALSE(fs::exists(logs / ".delete.BrevantoWatchdog.log"));
  EXPECT_EQ(occurrences(log, "before the clearing"), 0u);
  EXPECT_EQ(occurrences(log, "testing logger file access"), 1u);
  EXPECT_TRUE(product.running("brevanto-app").empty()) << "the set is complete: nothing to ask";

  ASSERT_EQ(kill(client, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !product.running("brevanto-app").empty(); }))
      << "the launcher was not asked";
  ASSERT_TRUE(roundsAfter(3));
  // This launcher is a stub that never completes the set: while it runs, it
  // is not started again.
  const std::vector<pid_t> launchers = product.running("brevanto-app");
  ASSERT_EQ(launchers.size(), 1u);
  EXPECT_EQ(arguments_of(launchers.front()), std::vector<std::string>{"--checkRunning"});
  EXPECT_EQ(occurrences(log, "Asking Brevanto App to check them"), 1u);
}

TEST(WatchdogTest, AsksTheLauncherBesideItsOwnProgramFileWhereverItIsInstalled) {
  RUN_IN_PRIVATE_PIDNS();
  // An install's bin folder, and a folder of its own as in a build tree: in
  // neither is the launcher looked for at a fixed system path.
  for (const char* programs : {"bin", "watchdog"}) {
    SCOPED_TRACE(programs);
    TempHome home;
    StubInstall install(programs);
    for (const char* name : {"BrevantoClient", "BrevantoUser", "brevanto-app"}) install.add(name);
    install.add("BrevantoWatchdog", BREVANTO_WATCHDOG_PROGRAM);
    const fs::path log = home.path() / ".local/state/Brevanto/logs/BrevantoWatchdog.log";
    start_stub(install.bin() / "BrevantoUser");
    start_stub(install.bin() / "BrevantoWatchdog", {.arguments = {"--period-ms=20"}});
    const LinuxProcessFinder launchers(fileops::FilePath(install.bin().string()));
    ASSERT_TRUE(wait_until([&] {
      return !launchers.getPids(fileops::FilePath("brevanto-app")).empty();
    })) << TempDir::read(log);
    const std::vector<pid_t> started = launchers.getPids(fileops::FilePath("brevanto-app"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(arguments_of(started.front()), std::vector<std::string>{"--checkRunning"});
    // A first start in a fresh home has nothing to complain about.
    EXPECT_FALSE(std::regex_search(TempDir::read(log), std::regex("-(ERROR|WARN)\\]")))
        << TempDir::read(log);
  }
}

// The user's quit is on disk (quit-by-user in the data folder) from the
// moment BrevantoClient accepts it: the watchdog then ends, also when its
// count falls while the programs are still ending, and never asks the
// launcher. Anything else that leaves the set incomplete is restarted.
TEST(WatchdogTest, EndsAfterAQuitAndRestartsEverythingElse) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    const char* name;
    std::vector<const char*> running;                        // besides the watchdog
    std::vector<std::pair<const char*, const char*>> files;  // under the home
    bool ends;
  };
  const char* quit = ".local/share/Brevanto/quit-by-user";
  const char* hidden = ".config/autostart/brevanto-app.desktop";
  const Case cases[] = {
      {"quit, both ended", {}, {{quit, ""}}, true},
      {"quit, BrevantoClient still ending", {"BrevantoClient"}, {{quit, ""}}, true},
      {"quit, both still ending", {"BrevantoClient", "BrevantoUser"}, {{quit, ""}}, true},
      {"crash of both, login item hidden", {}, {{hidden, "[Desktop Entry]\nHidden=true\n"}}, false},
      {"the user program killed", {"BrevantoClient"}, {}, false},
      {"no launch agent yet", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubProduct product;
    product.install.add("BrevantoWatchdog", BREVANTO_WATCHDOG_PROGRAM);
    for (const auto& [path, text] : c.files) product.home.dir().write(path, text);
    for (const char* name : c.running) product.start(name);
    const pid_t watchdog = product.start("BrevantoWatchdog", {.arguments = {"--period-ms=20"}});
    const fs::path log = product.home.path() / ".local/state/Brevanto/logs/BrevantoWatchdog.log";
    if (c.ends) {
      ASSERT_TRUE(wait_ended(watchdog)) << TempDir::read(log);
      EXPECT_EQ(ending_signal(watchdog), 0);
      EXPECT_EQ(occurrences(log, "Brevanto App was quit: the watchdog ends"), 1u);
      EXPECT_EQ(occurrences(log, "Asking Brevanto App"), 0u);
      EXPECT_TRUE(product.running("brevanto-app").empty());
    } else {
      EXPECT_TRUE(wait_until([&] { return !product.running("brevanto-app").empty(); }))
          << TempDir::read(log);
      EXPECT_TRUE(is_running(watchdog));
    }
  }
}

// A quit that comes while the watchdog waits out a long period ends it soon,
// not at its next count.
TEST(WatchdogTest, AQuitDuringALongPeriodEndsItSoon) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  product.install.add("BrevantoWatchdog", BREVANTO_WATCHDOG_PROGRAM);
  product.start("BrevantoClient");
  product.start("BrevantoUser");
  const pid_t watchdog = product.start("BrevantoWatchdog", {.arguments = {"--period-ms=600000"}});
  const fs::path log = product.home.path() / ".local/state/Brevanto/logs/BrevantoWatchdog.log";
  ASSERT_TRUE(wait_until([&] { return fs::exists(log); }));
  product.home.dir().write(".local/share/Brevanto/quit-by-user", "");
  ASSERT_TRUE(wait_ended(watchdog)) << TempDir::read(log);
  EXPECT_EQ(occurrences(log, "Brevanto App was quit: the watchdog ends"), 1u);
}

TEST(WatchdogTest, AnswersHelpAndVersionAndRefusesWhatItDoesNotKnow) {
  expect_command_line_answers(
      BREVANTO_WATCHDOG_PROGRAM,
      {
          {{"--help"}, 0, "^Usage: BrevantoWatchdog \\[options\\]\n(.|\n)*--period-ms=N"},
          {{"--version"}, 0, "^BrevantoWatchdog [0-9]+(\\.[0-9]+)*\n$"},
          {{"--period-ms=20", "--colour"},
           2,
           "^BrevantoWatchdog: unknown argument '--colour' \\(see --help\\)\n$"},
          {{"--period-ms=soon"}, 2, "^BrevantoWatchdog: --period-ms=N takes a number"},
          {{"--period-ms=0"}, 2, "^BrevantoWatchdog: --period-ms=N takes a number"},
      });
}

}  // namespace
