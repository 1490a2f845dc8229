/*
 * Checks how the program's state is stored and announced, and how named notices reach their
 * observers. A Recorder added to a machine notes each state it is told beside the state the
 * machine holds at that moment, and the tests compare both lists with the states entered. States
 * come from executeState, which stores and then announces, from the setter, which only stores, or
 * from messages on the bus. The bus delivers in its own time, so those tests drain it before they
 * read the record. The last tests do the same for the notice center, down to a removal that has to
 * wait for a running call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/wait.h"
#include "user/ui/notification_center.h"
#include "user/ui/user_application_state_machine.h"

using namespace brevanto::test;
using State = UserApplicationState;

namespace {

// Records every state it is told, with the machine's state at that moment.
class Recorder : public UserApplicationStateObserver {
 public:
  // Both lists grow together under the lock, so entry i of told and entry i of seen belong to the
  // same announcement.
  void stateMachineDidEnterApplicationState(UserApplicationStateMachine& machine,
                                            State state) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      told.push_back(state);
      seen.push_back(machine.userApplicationState());
    }
    // Called after the lock is released. The hook may enter another state, which calls this method
    // again on the same thread, and a std::mutex held across that would deadlock. Recording first
    // also keeps the outer state ahead of the nested one.
    if (onTold) onTold(machine, state);
  }
  // Returns a copy taken under the lock, for tests in which another thread may be the writer.
  // Tests that do everything on one thread read told directly.
  std::vector<State> states() {
    std::lock_guard<std::mutex> lock(mutex);
    return told;
  }

  std::mutex mutex;
  std::vector<State> told;
  std::vector<State> seen;
  // Set it before the recorder is added to a machine, because it is read without the lock.
  std::function<void(UserApplicationStateMachine&, State)> onTold;
};

// Answers nothing: it does not override the callback.
class Deaf : public UserApplicationStateObserver {};

// All ten states in the order of their values, 0 to 9, so that an index modulo 10 picks a valid
// one.
constexpr State kAll[] = {State::UNKNOWN,       State::UNAUTHENTICATED, State::SIGNING_IN,
                          State::SIGNING_OUT,   State::PAUSING,         State::PAUSED,
                          State::SHUTTING_DOWN, State::SHUT_DOWN,       State::RESUMING,
                          State::RESUMED_ACTIVE};

}  // namespace

TEST(UserApplicationStateNames, EveryStateHasItsNameAndAnythingElseIsUnknown) {
  const struct {
    // A wide signed type, so that rows can hold values outside the enum, such as 10 and -1, and
    // cast them.
    std::int64_t value;
    const char* name;
  } rows[] = {
      {0, "UNKNOWN"},    {1, "UNAUTHENTICATED"}, {2, "SIGNING_IN"},    {3, "SIGNING_OUT"},
      {4, "PAUSING"},    {5, "PAUSED"},          {6, "SHUTTING_DOWN"}, {7, "SHUT_DOWN"},
      {8, "RESUMING"},   {9, "RESUMED/ACTIVE"},  {10, "<UNKNOWN>"},  // one past the last
      {-1, "<UNKNOWN>"},  // negative, compared as unsigned
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UserApplicationStateMachine::nameForState(static_cast<State>(row.value)), row.name)
        << row.value;
  }
}

TEST(UserApplicationStateMachine, EveryTransitionIsAcceptedStoredAndAnnouncedOnce) {
  // Created without a bus: the machine stores and announces just the same when it has nothing to
  // listen to.
  auto machine = UserApplicationStateMachine::create(nullptr);
  EXPECT_EQ(machine->userApplicationState(), State::UNKNOWN);
  auto recorder = std::make_shared<Recorder>();
  auto deaf = std::make_shared<Deaf>();
  // Added ahead of the recorder, so the test also shows that an observer without a callback does
  // not stop the announcement from going on.
  machine->addUserApplicationStateObserver(deaf);
  machine->addUserApplicationStateObserver(recorder);
  std::vector<State> expected;
  for (State from : kAll) {
    for (State to : kAll) {  // the same state again included
      // The setter puts the starting state in place without announcing it, so each of the 10 * 10
      // = 100 pairs adds exactly one entry to the expected list.
      machine->setUserApplicationState(from);
      EXPECT_TRUE(machine->executeState(to));
      EXPECT_EQ(machine->userApplicationState(), to);
      expected.push_back(to);
    }
  }
  EXPECT_EQ(recorder->told, expected);
  // The observer is told after the state is stored.
  EXPECT_EQ(recorder->seen, expected);
}

TEST(UserApplicationStateMachine, SetterStoresWithoutAnnouncing) {
  auto machine = UserApplicationStateMachine::create(nullptr);
  auto recorder = std::make_shared<Recorder>();
  machine->addUserApplicationStateObserver(recorder);
  machine->setUserApplicationState(State::PAUSED);
  EXPECT_EQ(machine->userApplicationState(), State::PAUSED);
  EXPECT_TRUE(recorder->told.empty());
}

TEST(UserApplicationStateMachine, ObserversAreKeptOnceRemovedOnlyWhenPresentAndHeldWeakly) {
  auto machine = UserApplicationStateMachine::create(nullptr);
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  // A null observer may be added and removed without effect. The announcement below would
  // otherwise have to call it.
  machine->addUserApplicationStateObserver(nullptr);
  machine->addUserApplicationStateObserver(first);
  machine->addUserApplicationStateObserver(first);      // kept once
  machine->removeUserApplicationStateObserver(second);  // never added: nothing
  machine->removeUserApplicationStateObserver(nullptr);
  machine->executeState(State::PAUSING);
  // One entry although it was added twice, so a second add of the same observer is ignored.
  EXPECT_EQ(first->told, std::vector<State>{State::PAUSING});

  machine->addUserApplicationStateObserver(second);
  machine->removeUserApplicationStateObserver(first);
  machine->executeState(State::PAUSED);
  // The list is unchanged since the last check: a removed observer hears nothing more.
  EXPECT_EQ(first->told, std::vector<State>{State::PAUSING});
  EXPECT_EQ(second->told, std::vector<State>{State::PAUSED});

  // An observer that is gone is simply not told.
  second.reset();
  // The machine holds observers weakly, so the reset above destroyed this one. The call has to
  // pass over the dead entry.
  machine->executeState(State::RESUMING);
}

TEST(UserApplicationStateMachine, AnObserverMayChangeTheObserversAndTheStateWhileItIsTold) {
  auto machine = UserApplicationStateMachine::create(nullptr);
  auto late = std::make_shared<Recorder>();
  auto leaving = std::make_shared<Recorder>();
  auto changer = std::make_shared<Recorder>();
  changer->onTold = [&](UserApplicationStateMachine& m, State state) {
    // Without this the nested PAUSED would run the hook again and enter PAUSED without end.
    if (state != State::PAUSING) return;
    m.addUserApplicationStateObserver(late);
    m.removeUserApplicationStateObserver(leaving);
    // Entered while PAUSING is still being announced. The nested announcement takes its own list,
    // which already has the late observer and no longer the leaving one.
    m.executeState(State::PAUSED);  // a state entered from the callback
  };
  machine->addUserApplicationStateObserver(changer);
  machine->addUserApplicationStateObserver(leaving);
  machine->executeState(State::PAUSING);
  EXPECT_EQ(changer->told, (std::vector<State>{State::PAUSING, State::PAUSED}));
  // The list of an announcement is the one at its start.
  EXPECT_EQ(late->told, std::vector<State>{State::PAUSED});
  // It was removed before its turn but stood in the list taken for PAUSING, so it is still told
  // that state, and not PAUSED.
  EXPECT_EQ(leaving->told, std::vector<State>{State::PAUSING});
  EXPECT_EQ(machine->userApplicationState(), State::PAUSED);
}

TEST(UserApplicationStateMachine, AppStateMessagesOnTheBusMoveItBetweenPauseAndResume) {
  auto bus = std::make_shared<EventNotifier>();
  auto machine = UserApplicationStateMachine::create(bus);
  auto recorder = std::make_shared<Recorder>();
  machine->addUserApplicationStateObserver(recorder);
  const struct {
    const char* appstate;  // nullptr: no parameter
    std::vector<State> told;
  } rows[] = {
      {"pausing", {State::PAUSING}},
      {"paused", {State::PAUSED}},
      {"resuming", {State::RESUMING}},
      {"resumed", {State::RESUMED_ACTIVE}},
      {"Paused", {}},  // exact, case-sensitive
      {"", {}},
      {nullptr, {}},
      {"shutting_down", {}},
  };
  for (const auto& row : rows) {
    // Cleared without the lock, which is fine because the bus was drained in the round before and
    // nobody is writing.
    recorder->told.clear();
    UserCommandMessage message(UserCommandType::APP_STATE_CHANGED);
    if (row.appstate != nullptr) message.setParam("appstate", row.appstate);
    bus->notify(message);
    // Waits until the message has been handled. Without it the rows that expect nothing would pass
    // before the machine had seen the message.
    ASSERT_TRUE(drain_bus(*bus));
    EXPECT_EQ(recorder->states(), row.told) << (row.appstate ? row.appstate : "(none)");
  }
}

TEST(UserApplicationStateMachine, ItsBusObserverLeavesWithItAndNeverReachesAGoneMachine) {
  auto bus = std::make_shared<EventNotifier>();
  auto machine = UserApplicationStateMachine::create(bus);
  // Drops the test's only reference. The bus subscription must not keep the machine alive nor
  // outlive it.
  machine.reset();
  // Would reach a freed machine if the subscription outlived it.
  UserCommandMessage message(UserCommandType::APP_STATE_CHANGED);
  message.setParam("appstate", "paused");
  bus->notify(message);
  EXPECT_TRUE(drain_bus(*bus));
}

// Entered, added and removed from several threads at once (the bus thread,
// the quit reply's thread, the main thread): every announcement tells the
// state it entered, and announcements never overlap.
TEST(UserApplicationStateMachineThreads, ChangesAndObserversFromManyThreadsStayConsistent) {
  auto machine = UserApplicationStateMachine::create(nullptr);
  auto recorder = std::make_shared<Recorder>();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  recorder->onTold = [&](UserApplicationStateMachine&, State) {
    // fetch_add returns the value before the addition, so anything but 0 means that another
    // announcement is still inside the callback.
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
  };
  machine->addUserApplicationStateObserver(recorder);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts one state further on, so the threads enter different states at the same
      // time.
      for (int i = 0; i < 200; ++i) machine->executeState(kAll[(t + i) % 10]);
    });
  }
  // Changes the list of observers all the while the four other threads announce. These observers
  // come and go, and only the steady recorder is checked.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto passing = std::make_shared<Recorder>();
      machine->addUserApplicationStateObserver(passing);
      machine->removeUserApplicationStateObserver(passing);
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  // 4 threads times 200 states: no announcement was lost or made twice.
  EXPECT_EQ(recorder->states().size(), 800u);
}

TEST(NotificationCenter, ObserversOfTheNameRunInOrderAndMayChangeTheListWhileTold) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // Declared before the first observer is added, because that observer's callback refers to it.
  // Its real value is set before anything is posted.
  NotificationCenter::Token second = 0;
  NotificationCenter::Token first = center.addObserver("A", [&](const Notification& n) {
    calls.push_back("first:" + n.text("id"));
    // The token is captured by reference while it is still being initialised. That works because
    // the callback runs only at the post, when the token has its value.
    center.removeObserver(first);   // itself
    center.removeObserver(second);  // one not yet told: skipped
    // Takes effect from the next post on: the first one ends with "first:1" alone.
    center.addObserver("A", [&](const Notification&) { calls.push_back("added"); });
  });
  second = center.addObserver("A", [&](const Notification&) { calls.push_back("second"); });
  center.addObserver("B", [&](const Notification&) { calls.push_back("other name"); });
  center.post("A", {{"id", std::string("1")}, {"number", 7}});
  EXPECT_EQ(calls, std::vector<std::string>{"first:1"});
  center.post("A");
  // Both original observers are gone, and the one registered for "B" is never called for "A".
  EXPECT_EQ(calls, (std::vector<std::string>{"first:1", "added"}));
  Notification n;
  n.userInfo["number"] = 7;
  // text does not convert: a number gives the same empty text as a missing key.
  EXPECT_EQ(n.text("number"), "");  // not a text
  EXPECT_EQ(n.text("missing"), "");
}

TEST(NotificationCenterThreads, RemovalWaitsForACallOnAnotherThreadAndStopsLaterOnes) {
  NotificationCenter center;
  Latch entered;
  Latch release;
  std::atomic<int> calls{0};
  auto token = center.addObserver("A", [&](const Notification&) {
    ++calls;
    entered.open();
    // Holds the call open, so that the removal starts while the observer is certainly running.
    release.wait();
  });
  std::thread poster([&] { center.post("A"); });
  // The remover may start only once the callback has been entered. Otherwise it could remove the
  // observer before any call and have nothing to wait for.
  ASSERT_TRUE(entered.wait());
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    center.removeObserver(token);
    removed = true;
  });
  // The remover is held while the call runs.
  EXPECT_FALSE(wait_until([&] { return removed.load(); }, std::chrono::milliseconds(100)));
  // Lets the callback return, which ends the post and in turn frees the waiting removal.
  release.open();
  poster.join();
  remover.join();
  EXPECT_TRUE(removed);
  // After the removal has returned, a new post must not reach the observer, so the count stays at
  // 1.
  center.post("A");
  EXPECT_EQ(calls, 1);
}
