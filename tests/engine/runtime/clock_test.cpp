#include "engine/runtime/clock.h"

#include <time.h>

#include <gtest/gtest.h>

namespace {

TEST(Clock, WallClockCountsMicrosecondsSinceTheEpoch) {
  time_t before = time(nullptr);
  int64_t now = 0;
  EXPECT_EQ(time_now_us(&now), 0);
  time_t after = time(nullptr);
  EXPECT_GE(now, (int64_t)before * 1000000);
  EXPECT_LT(now, ((int64_t)after + 1) * 1000000);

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
