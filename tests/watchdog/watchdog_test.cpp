#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
