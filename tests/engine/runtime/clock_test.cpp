#include "engine/runtime/clock.h"

#include <time.h>

#include <gtest/gtest.h>

namespace {

TEST(Clock, WallClockCountsMicrosecondsSinceTheEpoch) {
  // The precise wall clock on both sides: time() reads a coarser one that
  // lags a new second by a tick.
  const auto micros = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
  };
  const int64_t before = micros();
  int64_t now = 0;
  EXPECT_EQ(time_now_us(&now), 0);
  const int64_t after = micros();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  int64_t later = 0;
  EXPECT_EQ(time_now_us(&later), 0);
  EXPECT_GE(later, now);
}

TEST(Clock, MonotonicClockNeverGoesBack) {
  int64_t previous = time_mono_now_us();
  for (int i = 0; i < 1000; ++i) {
    int64_t next = time_mono_now_us();
    ASSERT_GE(next, previous);
    previous = next;
  }
}

}  // namespace
