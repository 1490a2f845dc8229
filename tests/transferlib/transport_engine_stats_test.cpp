/*
 * Checks how engine session records become progress notifications. Each record given to
 * makeProgress adds a sample, from which TransportEngineStats derives an average rate since the
 * start and a smoothed rate over recent windows; the notification carries bytes, percent,
 * remaining time, rate and counters. The samples live in the stats object until reset, so the
 * order of the calls matters. makeFinalProgress works from one finished record instead and adds no
 * sample. The last case covers reading values out of a notification by name.
 */
#include "transferlib/engine/transport_engine_stats.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

namespace Brevanto::Dvt {
namespace {

constexpr int64_t kStart = 1700000000000000;  // microseconds since the epoch
constexpr int64_t kSecond = 1000000;
constexpr int kUpload = 0;
constexpr int kDownload = 1;

// Everything not set here is zero, including the end time, the skipped bytes and the peer's
// counts. Cases that depend on those fill them in themselves.
session_stats recordAt(int64_t seconds, int64_t targetBytes) {
  session_stats r{};
  r.start_time = kStart;
  r.snapshot_time = kStart + seconds * kSecond;
  r.target_file_bytes = targetBytes;
  r.bytes_to_transfer = 100000000;
  return r;
}

TEST(TransportEngineStats, FirstSampleSmoothsToTheAverageRate) {
  TransportEngineStats stats;
  // 4,000,000 bytes in 2 seconds make 2,000,000 bytes per second. With one sample there is no
  // window to measure, so the smoothed rate takes the average. The formatted rate is in bits:
  // 2,000,000 times 8.
  auto progress = stats.makeProgress("t", kDownload, recordAt(2, 4000000));
  EXPECT_EQ(stats.getSampleCount(), 1);
  EXPECT_EQ(stats.getAverageRate(), 2000000u);
  EXPECT_EQ(stats.getSmoothedRate(), 2000000u);
  EXPECT_EQ(progress->getFormattedRate(), 16000000u);
}

TEST(TransportEngineStats, TwoSamplesOneSecondApartGiveTheirWindowRate) {
  TransportEngineStats stats;
  stats.makeProgress("t", kDownload, recordAt(0, 0));
  auto progress = stats.makeProgress("t", kDownload, recordAt(1, 1000000));
  EXPECT_EQ(stats.getSmoothedRate(), 1000000u);
  EXPECT_EQ(progress->getFormattedRate(), 8000000u);
  EXPECT_EQ(progress->getNotificationType(), kTransferProgressNotification);
  EXPECT_EQ(progress->getTransferId(), "t");
}

// Record 0 lies below a stall over records 1..10; once the 31st record drops
// it, the third window sees only the stall.
TEST(TransportEngineStats, TheThirtyFirstSampleDropsTheOldestAndThreeWindowsAreWeighted) {
  // Records 1 to 10 stay at 5,000,000 bytes, 11 to 20 gain 1,000,000 each and 21 to 30 gain
  // 2,000,000 each.
  TransportEngineStats stats;
  int64_t bytes = 0;
  for (int i = 0; i <= 30; ++i) {
    if (i == 1) bytes = 5000000;
    if (i >= 11 && i <= 20) bytes += 1000000;
    if (i >= 21) bytes += 2000000;
    stats.makeProgress("t", kDownload, recordAt(i, bytes));
  }
  EXPECT_EQ(stats.getSampleCount(), 30);
  // The stalled third window adds nothing, so the result is 1,000,000 + 300,000 = 1,300,000. Were
  // record 0 still held, its jump to 5,000,000 bytes would raise that. The margin of 1 allows for
  // rounding to whole bytes.
  EXPECT_NEAR(static_cast<double>(stats.getSmoothedRate()), 0.5 * 2000000 + 0.3 * 1000000, 1.0);
}

TEST(TransportEngineStats, AStallStretchesTheNewestWindowBackInsteadOfDroppingToZero) {
  // Bytes rise by 1,000,000 a second up to record 5 and then stand still through record 15. The
  // last ten records alone would give a rate of zero; the expected value is about 363,636. With
  // two windows the weights are 0.7 and 0.3.
  TransportEngineStats stats;
  for (int i = 0; i <= 15; ++i)
    stats.makeProgress("t", kDownload, recordAt(i, (i <= 5 ? i : 5) * 1000000));
  // Window 1 folds the stall back to record 4: one megabyte over 11 seconds;
  // window 2 runs from record 3 to the oldest at one megabyte per second.
  EXPECT_NEAR(static_cast<double>(stats.getSmoothedRate()), 0.7 * (1000000 / 11) + 0.3 * 1000000,
              1.0);
  EXPECT_EQ(stats.getSampleCount(), 16);
}

TEST(TransportEngineStats, ResetForgetsSamplesAndStartTime) {
  TransportEngineStats stats;
  stats.makeProgress("t", kDownload, recordAt(0, 0));
  stats.makeProgress("t", kDownload, recordAt(10, 1000));
  stats.reset();
  EXPECT_EQ(stats.getSampleCount(), 0);
  EXPECT_EQ(stats.getSmoothedRate(), 0u);
  session_stats later = recordAt(20, 4000000);
  // The new attempt starts 18 seconds after the old one. 4,000,000 bytes over its own 2 seconds
  // give 2,000,000; a start time kept from before would give 4,000,000 / 20 = 200,000.
  later.start_time = later.snapshot_time - 2 * kSecond;
  stats.makeProgress("t", kDownload, later);
  EXPECT_EQ(stats.getAverageRate(), 2000000u);
}

// One record's counts, followed by the expected bytes, percent and remaining seconds. The unused
// side is often set to 999 so that reading the wrong count shows up.
struct ProgressCase {
  const char* shows;
  int download;
  int64_t target, peerTarget, peerReceived, skipped, total;
  uint64_t transferred;
  uint8_t percent;
  uint64_t eta;
};

// All records are 10 seconds into the attempt.
const ProgressCase kProgressCases[] = {
    {"a download counts its own target bytes plus skipped", kDownload, 300, 999, 999, 100, 1000,
     400, 40, 20},
    {"an upload counts what the peer received", kUpload, 999, 500, 200, 0, 1000, 200, 20, 16},
    {"an upload without received bytes uses the peer's target bytes", kUpload, 999, 500, 0, 0, 1000,
     500, 50, 10},
    {"no total gives no percent", kDownload, 300, 0, 0, 0, 0, 300, 0, 0},
    {"more than the total clamps at 100 with nothing left", kDownload, 1500, 0, 0, 0, 1000, 1500,
     100, 0},
    {"counts too large for 64-bit products", kDownload, int64_t{1} << 62, 0, 0, 0,
     int64_t{1} << 62 | 1000, uint64_t{1} << 62, 99, 0},
};

class ProgressFromRecord : public testing::TestWithParam<ProgressCase> {};

// The remaining time divides the missing bytes by a rate that leaves out skipped ones: the first
// row has 600 bytes to go at 300 / 10 = 30 per second, hence 20 seconds. For an upload the rate
// follows the peer's target bytes: 800 left at 500 / 10 = 50 per second gives 16, although 200
// received bytes are what it reports as transferred.
TEST_P(ProgressFromRecord, ReportsBytesPercentAndEta) {
  const ProgressCase& c = GetParam();
  session_stats r = recordAt(10, c.target);
  r.peer_target_file_bytes = c.peerTarget;
  r.peer_received_bytes = c.peerReceived;
  r.file_bytes_skipped = c.skipped;
  r.bytes_to_transfer = c.total;
  // New for each row, so the record is the first sample and the smoothed rate equals the average.
  TransportEngineStats stats;
  auto progress = stats.makeProgress("id", c.download, r);
  EXPECT_EQ(progress->getBytesTransferred(), c.transferred) << c.shows;
  EXPECT_EQ(progress->getTotalBytes(), static_cast<uint64_t>(c.total)) << c.shows;
  EXPECT_EQ(progress->getPercentComplete(), c.percent) << c.shows;
  EXPECT_EQ(progress->getETA(), c.eta) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressFromRecord, testing::ValuesIn(kProgressCases));

TEST(TransportEngineStats, AverageRateOfAHugeTransferDoesNotOverflow) {
  TransportEngineStats stats;
  // Record times are in microseconds, so scaling 2^62 bytes by 1,000,000 before dividing would not
  // fit in 64 bits.
  session_stats r = recordAt(86400, int64_t{1} << 62);
  stats.makeProgress("t", kDownload, r);
  EXPECT_EQ(stats.getAverageRate(), (uint64_t{1} << 62) / 86400);
}

TEST(TransportEngineStats, FinalProgressNeedsStartAndEndAndUsesTheirSpan) {
  TransportEngineStats stats;
  session_stats r = recordAt(0, 4000000);
  r.bytes_of_files_sent = 3000000;
  r.file_bytes_skipped = 1000000;
  r.bytes_to_transfer = 8000000;

  // recordAt leaves the end time at zero, which means the session has not ended, and no
  // notification is made.
  EXPECT_EQ(stats.makeFinalProgress("t", kDownload, r), nullptr) << "no end time";
  r.end_time = kStart + 2 * kSecond;
  auto progress = stats.makeFinalProgress("t", kDownload, r);
  ASSERT_NE(progress, nullptr);
  // The final count is 4,000,000. The rule for running downloads, target bytes plus skipped, would
  // have given 5,000,000.
  EXPECT_EQ(progress->getBytesTransferred(), 4000000u);
  EXPECT_EQ(progress->getPercentComplete(), 50);
  // Nothing remains to wait for after the end, even though just half of the bytes were
  // transferred.
  EXPECT_EQ(progress->getETA(), 0u);
  EXPECT_EQ(progress->getFormattedRate(), 16000000u);
  EXPECT_EQ(stats.getSampleCount(), 0) << "a final record adds no sample";

  // A span of zero must not divide by zero. It is counted as one second: 4,000,000 bytes times 8
  // bits.
  r.end_time = r.start_time;
  EXPECT_EQ(stats.makeFinalProgress("t", kDownload, r)->getFormattedRate(), 32000000u);
  r.start_time = 0;
  EXPECT_EQ(stats.makeFinalProgress("t", kDownload, r), nullptr) << "no start time";
}

TEST(TransportEngineStats, CountersCarryLossPerDirectionAndTheTransportFigures) {
  session_stats r = recordAt(1, 0);
  // The control channel's loss is resent against all sent packets, 1 of 99 + 1, or 100 per 10,000.
  r.control_transport.packets_sent = 99;
  r.control_transport.packets_resent = 1;
  r.control_transport.bytes_accepted = 7;
  r.data_transport.packets_sent = 97;
  r.data_transport.packets_resent = 3;
  r.data_transport.packets_received = 96;
  r.data_transport.duplicates_received = 1;
  r.data_transport.left_of_window = 1;
  r.data_transport.right_of_window = 2;
  r.data_transport.bytes_sent = 5;
  r.files_transferred = 4;
  r.files_skipped = 2;
  r.files_failed = 1;

  TransportEngineStats stats;
  TransferProgressCounters download = stats.makeProgress("t", kDownload, r)->getCounters();
  EXPECT_EQ(download.control.lossPer10000, 100u);
  EXPECT_EQ(download.control.bytesRead, 7u);
  // A download is judged by what arrived: 1 duplicate, 1 left and 2 right of the window are 4
  // rejected out of 96 + 4. The upload below uses the same record but takes 3 resent out of 97 +
  // 3.
  EXPECT_EQ(download.data.lossPer10000, 400u) << "rejected packets against packets read";
  EXPECT_EQ(download.data.rejectedRight, 2u);
  EXPECT_EQ(download.data.bytesSent, 5u);
  EXPECT_EQ(download.filesTransferred, 4u);
  EXPECT_EQ(download.filesSkipped, 2u);
  EXPECT_EQ(download.filesFailed, 1u);
  // Fails to compile when the struct gains or loses a field, so that whoever changes it also comes
  // back to these checks.
  static_assert(sizeof(TransferProgressCounters) == 27 * sizeof(uint64_t));
  TransferProgressCounters upload = stats.makeProgress("t", kUpload, r)->getCounters();
  EXPECT_EQ(upload.data.lossPer10000, 300u) << "resent packets against packets sent";

  // With no packets at all the ratio would be 0 / 0; the loss has to come out as zero.
  EXPECT_EQ(stats.makeProgress("t", kUpload, recordAt(2, 0))->getCounters().control.lossPer10000,
            0u)
      << "nothing sent, no loss";
}

TEST(TransferNotification, ReadsNumbersAsTextButNeverTextAsNumbers) {
  TransferProgress progress("id", 12, 34, 56, 7, 8);
  // A number can be read as text, but the reverse throws bad_cast below instead of trying to parse
  // the text.
  EXPECT_EQ(progress.getStringValue("totalBytes"), "34");
  progress.setStringValue("note", "text");
  EXPECT_EQ(progress.getStringValue("note"), "text");
  EXPECT_THROW(progress.getIntValue("note"), std::bad_cast);
  try {
    progress.getIntValue("missing");
    // Reached just when the call above did not throw.
    FAIL() << "a missing key must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "INVALID KEY ENTRY: missing");
  }
  // A copy has to keep values added by name after construction. A notification built directly,
  // without a record, has counters of zero.
  TransferProgress copy = progress;
  EXPECT_EQ(copy.getStringValue("note"), "text");
  EXPECT_EQ(copy.getCounters().filesFailed, 0u);
}

}  // namespace
}  // namespace Brevanto::Dvt
