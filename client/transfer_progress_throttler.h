#pragma once
// Decides which progress notifications of one transfer become progress events
// for the user sessions: the first, the first showing data, the one showing
// the end, all during the first period, then at most one per period. Time is
// counted in whole seconds of a steady clock, so a change of the wall clock
// neither floods nor silences the sessions. Called on the transfer's one
// notification thread; takes no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/i_progress_throttler.h"
#include "foundation/logging/logger.h"
#include "transferlib/transfer_progress.h"

class TransferProgressThrottler : public IProgressThrottler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Tests pass a clock of their own.
  explicit TransferProgressThrottler(Clock clock = std::chrono::steady_clock::now);
  ~TransferProgressThrottler() override = default;

  // 1 to 60 seconds; anything else leaves the period as it was.
  void setPeriod(unsigned seconds) override;
  uint16_t getPeriod() const { return period_; }

  bool shouldPublish(const std::shared_ptr<Brevanto::Dvt::TransferProgress>& progress) override;

 private:
  int64_t nowSeconds() const;
  bool publish(int64_t now);

  Clock clock_;
  uint16_t period_ = 3;
  int64_t firstDeadline_ = 0;
  int64_t lastPublished_ = 0;
  bool publishedAny_ = false;  // the steady clock may well read 0 s
  bool sawFirstBytes_ = false;
  bool skipNext_ = false;
  bool sawEnd_ = false;
  std::shared_ptr<logger::logger> logger_;
};
