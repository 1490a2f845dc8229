/*
 * Turns engine statistics records into progress figures: bytes done, percent, remaining time,
 * rates and packet loss. Each progress call first stores its record in a ring of samples and
 * updates the average rate since the start, then derives a smoothed rate from up to three windows
 * of that ring. The average drives the time estimate, while the smoothed rate is the one reported.
 * Final progress is computed from its record alone and leaves the ring untouched. Arithmetic on
 * byte counts saturates instead of wrapping.
 */
#include "transferlib/engine/transport_engine_stats.h"

#include <limits>

#include "engine/runtime/clock.h"

namespace Brevanto::Dvt {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMicrosPerSecond = 1000000;

// a × b ÷ c without overflow: large transfers times 1,000,000 exceed 64 bits.
uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
  // A zero divisor gives 0, so callers need no check of their own. A quotient beyond 64 bits is
  // clamped to the maximum.
  if (c == 0) return 0;
  unsigned __int128 result = static_cast<unsigned __int128>(a) * b / c;
  return result > kMax ? kMax : static_cast<uint64_t>(result);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Converts bytes per second to bits per second; comparing with kMax / 8 first detects the overflow
// before it can happen.
uint64_t saturatingTimes8(uint64_t rate) { return rate > kMax / 8 ? kMax : rate * 8; }

// Engine counters are signed; a negative one counts as nothing.
uint64_t count(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

uint64_t toUnsigned(double value) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0.
  if (!(value > 0)) return 0;
  // This literal rounds to 2^64 as a double, the first value that no longer fits, and casting it
  // would be undefined behaviour.
  if (value >= 18446744073709551615.0) return kMax;
  return static_cast<uint64_t>(value);
}

uint8_t percentOf(uint64_t transferred, uint64_t total) {
  if (transferred == 0 || total == 0) return 0;
  // Caps the result at 100 when more was counted than announced. Below that the division rounds
  // down, so 999 of 1000 gives 99 and 100 appears only when everything is done.
  if (transferred >= total) return 100;
  return static_cast<uint8_t>(mulDiv(transferred, 100, total));
}

uint64_t lossPer10000(uint64_t lost, uint64_t delivered) {
  // Two 64-bit counts can overflow when added, so the sum is taken in 128 bits. With 5 lost and
  // 995 delivered the result is 50, which is 0.5 percent.
  unsigned __int128 divisor = static_cast<unsigned __int128>(lost) + delivered;
  if (divisor == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(lost) * 10000 / divisor);
}

TransferPlaneCounters planeOf(const transport_stats& t, uint64_t lossPer10000) {
  // The values are matched by position, so their order must follow that of TransferPlaneCounters.
  return {lossPer10000,       t.packets_sent,        t.packets_resent, t.packets_acked,
          t.packets_received, t.duplicates_received, t.left_of_window, t.right_of_window,
          t.bytes_sent,       t.bytes_resent,        t.bytes_acked,    t.bytes_accepted};
}

// A download measures loss by the packets it had to reject, an upload by
// the packets it had to send again.
TransferProgressCounters countersOf(const session_stats& r, int download) {
  const transport_stats& c = r.control_transport;
  const transport_stats& d = r.data_transport;
  uint64_t dataLoss;
  if (download) {
    uint64_t rejected =
        saturatingAdd(saturatingAdd(d.duplicates_received, d.left_of_window), d.right_of_window);
    dataLoss = lossPer10000(rejected, d.packets_received);
  } else {
    dataLoss = lossPer10000(d.packets_resent, d.packets_sent);
  }
  TransferProgressCounters out;
  // The control channel's loss is measured by resent packets in both directions; only the data
  // channel depends on the direction.
  out.control = planeOf(c, lossPer10000(c.packets_resent, c.packets_sent));
  out.data = planeOf(d, dataLoss);
  out.filesTransferred = static_cast<uint64_t>(static_cast<int64_t>(r.files_transferred));
  out.filesSkipped = static_cast<uint64_t>(static_cast<int64_t>(r.files_skipped));
  out.filesFailed = static_cast<uint64_t>(static_cast<int64_t>(r.files_failed));
  return out;
}

}  // namespace

