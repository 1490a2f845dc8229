/*
 * Runs the network status handler without a real network: a scripted change source and a scripted
 * probe take the system's place, and a clock the test moves by hand decides how far apart two
 * reports are. Flags go in either directly through handleNetworkStatus or by a scripted change,
 * which makes the handler probe its host on its watch thread. Results are read from the handler's
 * own answer, from the notices posted on a notification center and from a count of bus messages.
 * Those messages arrive on another thread, so tests wait for them or drain the bus before trusting
 * the count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_network.h"
#include "tests/support/wait.h"
#include "user/ui/system_network_status_handler.h"

using namespace brevanto::test;
using namespace platform::reachability;
using Clock = SystemNetworkStatusHandler::Clock;

namespace {

// The watcher with scripted parts, an injected clock, and recorders of its
// notices and of the "Network ip changed" messages on a real bus.
struct Watcher {
  // By default the probe reports no flags, so a test starts from "not reachable" unless it passes
  // others. With `withBus` false the handler's bus part stays empty.
  explicit Watcher(std::uint32_t startFlags = 0, const std::string& host = "rest.example",
                   bool withBus = true) {
    SystemNetworkStatusHandler::Parts parts;
    auto scriptedChanges = std::make_unique<ScriptedChanges>();
    // The state is shared with the scripted part, so the test can still drive it once the part
    // itself has moved into the handler.
    changes = scriptedChanges->state();
    auto scriptedProbe = std::make_unique<ScriptedProbe>();
    probe = scriptedProbe->state();
    probe->set(startFlags);
    parts.changes = std::move(scriptedChanges);
    parts.probe = std::move(scriptedProbe);
    if (withBus) parts.bus = [this] { return bus; };
    // Locked because the handler may read the clock on its watch thread while the test advances
    // it.
    parts.now = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return now;
    };
    // Subscribed before the handler exists, so no message can slip by uncounted.
    bus->subscribe(UserCommandType::NETWORK_IP_CHANGED,
                   [this](const UserCommandMessage&) { ++ipChanged; });
    handler = std::make_unique<SystemNetworkStatusHandler>(center, host, std::move(parts));
  }
  // Stops the handler while the clock, the center and the bus its parts refer to still exist.
  ~Watcher() { handler->stop(); }

  void advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex);
    now += by;
  }
  std::vector<std::string> seen() { return notices.seen(); }
  // A failed ASSERT leaves just this function; the calling test goes on.
  void drainBus() { ASSERT_TRUE(drain_bus(*bus)); }

  std::mutex mutex;
  // An hour past the clock's zero, so that the first gain lies far outside the two-second window
  // even when measured from a zero time point.
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  // Atomic, as the bus's thread raises it while the test thread reads it.
  std::atomic<int> ipChanged{0};
  NotificationCenter center;
  NoticeRecorder notices{center, {network_notifications::kActive, network_notifications::kInactive}};
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::shared_ptr<ScriptedChanges::State> changes;
  std::shared_ptr<ScriptedProbe::State> probe = std::make_shared<ScriptedProbe::State>();
  std::unique_ptr<SystemNetworkStatusHandler> handler;
};

const std::string kActive = network_notifications::kActive;
const std::string kInactive = network_notifications::kInactive;

}  // namespace

// The rule the rows spell out: the reachable bit must be set, and then either no connection is
// required, or one comes up by itself on traffic or on demand without a person having to act.
// Intervention matters only together with a required connection.
TEST(NetworkReachability, FlagsAreReachableByTheRuleOfTheReachabilityService) {
  const struct {
    std::uint32_t flags;
    bool reachable;
    const char* shows;
  } rows[] = {
      {0, false, "nothing set"},
      {kReachable, true, "reachable alone"},
      {kReachable | kConnectionRequired, false, "a connection must be made first"},
      {kReachable | kConnectionRequired | kConnectionOnTraffic, true, "made on traffic"},
      {kReachable | kConnectionRequired | kConnectionOnDemand, true, "made on demand"},
      {kReachable | kConnectionRequired | kInterventionRequired | kConnectionOnDemand, false,
       "on demand but a person must act"},
      {kReachable | kConnectionRequired | kInterventionRequired | kConnectionOnTraffic, false,
       "on traffic but a person must act"},
      {kReachable | kInterventionRequired, true, "no connection required"},
      {kConnectionOnTraffic | kConnectionOnDemand, false, "not reachable"},
      {1u | kReachable | 0x40000u, true, "other bits do not matter"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SystemNetworkStatusHandler::determineNetworkReachability(row.flags), row.reachable)
        << row.shows;
  }
}

TEST(NetworkStatusHandler, TheStartAnswerFollowsTheSameRuleAsLaterChanges) {
  const struct {
    std::uint32_t flags;
    bool active;
  } rows[] = {
      {kReachable, true},
      {kReachable | kConnectionRequired | kConnectionOnTraffic,
       true},  // several bits, still reachable
      {kReachable | kConnectionRequired, false},
      {0, false},  // no flags: not reachable
  };
  for (const auto& row : rows) {
    Watcher watcher(row.flags);
    // Asks the probe, which answers with the row's flags, and sets the answer from them without
    // posting a notice.
    watcher.handler->initializeStatus();
    EXPECT_EQ(watcher.handler->isNetworkActive(), row.active) << row.flags;
    EXPECT_TRUE(watcher.seen().empty()) << "the start announces nothing";
  }
}

// On the test's clock: a gain at 0 s is announced, one at 1 s is not, two losses follow and both
// are, a gain at 1.5 s is not, and one at 4.5 s is.
TEST(NetworkStatusHandler, GainsCloserThanTwoSecondsAreAnnouncedOnceLossesAlways) {
  Watcher watcher;
  auto& handler = *watcher.handler;
  handler.handleNetworkStatus(kReachable);
  EXPECT_TRUE(handler.isNetworkActive());
  watcher.advance(std::chrono::milliseconds(1000));
  handler.handleNetworkStatus(kReachable);  // 1 s later: answer stays, nothing announced
  // Drained first, so that a wrongly sent second message would already be in the count.
  watcher.drainBus();
  EXPECT_EQ(watcher.seen(), std::vector<std::string>{kActive});
  EXPECT_EQ(watcher.ipChanged, 1);

  handler.handleNetworkStatus(0);  // a loss right after a gain: at once
  EXPECT_FALSE(handler.isNetworkActive());
  handler.handleNetworkStatus(0);  // and again, though already lost
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{kActive, kInactive, kInactive}));

  // Regained within the window: the answer is right again, the notice waits
  // for a gain outside it.
  watcher.advance(std::chrono::milliseconds(500));
  handler.handleNetworkStatus(kReachable);
  EXPECT_TRUE(handler.isNetworkActive());
  EXPECT_EQ(watcher.seen().size(), 3u);

  // Now at 4.5 s: more than two seconds after the last announced gain (0 s) and also after the
  // last gain of any kind (1.5 s).
  watcher.advance(std::chrono::milliseconds(3000));
  handler.handleNetworkStatus(kReachable);
  watcher.drainBus();
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{kActive, kInactive, kInactive, kActive}));
  EXPECT_EQ(watcher.ipChanged, 2);
}

// No loss lies between the two gains: outside the window a gain is announced even when the network
// already counts as active.
TEST(NetworkStatusHandler, GainsThreeSecondsApartAreBothAnnounced) {
  Watcher watcher;
  watcher.handler->handleNetworkStatus(kReachable);
  watcher.advance(std::chrono::milliseconds(3000));
  watcher.handler->handleNetworkStatus(kReachable);
  watcher.drainBus();
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{kActive, kActive}));
  EXPECT_EQ(watcher.ipChanged, 2);
}

TEST(NetworkStatusHandler, ChangesReportedByTheSystemAreProbedAndOnlyNewFlagsHandled) {
  Watcher watcher(0);
  watcher.handler->initializeStatus();
  ASSERT_FALSE(watcher.handler->isNetworkActive());
  // Counted after the start's own probing, so the test below can tell how many probes the changes
  // caused.
  const std::size_t before = watcher.probe->probes();

  watcher.probe->set(kReachable);
  watcher.changes->change();
  ASSERT_TRUE(wait_until([&] { return watcher.seen().size() == 1; }));
  EXPECT_TRUE(watcher.handler->isNetworkActive());
  // The notice goes out before the bus message, both from the watch thread.
  EXPECT_TRUE(wait_until([&] { return watcher.ipChanged == 1; }));
  watcher.drainBus();
  EXPECT_EQ(watcher.ipChanged, 1);

  // A change that leaves the host's flags as they were is no report.
  watcher.changes->change();
  // Two changes, two probes. The probe count is the sign to wait for, as a change with the same
  // flags leaves no notice behind.
  ASSERT_TRUE(wait_until([&] { return watcher.probe->probes() == before + 2; }));
  watcher.probe->set(0);
  watcher.changes->change();
  ASSERT_TRUE(wait_until([&] { return watcher.seen().size() == 2; }));
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{kActive, kInactive}));
  EXPECT_FALSE(watcher.handler->isNetworkActive());
  for (const std::string& host : watcher.probe->hosts) EXPECT_EQ(host, "rest.example");
}

TEST(NetworkStatusHandler, WithoutAHostNothingIsWatchedAndTheAnswerStaysNo) {
  LogCapture capture;
  ScopedLoggerLevel level("SystemNetworkStatusHandler", logger::INFO);
  // The probe would answer "reachable", so the "no" below shows that it was not asked.
  Watcher watcher(kReachable, "");
  watcher.handler->initializeStatus();
  EXPECT_FALSE(watcher.handler->isNetworkActive());
  EXPECT_EQ(watcher.probe->probes(), 0u);
  EXPECT_EQ(capture.count(logger::INFO, "Cloud hostname for network check is "), 1u);
}

TEST(NetworkStatusHandler, WithoutACommandBusTheNoticeIsStillPostedAndTheLossLogged) {
  LogCapture capture;
  Watcher watcher(0, "rest.example", false);
  // Called directly, so the notice is posted on this thread and can be checked at once; the
  // missing bus costs the message and one ERROR line, not the notice.
  watcher.handler->handleNetworkStatus(kReachable);
  EXPECT_EQ(watcher.seen(), std::vector<std::string>{kActive});
  EXPECT_EQ(capture.count(logger::ERROR, "Cannot get IEventNotifier from ioc::Container"), 1u);
}
