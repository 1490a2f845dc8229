/*
 * Runs the launcher against stub programs and checks which processes it counts, ends and starts.
 * Each test enters a private PID namespace, sets up a StubProduct, puts some stubs in place and
 * calls ensureRunning or terminateAll. The outcome is then read from the process table by pid and
 * name, not only from the launcher's own count. A full set is left alone, while anything less is
 * ended and started again in a fixed order, also when several launchers run at once.
 */
#include "framework/process_control/brv_app_launcher.h"

#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_pidns.h"
#include "tests/support/stub_product.h"

namespace {

using namespace brevanto::test;

// In the order the launcher starts them; the comparisons of pids below depend on it.
const std::vector<std::string> kListed = {"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"};

// Every call makes a new launcher with its own configuration object, so launchers made here have
// only the product's environment in common.
std::shared_ptr<BrvAppLauncher> launcherOver(const StubProduct& product) {
  return std::make_shared<BrvAppLauncher>(
      std::make_shared<JsonConfig>(product.environment->getConfigFilePath()), product.environment);
}

TEST(BrvAppLauncherTest, APartialSetIsEndedAndStartedAfreshAFullOneLeftAlone) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    const char* shows;
    std::vector<std::string> running;
    bool restarts;
  };
  const Case cases[] = {
      {"none: all three are started, nothing is ended", {}, true},
      {"the watchdog alone: it is ended too and all three are started", {"BrevantoWatchdog"}, true},
      {"client and user program: both ended, all three started",
       {"BrevantoClient", "BrevantoUser"},
       true},
      {"all three: nothing ended, nothing started", kListed, false},
  };
  for (const Case& c : cases) {
    StubProduct product;
    // The same program name from another install folder; the next stub is from the product's
    // folder but runs as another user.
    StubInstall elsewhere;
    // Strangers neither count nor are ended.
    const pid_t outside = start_stub(elsewhere.add("BrevantoClient"));
    const pid_t otherUser = product.start("BrevantoUser", {.as_nobody = true});
    std::vector<pid_t> before;
    for (const std::string& name : c.running) before.push_back(product.start(name));
    auto launcher = launcherOver(product);
    // With client and user program running there are four stubs in all, yet the count must be 2.
    ASSERT_EQ(launcher->countRunning(), c.running.size()) << c.shows;

    launcher->ensureRunning();

    std::vector<pid_t> after;
    for (const std::string& name : kListed) {
      const std::vector<pid_t> pids = product.running(name);
      ASSERT_EQ(pids.size(), 1u) << c.shows << ": " << name;
      after.push_back(pids[0]);
    }
    EXPECT_EQ(launcher->countRunning(), 3u) << c.shows;
    // A process from before must be gone exactly when the case restarts, hence the comparison for
    // inequality.
    for (pid_t pid : before) EXPECT_NE(is_running(pid), c.restarts) << c.shows << ": " << pid;
    if (c.restarts) {
      // Pids are handed out in rising order in the new namespace, so a smaller pid means an
      // earlier start.
      EXPECT_TRUE(after[0] < after[1] && after[1] < after[2])
          << c.shows << ": started client, user, watchdog";
    } else {
      // Equal pids show that these are the same processes, not a new set of the same size.
      EXPECT_EQ(after, before) << c.shows;
    }
    EXPECT_TRUE(is_running(outside) && is_running(otherUser)) << c.shows;
    launcher->terminateAll();
  }
}

TEST(BrvAppLauncherTest, EndingAllEndsEveryCopyOfTheListedProgramsOnly) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  std::vector<pid_t> listed;
  // Two clients and two watchdogs: ending only the first match of a name would leave one of each.
  for (const char* name : {"BrevantoClient", "BrevantoClient", "BrevantoUser", "BrevantoWatchdog",
                           "BrevantoWatchdog"}) {
    listed.push_back(product.start(name));
  }
  const pid_t launcherProgram = product.start("brevanto-app");
  auto launcher = launcherOver(product);

  launcher->terminateAll();

  for (pid_t pid : listed) EXPECT_FALSE(is_running(pid)) << pid;
  EXPECT_TRUE(is_running(launcherProgram)) << "the launcher is not in the list";
  EXPECT_EQ(launcher->countRunning(), 0u);
}

TEST(BrvAppLauncherTest, AClientThatCannotBeStartedStopsTheSequence) {
  RUN_IN_PRIVATE_PIDNS();
  // Only these two are installed, so the first start of the sequence, the client's, is the one
  // that fails.
  StubProduct product({"BrevantoUser", "BrevantoWatchdog"});
  auto launcher = launcherOver(product);
  try {
    launcher->ensureRunning();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to launch \"BrevantoClient\""))
        << e.what();
  }
  EXPECT_EQ(launcher->countRunning(), 0u)
      << "neither the user program nor the watchdog was started";
}

TEST(BrvAppLauncherTest, LaunchersRunningAtOnceLeaveOneCompleteSet) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  constexpr int kLaunchers = 4;
  // Each launcher counts and starts as soon as all are ready; without the
  // lock they would all count none and each start a set.
  std::barrier ready(kLaunchers);
  std::vector<std::thread> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.emplace_back([&] {
      // Each thread has a launcher of its own, so the lock has to work between separate objects,
      // not just within one.
      auto launcher = launcherOver(product);
      ready.arrive_and_wait();
      launcher->ensureRunning();
    });
  }
  for (auto& t : launchers) t.join();
  for (const std::string& name : kListed) EXPECT_EQ(product.running(name).size(), 1u) << name;
}

}  // namespace