TransportEngineStats::TransportEngineStats() = default;

TransportEngineStats::~TransportEngineStats() = default;

// Assigning a fresh object clears samples, times and rates together, so a field added later is
// reset as well.
void TransportEngineStats::reset() { *this = TransportEngineStats(); }

void TransportEngineStats::addSample(const session_stats& record, int download) {
  // The first positive start time is kept. If the clock had to stand in for it below, the flag
  // stays false and a later record can still supply the real one.
  if (!startTimeKnown_ && record.start_time > 0) {
    startTime_ = record.start_time;
    startTimeKnown_ = true;
  }
  if (startTime_ == 0) time_now_us(&startTime_);

  if (newest_ < 0) {
    newest_ = 0;
    count_ = 1;
  } else {
    // oldest_ stays -1 while there is a single sample. From the second on both ends are set, and
    // once all 30 slots are used the oldest moves on as its slot is overwritten: with newest_ 29
    // and oldest_ 0, the next sample goes to slot 0 and oldest_ becomes 1.
    if (oldest_ < 0) {
      oldest_ = newest_;
      ++count_;
    } else if (count_ == kSampleSlots) {
      oldest_ = (oldest_ + 1) % kSampleSlots;
    } else {
      ++count_;
    }
    newest_ = (newest_ + 1) % kSampleSlots;
  }
  slots_[newest_].sampleTime = record.snapshot_time;
  slots_[newest_].record = record;

  if (endTime_ == 0 && record.end_time > 0) endTime_ = record.end_time;
  // Once an end time is known the span is fixed, so later records no longer stretch it. A snapshot
  // older than the start cannot give a span, and the clock is used instead.
  if (endTime_ != 0) {
    elapsed_ = endTime_ - startTime_;
  } else if (record.snapshot_time < startTime_) {
    int64_t now = 0;
    time_now_us(&now);
    elapsed_ = now - startTime_;
  } else {
    elapsed_ = record.snapshot_time - startTime_;
  }

  uint64_t bytes = count(download ? record.target_file_bytes : record.peer_target_file_bytes);
  // Without a positive span the divisor is one second, so the rate equals the byte count. Normally
  // 5,000,000 bytes in 2,000,000 microseconds give 2,500,000 bytes per second.
  uint64_t divisor =
      bytes != 0 && elapsed_ > 0 ? static_cast<uint64_t>(elapsed_) : kMicrosPerSecond;
  averageRate_ = mulDiv(bytes, kMicrosPerSecond, divisor);
}

uint64_t TransportEngineStats::windowRate(int later, int earlier) const {
  const Slot& a = slots_[later];
  const Slot& b = slots_[earlier];
  // Guards the unsigned subtraction below: samples with equal or reversed times have no usable
  // span and yield 0.
  if (a.sampleTime <= b.sampleTime) return 0;
  uint64_t aBytes = count(a.record.target_file_bytes);
  uint64_t bBytes = count(b.record.target_file_bytes);
  uint64_t grown = aBytes > bBytes ? aBytes - bBytes : 0;
  return mulDiv(grown, kMicrosPerSecond, static_cast<uint64_t>(a.sampleTime - b.sampleTime));
}

// Nine samples back, then further back across a stall: a window that ends
// in a stretch of unchanged bytes shows the stall over a longer span.
int TransportEngineStats::windowEnd(int start) const {
  int reached = start;
  for (int step = 0; step < 9 && reached != oldest_; ++step) reached = previous(reached);
  const int64_t startBytes = slots_[start].record.target_file_bytes;
  while (reached != oldest_ && slots_[reached].record.target_file_bytes == startBytes)
    reached = previous(reached);
  return reached;
}

