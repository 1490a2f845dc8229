/*
 * Tests signals that run their listeners on worker threads: BroadcastSignal, its one-shot form
 * BroadcastOnceSignal, and BroadcastSignalPool, which keeps signals by id. A broadcast queues
 * calls and returns, so the tests hold listeners at a Latch to fix the order of events and use
 * wait_until, a latch or stop() before reading results. Listeners write to locals of the test by
 * reference, which makes it matter when the signal is stopped or destroyed. Several tests call
 * stop, remove or stopAll from inside a listener, where waiting for the workers could block for
 * good.
 */
#include "foundation/qsk/qsk_broadcast_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qsk/qsk_broadcast_signal_pool.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;
using brevanto::test::wait_until;

// Counts calls per listener, from any thread.
class Tally {
 public:
  // The vector gets its full size here and cannot grow later, because atomics can be neither
  // copied nor moved. Listener numbers must stay below this size, since hit and at do not check
  // them.
  explicit Tally(size_t listeners) : counts_(listeners) {}
  void hit(size_t listener) { ++counts_[listener]; }
  int at(size_t listener) const { return counts_[listener].load(); }
  // Adds the counters one after another, so a sum taken during calls is no snapshot. Counters only
  // rise, so waiting for the full expected sum is still reliable.
  int total() const {
    int sum = 0;
    for (const auto& c : counts_) sum += c.load();
    return sum;
  }

 private:
  std::vector<std::atomic<int>> counts_;
};

// ---- BroadcastSignal -----------------------------------------------------

TEST(BroadcastSignal, EveryBroadcastReachesEveryListenerWithoutTheBroadcasterWaiting) {
  constexpr size_t kListeners = 6;
  constexpr int kBroadcasts = 25;
  Tally tally(kListeners);
  Latch gate;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Declared after the latch, mutex and containers its listeners use, so it is destroyed before
  // them.
  bv::qsk::BroadcastSignal signal;
  for (size_t i = 0; i < kListeners; ++i) {
    signal.connect([&, i](const std::string& text, int n) {
      gate.wait();
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(text + std::to_string(n));
      }
      tally.hit(i);  // last, so a full tally means everything is recorded
    });
  }
  // The listeners are all held at the gate: broadcast must still return.
  for (int b = 0; b < kBroadcasts; ++b) signal.broadcast(std::string("files "), b);
  gate.open();

  // Waits for 6 listeners times 25 broadcasts, 150 calls in all.
  ASSERT_TRUE(wait_until([&] { return tally.total() == static_cast<int>(kListeners) * kBroadcasts; }));
  for (size_t i = 0; i < kListeners; ++i) EXPECT_EQ(tally.at(i), kBroadcasts) << "listener " << i;
  std::lock_guard<std::mutex> lock(mutex);
  // The text "files 7" comes from broadcast 7 alone, so it must appear once per listener, 6 times.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "files 7"), static_cast<long>(kListeners));
}

TEST(BroadcastSignal, ListenersOfOneBroadcastRunAtTheSameTime) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: one worker";
  std::atomic<int> running{0};
  std::atomic<int> sawBoth{0};
  bv::qsk::BroadcastSignal signal;
  for (int i = 0; i < 2; ++i) {
    signal.connect([&] {
      ++running;
      // Each listener stays inside its call until both are running. If they ran one after the
      // other, the first would not see the count reach 2 and sawBoth would stop at 1.
      if (wait_until([&] { return running.load() == 2; })) ++sawBoth;
    });
  }
  signal.broadcast();
  ASSERT_TRUE(wait_until([&] { return sawBoth.load() == 2; }));
}

TEST(BroadcastSignal, StopRunsQueuedCallsThenLaterBroadcastsReachNobody) {
  constexpr int kQueued = 30;
  std::atomic<int> calls{0};
  Latch started, gate;
  bv::qsk::BroadcastSignal signal;
  signal.connect([&](int n) {
    // Call 0 occupies a worker until the gate opens, so there is still unfinished work when stop
    // is called.
    if (n == 0) {
      started.open();
      gate.wait();
    }
    ++calls;
  });
  for (int i = 0; i <= kQueued; ++i) signal.broadcast(i);
  ASSERT_TRUE(started.wait());
  // stop() waits for the held call, so another thread has to open the gate. Opening it here after
  // stop() would never be reached.
  std::thread opener([&] { gate.open(); });
  signal.stop();
  opener.join();
  EXPECT_EQ(calls.load(), kQueued + 1) << "queued calls run before stop returns";

  std::atomic<int> late{0};
  signal.connect([&](int) { ++late; });
  signal.broadcast(1);
  signal.stop();  // joins nothing, but proves nothing was queued
  EXPECT_EQ(calls.load(), kQueued + 1);
  EXPECT_EQ(late.load(), 0);
}

