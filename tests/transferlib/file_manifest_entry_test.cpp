/*
 * Pins down two small rules of the transfer library: when two manifest entries count as equal, and
 * how long a retry waits for a given attempt number. The delay checks compare exact milliseconds,
 * so a change to the formula shows up here at once.
 */
#include "transferlib/file_manifest_entry.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "transferlib/backoff_delay.h"

namespace Brevanto::Dvt {
namespace {

TEST(FileManifestEntry, EntriesDifferingOnlyInStatusAreEqual) {
  const FileManifestEntry plain("dir/a.txt", "F", 10, 1700000000);
  const FileManifestEntry waiting("dir/a.txt", "F", 10, 1700000000, "WAITING_TO_DELETE");
  EXPECT_EQ(plain, waiting);
  EXPECT_EQ(plain.getStatus(), "");
  EXPECT_EQ(waiting.getStatus(), "WAITING_TO_DELETE");

  // Each case changes one field of `plain`, so a comparison that drops that field fails under its
  // label.
  struct Case {
    const char* differs;
    FileManifestEntry other;
  } cases[] = {{"name", {"dir/b.txt", "F", 10, 1700000000}},
               {"type", {"dir/a.txt", "D", 10, 1700000000}},
               {"size", {"dir/a.txt", "F", 11, 1700000000}},
               {"modification time", {"dir/a.txt", "F", 10, 1700000001}}};
  for (const Case& c : cases) EXPECT_FALSE(plain == c.other) << c.differs;
}

TEST(BackoffDelay, RunLoopWaitsGrowThenStayAtTheirCap) {
  // The run loop's minimum of 10 s and cap of 30 s.
  const uint64_t expected[] = {10000, 10000, 11000, 20000, 30000, 30000};
  // Attempt 2 gives 4000 + 2000 = 6000, raised to 10000; attempt 5 gives 37000, which std::min
  // cuts to 30000.
  for (unsigned attempt = 1; attempt <= 6; ++attempt)
    EXPECT_EQ(std::min<uint64_t>(backoffDelay(attempt, 10000), 30000), expected[attempt - 1])
        << "attempt " << attempt;
}

TEST(BackoffDelay, WithoutMinimumFollowsTheCurveAndNeverWrapsRound) {
  EXPECT_EQ(backoffDelay(0, 0), 1000u);
  EXPECT_EQ(backoffDelay(1, 0), 3000u);
  EXPECT_EQ(backoffDelay(10, 0), 1034000u);
  // Far beyond what a uint64_t holds: the longest wait, never a short one.
  EXPECT_EQ(backoffDelay(100, 0), std::numeric_limits<uint64_t>::max());
  // 2^5000 exceeds even a double's range, so saturation must survive an infinite intermediate too.
  EXPECT_EQ(backoffDelay(5000, 0), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace Brevanto::Dvt
