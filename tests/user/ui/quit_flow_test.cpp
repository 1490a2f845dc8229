// The quit flow and the end of the session: what each answer to a quit
// request does to the state, the screen and the other processes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/process/event_notifier.h"
#include "framework/process_control/linux_process_finder.h"
#include "framework/process_control/linux_process_manipulator.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_pidns.h"
#include "tests/support/recording_manipulator.h"
#include "tests/support/recording_screen.h"
#include "tests/support/stub_product.h"
#include "tests/support/wait.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/gui_texts.h"
#include "user/ui/session_event_bridges.h"
#include "user/ui/system_network_status_handler.h"
#include "user/ui/user_application_monitor.h"

using namespace brevanto::test;
using State = UserApplicationState;

namespace {

// The quit control on a real bus, with a stand-in of the system-command
// controller that answers every quit request as the test says.
struct QuitFlow {
  // The members' own initialisers run before this body, so the bus, the screen and the list of
  // ended processes exist when the parts are filled. With killsFail set, the manipulators made
  // here report failure.
  explicit QuitFlow(bool killsFail = false) {
    parts.bus = bus;
    parts.screen = &screen;
    // Each manipulator writes to the same shared list, so the record can still be read after the
    // control has dropped the manipulator.
    parts.makeManipulator = [this, killsFail] {
      return std::make_unique<RecordingManipulator>(ended, killsFail);
    };
    parts.terminateApplication = [this] { ++terminated; };
    machine = UserApplicationStateMachine::create(bus);
    control = UserApplicationControl::create(machine, parts);
  }

  // Stands in for the other side of the quit request. It must be called before
  // requestApplicationQuit, or nobody answers. The strings are captured by value because the
  // handler runs after this call has returned.
  void answerQuitWith(const std::string& status, const std::string& quitError,
                      bool withQuitError = true) {
    bus->subscribe(UserCommandType::QUIT,
                   [this, status, quitError, withQuitError](const UserCommandMessage& m) {
                     // The reply starts as a copy of the request, so it keeps whatever ties it to
                     // that request, and only the status and the error text are set.
                     UserCommandMessage reply = m;
                     reply.setStatus(status);
                     // Without the flag the parameter is missing altogether, which is a different
                     // case from an empty text.
                     if (withQuitError) reply.setParam(gui_texts::kQuitError, quitError);
                     bus->reply(reply);
                     // Opened only after reply has returned. The tests read the state and the
                     // counters right after waiting for this latch, so they rely on the control
                     // having handled the answer by then.
                     answered.open();
                   });
  }

  // Members are destroyed in reverse order, so the control and the machine go before the bus, the
  // screen and the counter that the parts refer to. Keep them last.
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  RecordingScreen screen;
  UserApplicationControl::Parts parts;
  std::shared_ptr<std::vector<std::string>> ended = std::make_shared<std::vector<std::string>>();
  // Atomic because the answer may be handled on another thread than the one that reads the count.
  std::atomic<int> terminated{0};
  Latch answered;
  std::shared_ptr<UserApplicationStateMachine> machine;
  std::shared_ptr<UserApplicationControl> control;
};

}  // namespace

// Every row ends in SHUTTING_DOWN. They differ in whether the processes are killed and the program
// ended at once: only the exact word "ok" waits, and the comparison is case-sensitive, so "OK" is
// handled like a timeout.
TEST(QuitFlow, EachAnswerTakesItsRoad) {
  const struct {
    const char* status;
    const char* quitError;
    bool withQuitError;
    State state;
    bool killsAndEnds;
    const char* shows;
  } rows[] = {
      {"ok", "", false, State::SHUTTING_DOWN, false, "no transfers: wait for the link to close"},
      {"timeout", "port 10001 is silent", true, State::SHUTTING_DOWN, true, "no answer in time"},
      {"", "", false, State::SHUTTING_DOWN, true, "an empty status goes the timeout road"},
      {"OK", "", false, State::SHUTTING_DOWN, true, "so does any other word"},
  };
  ScopedLoggerLevel level("UserApplicationControl", logger::ERROR);
  for (const auto& row : rows) {
    // A new capture and a new flow for each row, so the counts and the list of kills start empty
    // and one answer cannot colour the next.
    LogCapture capture;
    QuitFlow flow;
    flow.answerQuitWith(row.status, row.quitError, row.withQuitError);
    flow.control->requestApplicationQuit();
    ASSERT_TRUE(flow.answered.wait());
    EXPECT_EQ(flow.control->applicationState(), row.state) << row.shows;
    EXPECT_EQ(flow.terminated, row.killsAndEnds ? 1 : 0) << row.shows;
    // The lists are compared as a whole, so the order counts too: the watchdog is ended before the
    // client.
    const std::vector<std::string> kills{"BrevantoWatchdog", "BrevantoClient"};
    EXPECT_EQ(*flow.ended, row.killsAndEnds ? kills : std::vector<std::string>()) << row.shows;
    EXPECT_TRUE(flow.screen.alerts().empty()) << row.shows;
    if (row.withQuitError) {
      // The error text from the answer must reach the log once, neither lost nor repeated. Here
      // that is the row with "port 10001 is silent".
      EXPECT_EQ(capture.count(logger::ERROR, row.quitError), 1u) << row.shows;
    }
  }
}