TEST(BroadcastSignal, DestroyingItRunsTheQueuedCallsBeforeItReturns) {
  std::atomic<int> calls{0};
  Latch started, gate;
  // Held by pointer so that the test decides when the destructor runs and can check the count
  // right after it.
  auto signal = std::make_unique<bv::qsk::BroadcastSignal>();
  signal->connect([&](int n) {
    if (n == 0) {
      started.open();
      gate.wait();
    }
    ++calls;
  });
  for (int i = 0; i < 20; ++i) signal->broadcast(i);
  ASSERT_TRUE(started.wait());
  std::thread opener([&] { gate.open(); });
  signal.reset();
  opener.join();
  EXPECT_EQ(calls.load(), 20);
}

// A listener that stops its own signal runs the calls queued behind it on
// its own thread, inside it; once they are over it is still a listener, so
// what it does next on the pool still knows not to wait for workers.
TEST(BroadcastSignal, AListenerThatStopsItsSignalIsStillAListenerAfterTheQueueRanInsideIt) {
  // hardware_concurrency() may return 0, hence the minimum of 1. The test relies on the signal
  // running one worker per hardware thread.
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<int> held{0};
  std::atomic<bool> stillListener{false};
  Latch othersHeld, othersGo, go, drained, stopped;
  bv::qsk::BroadcastSignal signal;
  // The number decides each call's part. With 4 workers, calls 0 to 2 hold three of them, call 3
  // stops the signal on the fourth, and call 4 waits in the queue for call 3 to run it.
  signal.connect([&](int n) {
    if (n < workers - 1) {  // every other worker waits, so the queue is the stopper's
      if (++held == workers - 1) othersHeld.open();
      othersGo.wait();
    } else if (n == workers - 1) {
      go.wait();
      signal.stop();
      // Read on the listener's own thread after stop() has run call 4 inside it. The end of that
      // inner call must not clear the outer listener's mark.
      stillListener = bv::qsk::BroadcastSignal::runningListener();
      stopped.open();
    } else {
      drained.open();
    }
  });
  for (int n = 0; n < workers - 1; ++n) signal.broadcast(n);
  // With a single worker there is nobody to hold, and the latch would never open.
  if (workers > 1) ASSERT_TRUE(othersHeld.wait());
  // Sent once the other workers are held, so the one free worker must take it.
  signal.broadcast(workers - 1);
  signal.broadcast(workers);
  // Opened after the last broadcast. If the listener could stop the signal earlier, that broadcast
  // might reach nobody and drained would stay shut.
  go.open();
  ASSERT_TRUE(drained.wait()) << "the queued call did not run inside the stopping listener";
  othersGo.open();
  ASSERT_TRUE(stopped.wait());
  EXPECT_TRUE(stillListener.load());
}

TEST(BroadcastSignal, BroadcastWithOtherArgumentTypesIsRefusedAsInvalid) {
  Latch reached;
  bv::qsk::BroadcastSignal signal;
  signal.connect([](const std::string&) {});
  try {
    // A literal is not converted to std::string, because the argument types are compared as they
    // were passed.
    signal.broadcast("a literal, not a std::string");
    ADD_FAILURE() << "no error for listeners of another signature";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Type is invalid");
  }
  signal.connect([&](const std::string&) { reached.open(); });
  signal.broadcast(std::string("fine"));  // the lock was released
  EXPECT_TRUE(reached.wait());
}

// ---- BroadcastOnceSignal -------------------------------------------------

TEST(BroadcastOnceSignal, ListenersHearOnlyTheNextBroadcastAndAnUnheardOneIsLost) {
  std::mutex mutex;
  std::vector<std::string> heard;
  bv::qsk::BroadcastOnceSignal signal;
  // Makes a listener that records its name and the number it heard, such as "a1". who is copied
  // because the inner lambda outlives this call.
  auto listener = [&](const char* who) {
    return [&, who](int n) {
      std::lock_guard<std::mutex> lock(mutex);
      heard.push_back(std::string(who) + std::to_string(n));
    };
  };
  auto heardSoFar = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  };

  signal.broadcast(0);  // nobody listens: lost
  signal.connect(listener("a"));
  signal.connect(listener("b"));
  signal.broadcast(1);
  signal.broadcast(2);  // a and b are forgotten by now
  signal.connect(listener("c"));
  signal.broadcast(3);
  signal.stop();  // runs whatever is queued

  auto all = heardSoFar();
  // a1 and b1 belong to one broadcast and may finish in either order.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a1", "b1", "c3"}));
}

// ---- BroadcastSignalPool -------------------------------------------------

