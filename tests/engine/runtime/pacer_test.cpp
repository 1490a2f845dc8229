/*
 * Checks the arithmetic of a byte-rate limit, first as a plain function of count, elapsed time and
 * limit, then through a pacer that adds up bytes from the moment its limit was set. The delay is
 * the time the bytes should have taken at the limit, less the time that has passed; a lead below
 * one millisecond counts as none. Times are passed in as numbers, so nothing here sleeps or reads
 * a clock.
 */
#include "engine/runtime/pacer.h"

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 3000 bytes at 2000000 B/s should take 1500 us, so at 500 us the lead is 1000 and the caller
// waits; 2999 bytes fall just short. In the overflow row, count times 1000000 is about 7.2e19,
// beyond 64 signed bits, yet the answer must be exactly one second.
TEST(PacerDelay, DelayKeepsTheAverageRateAtTheLimit) {
  struct Case {
    const char* what;
    int64_t count;
    int64_t elapsed_us;
    int64_t limit;
    int64_t delay_us;
  } cases[] = {
      {"first 500 bytes at 1000 B/s wait half a second", 500, 0, 1000, 500000},
      {"on schedule", 1000, 1000000, 1000, 0},
      {"behind schedule", 1000, 5000000, 1000, 0},
      {"999 microseconds ahead goes at once", 2999, 500, 2000000, 0},
      {"a millisecond ahead waits", 3000, 500, 2000000, 1000},
      {"no limit", 1 << 30, 0, 0, 0},
      {"a negative limit is none", 1 << 30, 0, -5, 0},
      {"hours at a high limit do not overflow", int64_t{72000000000000} + 2000000000,
       int64_t{36000000000}, 2000000000, 1000000},
      {"a limit beyond 32 bits", int64_t{10000000000}, 0, int64_t{10000000000}, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pacer_delay_us(c.count, c.elapsed_us, c.limit), c.delay_us);
  }
}

// Each row counts `bytes` at `at_us` (microseconds after the limit was set at
// 0) and expects `delay_us`, or sets a new limit there when `new_limit` >= 0.
struct Step {
  int64_t at_us;
  int64_t bytes;
  int64_t delay_us;
  // Zero is a real value that removes the limit, hence the negative default. When this is set, the
  // row's bytes and delay_us are ignored.
  int64_t new_limit = -1;
};

struct PaceRun {
  const char* what;
  int64_t limit;
  std::vector<Step> steps;
};

class PacerRun : public testing::TestWithParam<PaceRun> {};

// The steps of a run share one pacer, so each delay covers the total so far: 500, 500 and 1000
// bytes at time 0 and 1000 B/s give 0.5, 1 and 2 seconds.
TEST_P(PacerRun, CountsHoldTheRateSinceTheLimitWasSet) {
  const PaceRun& run = GetParam();
  SCOPED_TRACE(run.what);
  pacer p;
  pacer_set_limit(&p, run.limit, 0);
  for (size_t i = 0; i < run.steps.size(); ++i) {
    const Step& step = run.steps[i];
    SCOPED_TRACE(i);
    if (step.new_limit >= 0) {
      pacer_set_limit(&p, step.new_limit, step.at_us);
      // A new limit starts from zero, so neither old bytes nor the wait they caused carry over.
      EXPECT_EQ(p.count, 0);
      continue;
    }
    EXPECT_EQ(pacer_count(&p, step.bytes, step.at_us), step.delay_us);
  }
}

// After the drop to 1000 B/s at 100000 us, the second 1000 bytes come one second later: 2000 bytes
// are due after two seconds, which leaves one to wait. Test names use the index because the
// descriptions contain spaces, which gtest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Rates, PacerRun,
    testing::Values(
        PaceRun{"a steady stream at the limit never waits",
                1000,
                {{1000000, 1000, 0}, {2000000, 1000, 0}, {3000000, 1000, 0}}},
        PaceRun{"a burst at the start waits for all of it",
                1000,
                {{0, 500, 500000}, {0, 500, 1000000}, {0, 1000, 2000000}}},
        PaceRun{"a burst after a pause uses the time saved, then waits",
                1000,
                {{5000000, 4000, 0}, {5000000, 2000, 1000000}}},
        PaceRun{"bytes go unmeasured without a limit", 0, {{0, 1 << 30, 0}, {0, 1 << 30, 0}}},
        PaceRun{"waits shorter than a millisecond carry into the next count",
                1000000,
                {{0, 999, 0}, {0, 1, 1000}, {0, 1000, 2000}}},
        PaceRun{"a lower limit mid-way starts a new measure",
                1000000,
                {{0, 500000, 500000},
                 {100000, 0, 0, 1000},
                 {100000, 1000, 1000000},
                 {1100000, 1000, 1000000}}},
        PaceRun{"a higher limit mid-way drops the wait owed at the old one",
                1000,
                {{0, 5000, 5000000}, {0, 0, 0, 1000000}, {0, 5000, 5000}}},
        PaceRun{"removing the limit mid-way lets everything go",
                1000,
                {{0, 5000, 5000000}, {10, 0, 0, 0}, {10, 1 << 30, 0}}}),
    [](const testing::TestParamInfo<PaceRun>& info) { return "Run" + std::to_string(info.index); });

}  // namespace
