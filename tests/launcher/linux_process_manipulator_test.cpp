/*
 * Runs LinuxProcessManipulator against stub programs and checks the real processes afterwards:
 * which ones ended and by which signal, and which ones were started with what arguments and
 * session. The tests on ending cover who is hit, including process groups, and the step from
 * SIGTERM to SIGKILL. The tests on starting cover arguments, repeated launches and the error when
 * the program file is absent. Log lines are captured where the process table alone cannot show the
 * result.
 */
#include "framework/process_control/linux_process_manipulator.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process_table.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_pidns.h"
#include "tests/support/stub_product.h"
#include "tests/support/wait.h"

namespace {

using namespace brevanto::test;
using namespace std::chrono_literals;

// The other members of a process group.
std::vector<pid_t> othersInGroup(pid_t leader) {
  std::vector<pid_t> others;
  for (pid_t pid : platform::listProcessIds()) {
    auto process = platform::readProcess(pid);
    // A process can end between the listing and the read, so an entry without a result is skipped.
    // The leader is left out because callers want only what it brought along.
    if (process && pid != leader && process->processGroup == leader) others.push_back(pid);
  }
  return others;
}

TEST(LinuxProcessManipulatorTest, EndingANameEndsEachOfItsProcessesAndLeavesStrangersAlone) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  StubInstall elsewhere;
  const pid_t first = product.start("BrevantoClient");
  const pid_t second = product.start("BrevantoClient");
  // This copy leads no group of its own, so it has to be signalled by its pid alone. A signal to
  // its whole group would also reach the process running this test.
  const pid_t inTestsGroup = product.start("BrevantoClient", {.own_session = false});
  const pid_t withChild = product.start("BrevantoClient", {.arguments = {"--with-child"}});
  // The stub needs time to create its child. The assertion also guards the next line, since
  // front() on an empty vector is undefined.
  ASSERT_TRUE(wait_until([&] { return othersInGroup(withChild).size() == 1; }));
  const pid_t child = othersInGroup(withChild).front();
  const pid_t otherUser = product.start("BrevantoClient", {.as_nobody = true});
  const pid_t outside = start_stub(elsewhere.add("BrevantoClient"));
  const pid_t watchdog = product.start("BrevantoWatchdog");

  LinuxProcessManipulator(product.environment)
      .terminateProcesses(fileops::FilePath("BrevantoClient"));

  for (pid_t pid : {first, second, inTestsGroup, withChild, child})
    EXPECT_FALSE(is_running(pid)) << pid;
  // A SIGKILL here would mean the process was not given the chance to end by itself.
  EXPECT_EQ(ending_signal(first), SIGTERM) << "asked to end first";
  EXPECT_EQ(ending_signal(child), SIGTERM) << "the group of a program that leads one goes with it";
  for (pid_t pid : {otherUser, outside, watchdog}) EXPECT_TRUE(is_running(pid)) << pid;
  // The test process shared a group with one of them, and lives on.

  LogCapture log;
  // The line counted below is logged at DEBUG, so the level of this logger is lowered until the
  // end of the test.
  ScopedLoggerLevel level("IProcessManipulator", logger::DEBUG);
  LinuxProcessManipulator(product.environment)
      .terminateProcesses(fileops::FilePath("BrevantoUser"));
  // Nothing runs under this name, and the call has to return normally instead of treating that as
  // an error.
  EXPECT_EQ(log.count(logger::DEBUG, "0 process(es) called BrevantoUser are running"), 1u);
  for (pid_t pid : {otherUser, outside, watchdog}) EXPECT_TRUE(is_running(pid)) << pid;
}

TEST(LinuxProcessManipulatorTest, AProgramThatIgnoresSigtermIsKilledAfterTheGrace) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  const pid_t stubborn = product.start("BrevantoUser", {.arguments = {"--ignore-term"}});
  // The short grace of 50 ms keeps the test quick; the stub ignores SIGTERM, so the whole grace
  // has to pass.
  LinuxProcessManipulator(product.environment, 50ms)
      .terminateProcesses(fileops::FilePath("BrevantoUser"));
  EXPECT_FALSE(is_running(stubborn));
  // SIGKILL cannot be ignored or handled, so it ends even this stub. The recorded signal proves
  // that the second step was reached.
  EXPECT_EQ(ending_signal(stubborn), SIGKILL);
}