TEST(BroadcastSignalPool, EachIdHasItsOwnSignalAndArguments) {
  using Found = std::vector<std::pair<std::string, unsigned>>;
  std::atomic<int> files{0}, paths{0}, plain{0};
  bv::qsk::BroadcastSignalPool pool;
  pool.connect(4, [&](const Found& found) { files += static_cast<int>(found.size()); });
  pool.connect(5, [&](const std::vector<std::string>& p) { paths += static_cast<int>(p.size()); });
  pool.connect(6, [&] { ++plain; });

  // The type is spelled out as Found to match the listener's parameter. Its two entries bring
  // files to 2.
  pool.broadcast(4, Found{{"/a", 1u}, {"/b", 2u}});
  pool.broadcast(5, std::vector<std::string>{"/c"});
  pool.broadcast(6);
  pool.broadcast(77);  // never connected: nothing happens
  ASSERT_TRUE(wait_until([&] { return files == 2 && paths == 1 && plain == 1; }));
}

TEST(BroadcastSignalPool, RemoveStopsOnlyThatIdAndUnknownIdsChangeNothing) {
  std::atomic<int> removed{0};
  Latch kept;
  bv::qsk::BroadcastSignalPool pool;
  pool.connect(1, [&] { ++removed; });
  pool.connect(2, [&] { kept.open(); });

  pool.remove(9);  // no signal: nothing happens
  pool.remove(1);
  pool.broadcast(1);
  pool.broadcast(2);
  ASSERT_TRUE(kept.wait());
  pool.stopAll();  // drains id 2; id 1 had nothing queued
  EXPECT_EQ(removed.load(), 0);
}

TEST(BroadcastSignalPool, AfterStopAllAConnectStartsAFreshSignal) {
  std::atomic<int> old{0};
  Latch fresh;
  bv::qsk::BroadcastSignalPool pool;
  pool.connect(3, [&] { ++old; });
  pool.stopAll();
  pool.broadcast(3);  // the pool is empty again
  pool.connect(3, [&] { fresh.open(); });
  pool.broadcast(3);
  ASSERT_TRUE(fresh.wait());
  // Lets queued calls finish before old is read, so a late call to the first listener would be
  // counted.
  pool.stopAll();
  EXPECT_EQ(old.load(), 0);
}

TEST(BroadcastSignalPool, AListenerMayRemoveItsOwnIdOrStopThePoolAndQueuedCallsStillRun) {
  struct Case {
    const char* shows;
    std::function<void(bv::qsk::BroadcastSignalPool&)> fromListener;
  };
  const Case cases[] = {
      {"remove of the listener's own id", [](auto& pool) { pool.remove(1); }},
      {"stopAll", [](auto& pool) { pool.stopAll(); }},
  };
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    Latch gate, removed;
    bv::qsk::BroadcastSignalPool pool;
    // Call 0 closes the id from inside itself while calls 1 and 2 are pending. These three make up
    // the expected count; call 3 comes too late.
    pool.connect(1, [&](int n) {
      if (n == 0) {
        gate.wait();
        c.fromListener(pool);
        removed.open();
      }
      ++calls;
    });
    pool.broadcast(1, 0);
    pool.broadcast(1, 1);  // queued before the removal: still runs
    pool.broadcast(1, 2);
    gate.open();
    // Without this wait, broadcast 3 could get in before the id is closed and be delivered.
    ASSERT_TRUE(removed.wait()) << c.shows;
    pool.broadcast(1, 3);  // after the removal: reaches nobody
    ASSERT_TRUE(wait_until([&] { return calls.load() == 3; })) << c.shows;

    // The id starts afresh, and the closed signal is joined along the way.
    Latch fresh;
    pool.connect(1, [&](int) { fresh.open(); });
    pool.broadcast(1, 4);
    EXPECT_TRUE(fresh.wait()) << c.shows;
    // fresh is declared after pool and so destroyed first. Stopping here ends its listener while
    // the latch still exists, and makes the count final.
    pool.stopAll();
    EXPECT_EQ(calls.load(), 3) << c.shows;
  }
}

TEST(BroadcastSignalPool, ListenersThatRemoveEachOthersIdsAtOnceDoNotWaitForEachOther) {
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  bv::qsk::BroadcastSignalPool pool;
  for (std::uint32_t id : {1u, 2u}) {
    // 3 - id gives the other id: 1 removes 2, and 2 removes 1.
    pool.connect(id, [&, other = 3 - id] {
      ++running;
      // Both run before either removes: each removal meets a running listener.
      if (wait_until([&] { return running.load() == 2; })) pool.remove(other);
      ++done;
    });
  }
  pool.broadcast(1);
  pool.broadcast(2);
  EXPECT_TRUE(wait_until([&] { return done.load() == 2; }));
}

}  // namespace