TEST(QuitFlow, TransfersInProgressShowTheAlertOnTheMainThreadAndKeepRunning) {
  QuitFlow flow;
  flow.answerQuitWith("error", "");
  flow.control->requestApplicationQuit();
  ASSERT_TRUE(flow.answered.wait());
  // The latch only says that the answer was handled. The alert is queued for the main loop, so the
  // loop has to run before there is anything to see.
  ASSERT_TRUE(flow.screen.runUntil([&] { return flow.screen.alerts().size() == 1; }));
  const ui::AlertSpec alert = flow.screen.alerts()[0];
  EXPECT_EQ(
      alert.message,
      "You have Brevanto App transfers in progress. Please cancel your transfers and try again.");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(alert.informativeText, "");
  EXPECT_EQ(alert.accessoryWidth, 320);
  EXPECT_EQ(alert.accessoryHeight, 0);
  // This test's thread runs the loop, so a matching id proves that the alert was not shown from
  // the thread that handled the answer.
  EXPECT_EQ(flow.screen.alertThreads()[0], std::this_thread::get_id()) << "shown by the main loop";
  // The state is still the initial one: a refused quit changes nothing, kills nothing and leaves
  // the program free to be asked again.
  EXPECT_EQ(flow.control->applicationState(), State::UNKNOWN);
  EXPECT_EQ(flow.terminated, 0);
  EXPECT_TRUE(flow.ended->empty());
}

TEST(QuitFlow, FailedKillsAreLoggedAndTheProgramEndsAllTheSame) {
  LogCapture capture;
  QuitFlow flow(true);
  flow.answerQuitWith("timeout", "bad state");
  flow.control->requestApplicationQuit();
  ASSERT_TRUE(flow.answered.wait());
  // The failure is only reported. The program must still end, once, or it would stay up with its
  // quit already begun.
  EXPECT_EQ(flow.terminated, 1);
  // The message ends with the failure for BrevantoWatchdog, the first process in the order of the
  // kills.
  EXPECT_EQ(
      capture.count(
          logger::ERROR,
          "Cannot shutdown BrevantoClient or BrevantoWatchdog processes but will exit anyways because "
          "there is nothing left to do. Failed to terminate process \"BrevantoWatchdog\""),
      1u);
}

TEST(QuitFlow, AMaintenanceShutdownTakesTheOkRoad) {
  QuitFlow flow;
  UserCommandMessage shutdown(UserCommandType::MAINTENANCE_SHUTDOWN);
  shutdown.setStatus("ok");
  flow.bus->notify(shutdown);
  // This message comes by notify and has no answer to wait for, so the state is polled. Status
  // "ok" again means no ending from here, as the next check shows.
  ASSERT_TRUE(wait_until([&] { return flow.control->applicationState() == State::SHUTTING_DOWN; }));
  EXPECT_EQ(flow.terminated, 0);
}

TEST(QuitFlow, AnAnswerAfterTheControlIsGoneReachesNothing) {
  QuitFlow flow;
  Latch asked;
  // Keeps the request, so that the test can answer it later, at a moment of its choosing.
  UserCommandMessage pending;
  flow.bus->subscribe(UserCommandType::QUIT, [&](const UserCommandMessage& m) {
    pending = m;
    asked.open();
  });
  flow.control->requestApplicationQuit();
  // The handler may run on another thread. Waiting here makes sure that the request has been
  // stored before it is used below.
  ASSERT_TRUE(asked.wait());
  flow.control.reset();
  // A timeout is the answer that would end the program, so a reply still reaching the control
  // would show as a count of 1.
  pending.setStatus("timeout");
  flow.bus->reply(pending);
  EXPECT_EQ(flow.terminated, 0);
}