TEST(LinuxProcessManipulatorTest, EachProgramStartsWithItsArgumentsInASessionOfItsOwn) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    const char* shows;
    std::function<void(LinuxProcessManipulator&)> launch;
    std::string program;
    // The program's own name is not part of this list. One empty argument, {""}, and no argument,
    // {}, are different results, and the rows tell them apart.
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"client: one empty argument", [](auto& m) { m.launchClient(); }, "BrevantoClient", {""}},
      {"user program: one empty argument", [](auto& m) { m.launchUser(); }, "BrevantoUser", {""}},
      {"launcher: the empty text as its argument",
       [](auto& m) { m.launchLauncher(""); },
       "brevanto-app",
       {""}},
      {"launcher: the caller's argument",
       [](auto& m) { m.launchLauncher("--checkRunning"); },
       "brevanto-app",
       {"--checkRunning"}},
      {"watchdog: no arguments", [](auto& m) { m.launchIfNotRunning(); }, "BrevantoWatchdog", {}},
  };
  for (const Case& c : cases) {
    // Each row gets its own install. Two rows start brevanto-app, and with a shared install the
    // second would count two processes where one is expected.
    StubProduct product;
    LinuxProcessManipulator manipulator(product.environment);
    c.launch(manipulator);
    const std::vector<pid_t> started = product.running(c.program);
    // The assertion has to stop the test here, because the next lines read started[0].
    ASSERT_EQ(started.size(), 1u) << c.shows;
    EXPECT_EQ(arguments_of(started[0]), c.arguments) << c.shows;
    // A process whose session id equals its own pid leads that session, so it is detached from the
    // session of whoever launched it.
    EXPECT_EQ(getsid(started[0]), started[0]) << c.shows;
  }
}

TEST(LinuxProcessManipulatorTest, TheUserProgramAndClientStartAgainButTheWatchdogOnlyWhenNoneRuns) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  StubInstall elsewhere;
  // A watchdog of another install already runs. If it were taken for the product's own,
  // launchIfNotRunning would start nothing and the last count would be 0.
  start_stub(elsewhere.add("BrevantoWatchdog"));
  LinuxProcessManipulator manipulator(product.environment);
  // Two rounds give two clients and two user programs, but the second round finds the watchdog of
  // the first and leaves it at one.
  for (int round = 0; round < 2; ++round) {
    manipulator.launchClient();
    manipulator.launchUser();
    manipulator.launchIfNotRunning();
  }
  EXPECT_EQ(product.running("BrevantoClient").size(), 2u);
  EXPECT_EQ(product.running("BrevantoUser").size(), 2u);
  EXPECT_EQ(product.running("BrevantoWatchdog").size(), 1u) << "the one elsewhere does not count";
}

TEST(LinuxProcessManipulatorTest, AProgramThatCannotBeStartedThrowsTheMessageItLogs) {
  RUN_IN_PRIVATE_PIDNS();  // in case a start does succeed
  struct Case {
    const char* shows;
    std::function<void(LinuxProcessManipulator&)> launch;
    // The file name, which forms the path in the message, is kept apart from the name shown to
    // people: the launcher is brevanto-app on disk but "Brevanto App" in the text.
    std::string program;
    std::string name;
  };
  const Case cases[] = {
      {"client", [](auto& m) { m.launchClient(); }, "BrevantoClient", "BrevantoClient"},
      {"launcher", [](auto& m) { m.launchLauncher(""); }, "brevanto-app", "Brevanto App"},
      {"watchdog", [](auto& m) { m.launchIfNotRunning(); }, "BrevantoWatchdog", "BrevantoWatchdog"},
  };
  // The empty list installs no program, so each launch fails on a file that does not exist, which
  // gives the system's text "No such file or directory".
  StubProduct product({});
  LinuxProcessManipulator manipulator(product.environment);
  for (const Case& c : cases) {
    // A new capture for each row keeps the count of one message from including the rows before.
    LogCapture log;
    const std::string expected = "Failed to launch \"" + c.name + "\" from path \"" +
                                 (product.install.bin() / c.program).string() +
                                 "\" error: No such file or directory";
    try {
      c.launch(manipulator);
      // ADD_FAILURE records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.shows << ": started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected) << c.shows;
    }
    // The same string is compared with the exception and the log, so the two texts cannot drift
    // apart. Exactly one line means the failure is not logged twice.
    EXPECT_EQ(log.count(logger::ERROR, expected), 1u) << c.shows;
  }
}

}  // namespace