void TransportEngineStats::updateSmoothedRate() {
  if (newest_ < 0 || count_ == 0) return;
  // A single sample has no earlier one to compare with, so the average stands in.
  if (oldest_ < 0 || count_ == 1 || newest_ == oldest_) {
    smoothedRate_ = averageRate_;
    return;
  }
  // A window that ends on the oldest sample or right next to it leaves fewer than two samples, too
  // few for another window.
  auto reachesOldest = [this](int end) { return end == oldest_ || previous(end) == oldest_; };
  const int end1 = windowEnd(newest_);
  const double r1 = static_cast<double>(windowRate(newest_, end1));
  if (reachesOldest(end1)) {
    smoothedRate_ = toUnsigned(r1);
    return;
  }
  const int start2 = previous(end1);
  const int end2 = windowEnd(start2);
  const double r2 = static_cast<double>(windowRate(start2, end2));
  if (reachesOldest(end2)) {
    // Newer windows weigh more, and the weights add up to 1. With r1 = 1000 and r2 = 2000 the
    // result is 700 + 600 = 1300. Without stalls, up to 11 samples use one window, 12 to 21 use
    // two, and more use three.
    smoothedRate_ = toUnsigned(0.7 * r1 + 0.3 * r2);
    return;
  }
  const int start3 = previous(end2);
  const int end3 = windowEnd(start3);
  const double r3 = static_cast<double>(windowRate(start3, end3));
  // Three windows of nine steps and the two steps between them cover 29, the whole distance in a
  // ring of 30, so the third window gets to the oldest sample.
  if (reachesOldest(end3)) smoothedRate_ = toUnsigned(0.5 * r1 + 0.3 * r2 + 0.2 * r3);
}

std::shared_ptr<TransferProgress> TransportEngineStats::makeProgress(const std::string& transferId,
                                                                     int download,
                                                                     const session_stats& record) {
  // Has to come first: the average used for the estimate and the samples used for smoothing must
  // already include this record.
  addSample(record, download);
  uint64_t transferred;
  if (download) {
    transferred = count(record.target_file_bytes);
  } else {
    // For an upload the peer's count of received bytes is preferred; while it is zero, the bytes
    // the peer has written to its target files are used.
    transferred = record.peer_received_bytes != 0 ? count(record.peer_received_bytes)
                                                  : count(record.peer_target_file_bytes);
  }
  // Skipped bytes count as done, because the total is compared with them included: 300 moved and
  // 200 skipped of 1000 give 50 percent.
  transferred = saturatingAdd(transferred, count(record.file_bytes_skipped));
  const uint64_t total = count(record.bytes_to_transfer);
  const uint8_t percent = percentOf(transferred, total);
  updateSmoothedRate();
  const uint64_t remaining = total > transferred ? total - transferred : 0;
  // Whole seconds, rounded down. A zero average gives 0, so 0 can also mean that no estimate is
  // possible yet.
  const uint64_t eta = averageRate_ != 0 ? remaining / averageRate_ : 0;
  return std::make_shared<TransferProgress>(transferId, transferred, total, percent, eta,
                                            saturatingTimes8(smoothedRate_),
                                            countersOf(record, download));
}

std::shared_ptr<TransferProgress> TransportEngineStats::makeFinalProgress(
    const std::string& transferId, int download, const session_stats& record) {
  // Without both times the record does not describe a finished session, and callers must be ready
  // for the null result.
  if (record.start_time == 0 || record.end_time == 0) return nullptr;
  const uint64_t transferred =
      saturatingAdd(count(record.file_bytes_skipped), count(record.bytes_of_files_sent));
  const uint64_t total = count(record.bytes_to_transfer);
  const uint64_t targetBytes = count(record.target_file_bytes);
  // A clock that went back gives no span to divide by: report the bytes, as
  // for an instant transfer.
  const uint64_t rate = record.end_time <= record.start_time
                            ? targetBytes
                            : mulDiv(targetBytes, kMicrosPerSecond,
                                     static_cast<uint64_t>(record.end_time - record.start_time));
  // The remaining time is 0, but the percentage is still computed, so a session that ended early
  // reports less than 100.
  return std::make_shared<TransferProgress>(transferId, transferred, total,
                                            percentOf(transferred, total), 0,
                                            saturatingTimes8(rate), countersOf(record, download));
}

}  // namespace Brevanto::Dvt