TEST(QuitFlow, TheRealKillsEndTheWatchdogAndTheClientOnly) {
  // The kills in this test are real and find processes by name. The private process namespace
  // keeps them to the stubs started here.
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  const pid_t watchdog = product.start("BrevantoWatchdog");
  const pid_t client = product.start("BrevantoClient");
  const pid_t user = product.start("BrevantoUser");
  QuitFlow flow;
  // The flow's first control was made with the recording manipulator. The factory is changed first
  // and a second control is then created from the parts, on the same machine, replacing the first
  // before the quit is requested.
  flow.parts.makeManipulator = [&] {
    return std::make_unique<LinuxProcessManipulator>(product.environment,
                                                     std::chrono::milliseconds(2000));
  };
  flow.control = UserApplicationControl::create(flow.machine, flow.parts);
  flow.answerQuitWith("timeout", "");
  flow.control->requestApplicationQuit();
  ASSERT_TRUE(flow.answered.wait());
  EXPECT_TRUE(wait_ended(watchdog));
  EXPECT_TRUE(wait_ended(client));
  // BrevantoUser is not among the processes to kill. It ends by terminateApplication instead,
  // which the last check counts.
  EXPECT_TRUE(is_running(user));
  EXPECT_EQ(flow.terminated, 1);
}

TEST(SessionBridges, LinkEventsBecomeNotices) {
  NotificationCenter center;
  std::vector<std::string> seen;
  for (const char* name : {"SessionStartEvent", "SessionEndEvent", "SystemPausedEvent",
                           "SystemResumedEvent", "SystemShutDownEvent"}) {
    // A notice without a session id gives an empty text, so system notices are recorded as a name
    // followed by a bare colon.
    center.addObserver(name, [&seen](const Notification& n) {
      seen.push_back(n.name + ":" + n.text("sessionID"));
    });
  }
  SessionEventHandler sessions(center);
  sessions.handleSessionEvent(SessionEvent(SessionEvent::begun, "s-1"));
  sessions.handleSessionEvent(SessionEvent(SessionEvent::ended, ""));  // none had begun
  sessions.handleSessionEvent(SessionEvent(7, "s-2"));                 // no such state
  SystemStatusEventHandler statuses(center);
  // Only the first three words are known. "Paused" differs in case and the last is empty, so
  // neither posts a notice.
  for (const char* word : {"paused", "resumed", "shut_down", "Paused", ""}) {
    statuses.handleSystemStatus(SystemStatusEvent(word));
  }
  // Eight calls give five notices. Comparing the whole list also proves that the unknown state 7
  // and the two unknown words posted nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"SessionStartEvent:s-1",
                                            "SessionEndEvent:", "SystemPausedEvent:",
                                            "SystemResumedEvent:", "SystemShutDownEvent:"}));
}

TEST(UserApplicationMonitor, FollowsTheNetworkNotices) {
  NotificationCenter center;
  UserApplicationMonitor monitor(center, false, nullptr, {});
  EXPECT_EQ(monitor.networkReachabilityState(), UserApplicationMonitor::kNotReachable);
  center.post(network_notifications::kActive);
  EXPECT_EQ(monitor.networkReachabilityState(), UserApplicationMonitor::kReachable);
  center.post(network_notifications::kInactive);
  EXPECT_EQ(monitor.networkReachabilityState(), UserApplicationMonitor::kNotReachable);
  // A monitor created with true is reachable from the start, before any notice has come.
  EXPECT_EQ(UserApplicationMonitor(center, true, nullptr, {}).networkReachabilityState(),
            UserApplicationMonitor::kReachable);
}

TEST(UserApplicationMonitor, TheEndOfTheSessionEndsTheClientPolitelyAndThisProgram) {
  RUN_IN_PRIVATE_PIDNS();
  EndingProduct product;
  NotificationCenter center;
  UserApplicationMonitor monitor(center, true, product.manager, {});
  SessionEventHandler bridge(center);
  bridge.handleSessionEvent(SessionEvent(SessionEvent::begun, "s-1"));
  // The begin of a session passes through the same bridge but must end nothing. Checking it first
  // shows that the ending below is caused by the end event.
  EXPECT_EQ(product.ended, 0);
  EXPECT_TRUE(is_running(product.client));
  bridge.handleSessionEvent(SessionEvent(SessionEvent::ended, "s-1"));
  product.expectEndedPolitely();
}
