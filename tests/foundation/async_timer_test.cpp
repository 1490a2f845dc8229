/*
 * Checks a timer whose wait ends either by running out or by a cancel. A cancel is remembered
 * until a wait takes it, so it may come before the wait begins, and it ends one wait and not the
 * next. A second cancel before any wait changes nothing but is logged.
 */
#include "foundation/qsk/async_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::kWaitBound;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(AsyncTimer, RunsOutItsTimeWithoutACancel) {
  AsyncTimer timer;
  auto start = Clock::now();
  EXPECT_EQ(timer.run(milliseconds(100)), AsyncTimer::expired);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  EXPECT_EQ(timer.run(std::chrono::seconds(0)), AsyncTimer::expired);
}

TEST(AsyncTimer, CancelFromAnotherThreadEndsTheWaitAtOnce) {
  AsyncTimer timer;
  // The cancel below may come before this thread has entered run. The result is the same in both
  // orders, because an early cancel is kept.
  auto waiter = std::async(std::launch::async, [&] { return timer.run(std::chrono::seconds(600)); });
  timer.cancel();
  ASSERT_EQ(waiter.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(waiter.get(), AsyncTimer::cancelled);
  // The cancel is used up: the next wait runs in full.
  EXPECT_EQ(timer.run(milliseconds(20)), AsyncTimer::expired);
}

TEST(AsyncTimer, CancelBeforeTheWaitBeginsIsKeptForIt) {
  AsyncTimer timer;
  timer.cancel();
  auto start = Clock::now();
  EXPECT_EQ(timer.run(std::chrono::seconds(600)), AsyncTimer::cancelled);
  EXPECT_LT(Clock::now() - start, kWaitBound);
}

TEST(AsyncTimer, ASecondCancelIsLoggedAsAlreadyDone) {
  LogCapture capture;
  ScopedLoggerLevel level("AsyncTimer", logger::DEBUG);
  AsyncTimer timer;
  timer.cancel();
  EXPECT_EQ(capture.count(logger::DEBUG, "AsyncTimer: timer already cancelled"), 0u);
  timer.cancel();
  EXPECT_EQ(capture.count(logger::DEBUG, "AsyncTimer: timer already cancelled"), 1u);
  EXPECT_EQ(timer.run(milliseconds(10)), AsyncTimer::cancelled);
}

}  // namespace
