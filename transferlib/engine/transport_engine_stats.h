#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/session/session.h"
#include "transferlib/transfer_progress.h"

namespace Brevanto::Dvt {

// Turns the engine's statistics records of one attempt into progress
// notifications. Keeps the last 30 samples so the current rate is smoothed
// over recent windows instead of jumping with every record. Used on one
// thread only.
class TransportEngineStats {
 public:
  static constexpr int kSampleSlots = 30;

  TransportEngineStats();
  virtual ~TransportEngineStats();

  void reset();
  // download: 0 for an upload, 1 for a download.
  void addSample(const session_stats& record, int download);
  void updateSmoothedRate();
  std::shared_ptr<TransferProgress> makeProgress(const std::string& transferId, int download,
                                                 const session_stats& record);
  // Empty when the record has no start or end time; adds no sample.
  std::shared_ptr<TransferProgress> makeFinalProgress(const std::string& transferId, int download,
                                                      const session_stats& record);

  uint64_t getAverageRate() const { return averageRate_; }
  uint64_t getSmoothedRate() const { return smoothedRate_; }
  int getSampleCount() const { return count_; }

 private:
  struct Slot {
    int64_t sampleTime = 0;
    session_stats record{};
  };

  static int previous(int slot) { return (slot + kSampleSlots - 1) % kSampleSlots; }
  int windowEnd(int start) const;
  uint64_t windowRate(int later, int earlier) const;

  std::array<Slot, kSampleSlots> slots_{};
  int newest_ = -1;
  int oldest_ = -1;
  int count_ = 0;
  int64_t startTime_ = 0;
  int64_t endTime_ = 0;
  int64_t elapsed_ = 0;
  bool startTimeKnown_ = false;
  uint64_t averageRate_ = 0;
  uint64_t smoothedRate_ = 0;
};

}  // namespace Brevanto::Dvt
