#include "client/transfer_progress_throttler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using Brevanto::Dvt::TransferProgress;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A steady clock the test moves by hand; starts at 0 s, which the throttler
// must not take for "nothing published yet".
class FakeSteadyClock {
 public:
  TransferProgressThrottler::Clock clock() {
    return [this] { return now_; };
  }
  void advance(milliseconds step) { now_ += step; }

 private:
  steady_clock::time_point now_{};
};

std::shared_ptr<TransferProgress> progress(uint64_t bytes, uint64_t total = 1000) {
  const auto percent = static_cast<uint8_t>(total == 0 ? 0 : bytes * 100 / total);
  return std::make_shared<TransferProgress>("t", bytes, total, percent, 0, 0);
}

TEST(TransferProgressThrottlerTest, PeriodAcceptsOneToSixtySecondsOnly) {
  struct Case {
    unsigned seconds;
    uint16_t period;
  };
  const Case cases[] = {
      {0, 3},      // ignored
      {61, 3},     // ignored
      {65537, 3},  // would be 1 when cut to 16 bits
      {60, 60},
      {1, 1},
  };
  for (const Case& c : cases) {
    TransferProgressThrottler throttler;
    throttler.setPeriod(c.seconds);
    EXPECT_EQ(throttler.getPeriod(), c.period) << c.seconds;
  }
}

TEST(TransferProgressThrottlerTest, FirstFirstBytesAndEndPassEvenAfterTheFirstPeriod) {
  FakeSteadyClock fake;
  TransferProgressThrottler throttler(fake.clock());
  EXPECT_TRUE(throttler.shouldPublish(progress(0)));
  fake.advance(milliseconds(10'000));
  EXPECT_TRUE(throttler.shouldPublish(progress(0)));  // periodic
  fake.advance(milliseconds(100));
  EXPECT_TRUE(throttler.shouldPublish(progress(10)));  // first data
  EXPECT_FALSE(throttler.shouldPublish(progress(20)));
  EXPECT_TRUE(throttler.shouldPublish(progress(1000)));  // the end
  EXPECT_FALSE(throttler.shouldPublish(progress(1000)));
}

TEST(TransferProgressThrottlerTest, EverythingInTheFirstPeriodThenOneEveryPeriod) {
  FakeSteadyClock fake;
  fake.advance(milliseconds(500));  // not aligned with a whole second
  TransferProgressThrottler throttler(fake.clock());
  std::vector<int> publishedAtMs;
  for (int tick = 0; tick < 120; ++tick) {  // 12 s, every 100 ms
    if (throttler.shouldPublish(progress(10 + tick))) publishedAtMs.push_back(tick * 100);
    fake.advance(milliseconds(100));
  }
  // Whole seconds: the first at 0 s sets the deadline at 3 s, so every tick
  // up to 2.4 s (clock 2.9 s) passes; the last of those counts as 2 s.
  int inFirstPeriod = 0;
  for (int at : publishedAtMs) inFirstPeriod += at < 2500 ? 1 : 0;
  EXPECT_EQ(inFirstPeriod, 25);
  const std::vector<int> later(publishedAtMs.begin() + inFirstPeriod, publishedAtMs.end());
  EXPECT_EQ(later, (std::vector<int>{4500, 7500, 10500}));
}

TEST(TransferProgressThrottlerTest, TheNotificationRightAfterAPeriodicOneIsDropped) {
  FakeSteadyClock fake;
  TransferProgressThrottler throttler(fake.clock());
  ASSERT_TRUE(throttler.shouldPublish(progress(1)));
  ASSERT_TRUE(throttler.shouldPublish(progress(2)));  // first data
  fake.advance(milliseconds(3000));
  EXPECT_TRUE(throttler.shouldPublish(progress(3)));  // periodic
  fake.advance(milliseconds(3000));
  EXPECT_FALSE(throttler.shouldPublish(progress(4)));  // the very next one
  EXPECT_TRUE(throttler.shouldPublish(progress(5)));
}

TEST(TransferProgressThrottlerTest, CountedBytesBeyondAZeroTotalAreTheEnd) {
  FakeSteadyClock fake;
  TransferProgressThrottler throttler(fake.clock());
  ASSERT_TRUE(throttler.shouldPublish(progress(0, 0)));
  fake.advance(milliseconds(10'000));
  ASSERT_TRUE(throttler.shouldPublish(progress(0, 0)));  // periodic
  EXPECT_TRUE(throttler.shouldPublish(progress(7, 0)));  // the end, although a periodic one just passed
  EXPECT_TRUE(throttler.shouldPublish(progress(8, 0)));  // first data
  EXPECT_FALSE(throttler.shouldPublish(progress(9, 0)));
}

}  // namespace
