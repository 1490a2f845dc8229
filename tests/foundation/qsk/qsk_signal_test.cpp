/*
 * Tests two signals that map a key to a list of slots: signal calls them on the emitting thread,
 * while async_signal queues the calls for its worker. Slots of any signature can be connected, and
 * the argument types are matched when emitting. The synchronous tests can therefore look at
 * results right after emit, whereas the asynchronous ones wait on a latch, poll a Journal or
 * destroy the signal to drain its queue. Most failure tests go on using the signal afterwards, to
 * show that an exception left it working.
 */
#include "foundation/qsk/qsk_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qsk/qsk_async_signal.h"
#include "tests/support/journal.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Journal;
using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::wait_until;

using Strings = std::vector<std::string>;

// ---- the synchronous base ------------------------------------------------

TEST(Signal, EmitCallsOnlyThatKeysSlotsOnTheEmittingThreadInConnectionOrder) {
  bv::qsk::signal<std::string> signal;
  Journal record;
  // Needs no lock, because the slots are expected to run inside emit on this thread.
  std::vector<std::thread::id> threads;
  for (const char* name : {"first", "second", "third"}) {
    signal.connect("a", [&, name](const std::string& value) {
      record.add(std::string(name) + ":" + value);
      threads.push_back(std::this_thread::get_id());
    });
  }
  signal.connect("b", [&](const std::string&) { record.add("other key"); });

  signal.emit(std::string("a"), std::string("v"));

  EXPECT_EQ(record.entries(), (Strings{"first:v", "second:v", "third:v"}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(Signal, ConnectionNumbersStartAtZeroAndRiseAcrossKeys) {
  bv::qsk::signal<int> signal;
  auto c0 = signal.connect(7, [] {});
  auto c1 = signal.connect(3, [](int) {});
  // Key 7 already has a slot without parameters. Connecting another signature is accepted, since
  // types matter at emit.
  auto c2 = signal.connect(7, [](const std::string&) {});
  // A connection is the slot's number and its key. One counter serves all keys, so key 7 gets 0
  // and 2 while key 3 gets 1.
  EXPECT_EQ(c0, (bv::qsk::signal<int>::connection{0, 7}));
  EXPECT_EQ(c1, (bv::qsk::signal<int>::connection{1, 3}));
  EXPECT_EQ(c2, (bv::qsk::signal<int>::connection{2, 7}));
}

TEST(Signal, SlotsUnderDifferentKeysTakeDifferentArguments) {
  bv::qsk::signal<int> signal;
  Journal record;
  signal.connect(1, [&](int n, const std::string& s) { record.add(std::to_string(n) + s); });
  signal.connect(2, [&](std::vector<int> v) { record.add("size " + std::to_string(v.size())); });
  signal.connect(3, [&] { record.add("none"); });

  signal.emit(1, 5, std::string("x"));
  signal.emit(2, std::vector<int>{1, 2, 3});
  signal.emit(3);
  EXPECT_EQ(record.entries(), (Strings{"5x", "size 3", "none"}));
}

// act is a plain function pointer, so the row lambdas cannot capture anything and get what they
// need as arguments. name ends up in the test's name, where googletest accepts letters, digits and
// underscores.
struct QuietCase {
  const char* name;
  void (*act)(bv::qsk::signal<int>& signal, bv::qsk::signal<int>::connection connected);
};

class SignalQuietCase : public ::testing::TestWithParam<QuietCase> {};

// Each row ends with an emit of key 1; its slot must not have been called, and
// nothing may throw.
TEST_P(SignalQuietCase, CallsNoSlot) {
  bv::qsk::signal<int> signal;
  int calls = 0;
  auto connected = signal.connect(1, [&] { ++calls; });
  EXPECT_NO_THROW(GetParam().act(signal, connected));
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignalQuietCase,
    ::testing::Values(
        QuietCase{"EmitOfANeverConnectedKey", [](auto& s, auto) { s.emit(99); }},
        QuietCase{"EmitAfterTheOnlySlotWasDisconnected",
                  [](auto& s, auto c) {
                    s.disconnect(c);
                    s.emit(1);
                  }},
        QuietCase{"DisconnectingAnUnknownNumberThenDisconnecting",
                  [](auto& s, auto c) {
                    // One slot exists, so its number plus 100 belongs to nobody. This and the next
                    // call must leave the real slot connected and not throw.
                    s.disconnect({c.id + 100, 1});
                    s.disconnect({c.id, 42});  // right number, wrong key
                    s.disconnect(c);
                    s.disconnect(c);  // twice
                    s.emit(1);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Signal, DisconnectingOneSlotKeepsTheOthers) {
  bv::qsk::signal<int> signal;
  Journal record;
  signal.connect(1, [&] { record.add("kept"); });
  auto gone = signal.connect(1, [&] { record.add("gone"); });
  signal.disconnect(gone);
  signal.emit(1);
  EXPECT_EQ(record.entries(), Strings{"kept"});
}

TEST(Signal, EmitWithOtherArgumentTypesIsRefusedAfterTheMatchingSlotsBeforeIt) {
  bv::qsk::signal<int> signal;
  Journal record;
  signal.connect(1, [&](const char* text) { record.add(text); });
  signal.connect(1, [&](const std::string&) { record.add("never"); });
  signal.connect(1, [&](const char*) { record.add("after the bad one"); });

  try {
    // The literal arrives as const char*. The first slot takes it, the std::string slot raises the
    // error instead of converting, and the third is not reached.
    signal.emit(1, "literal");
    ADD_FAILURE() << "no error for a slot of another signature";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Type is invalid");
  }
  EXPECT_EQ(record.entries(), Strings{"literal"});
  // The lock was released: the signal still works.
  signal.connect(2, [&] { record.add("usable"); });
  signal.emit(2);
  // The two entries are "literal" and "usable".
  EXPECT_EQ(record.size(), 2u);
}

TEST(Signal, ThrowingSlotLeavesEmitAndSkipsTheSlotsAfterIt) {
  bv::qsk::signal<int> signal;
  Journal record;
  signal.connect(1, [&] { record.add("before"); });
  signal.connect(1, [] { throw std::runtime_error("slot failed"); });
  signal.connect(1, [&] { record.add("after"); });

  EXPECT_THROW(signal.emit(1), std::runtime_error);
  // Checked ahead of the second emit, which would call the first slot again and add another
  // "before".
  EXPECT_EQ(record.entries(), Strings{"before"});
  EXPECT_THROW(signal.emit(1), std::runtime_error) << "the lock was released";
}

// ---- the asynchronous signal ---------------------------------------------

TEST(AsyncSignal, EmitReturnsAtOnceAndTheSlotRunsOnTheWorkerWithItsOwnCopies) {
  Latch gate, done;
  std::thread::id slotThread;
  std::string seen;
  // Declared last so that it is destroyed first, while the latches and strings its slot writes to
  // still exist.
  bv::qsk::async_signal<std::string> signal;
  signal.connect("k", [&](const std::string& value) {
    gate.wait();
    slotThread = std::this_thread::get_id();
    seen = value;
    done.open();
  });

  std::string value = "original";
  signal.emit(std::string("k"), value);  // the slot is blocked: emit must not wait for it
  // Changed while the slot is still held at the gate. A slot given a reference to this variable
  // would see the new text.
  value = "changed after emit";
  gate.open();
  // Waiting here also makes the worker's writes to slotThread and seen visible to this thread
  // before they are read.
  ASSERT_TRUE(done.wait());
  EXPECT_NE(slotThread, std::this_thread::get_id());
  EXPECT_EQ(seen, "original");
}

TEST(AsyncSignal, DeliversInEmissionOrderThenConnectionOrderOneAtATime) {
  constexpr int kEmits = 200;
  Journal record;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  {
    // The inner scope destroys the signal, which runs the queued calls, so the record is complete
    // when it is compared.
    bv::qsk::async_signal<int> signal;
    for (const char* name : {"a", "b", "c"}) {
      signal.connect(1, [&, name](int n) {
        // fetch_add returns the count before the addition, so anything but 0 means another slot
        // was still running.
        if (active.fetch_add(1) != 0) overlapped = true;
        record.add(std::to_string(n) + name);
        active.fetch_sub(1);
      });
    }
    for (int i = 0; i < kEmits; ++i) signal.emit(1, i);
  }
  Strings expected;
  // Builds the order 0a, 0b, 0c, 1a and so on: 200 emits with 3 slots each, 600 entries.
  for (int i = 0; i < kEmits; ++i) {
    for (const char* name : {"a", "b", "c"}) expected.push_back(std::to_string(i) + name);
  }
  EXPECT_EQ(record.entries(), expected);
  EXPECT_FALSE(overlapped);
}

TEST(AsyncSignal, SlotDisconnectedAfterAnEmitStillGetsThatEmitsCall) {
  Latch gate;
  Journal record;
  bv::qsk::async_signal<int> signal;
  signal.connect(1, [&](int n) {
    gate.wait();
    record.add("first " + std::to_string(n));
  });
  auto late = signal.connect(1, [&](int n) { record.add("late " + std::to_string(n)); });

  // Queues calls for both slots. The first blocks the worker, so the late one is still waiting
  // when it is disconnected below and must run all the same. The second emit finds only the first
  // slot.
  signal.emit(1, 1);
  signal.disconnect(late);
  signal.emit(1, 2);
  gate.open();
  ASSERT_TRUE(wait_until([&] { return record.size() == 3; }));
  EXPECT_EQ(record.entries(), (Strings{"first 1", "late 1", "first 2"}));
}

TEST(AsyncSignal, SlotsMayConnectAndEmitOnTheirOwnSignal) {
  Latch reached;
  bv::qsk::async_signal<int> signal;
  signal.connect(1, [&] {
    // Runs on the worker, inside a slot. A non-recursive lock held by the signal around slot calls
    // would make this connect deadlock.
    signal.connect(2, [&] { reached.open(); });
    signal.emit(2);
  });
  signal.emit(1);
  EXPECT_TRUE(reached.wait());
}

TEST(AsyncSignal, ThrowingSlotIsLoggedAndLaterCallsStillArrive) {
  LogCapture capture;
  Latch later;
  bv::qsk::async_signal<int> signal;
  signal.connect(1, [] { throw std::runtime_error("handler broke"); });
  signal.connect(2, [&] { later.open(); });
  signal.emit(1);
  signal.emit(2);
  // Calls run in emission order, so once this one arrives the throwing slot has already run and
  // its error can be counted. It also shows that the worker survived the exception.
  ASSERT_TRUE(later.wait());
  EXPECT_EQ(capture.count(logger::ERROR, "handler broke"), 1u);
}

TEST(AsyncSignal, DestroyingItRunsTheQueuedCallsBeforeItReturns) {
  constexpr int kQueued = 50;
  std::atomic<int> calls{0};
  Latch started, gate;
  auto signal = std::make_unique<bv::qsk::async_signal<int>>();
  signal->connect(1, [&](int n) {
    // Holds the worker in the first call, so the other 50 are still queued when the signal is
    // destroyed.
    if (n == 0) {
      started.open();
      gate.wait();
    }
    ++calls;
  });
  for (int i = 0; i <= kQueued; ++i) signal->emit(1, i);
  ASSERT_TRUE(started.wait());
  // The destructor waits for the held call, so the gate must be opened from another thread.
  std::thread opener([&] { gate.open(); });
  signal.reset();
  opener.join();
  EXPECT_EQ(calls.load(), kQueued + 1);
}

}  // namespace
