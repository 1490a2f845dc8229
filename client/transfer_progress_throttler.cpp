/*
 * Decides which progress reports go out: those within the first period, the first one with bytes,
 * the first one that shows the end, and otherwise periodic ones. shouldPublish() tries these cases
 * in order, and publish() records the time from which the next period is measured.
 */
#include "client/transfer_progress_throttler.h"

#include <utility>

TransferProgressThrottler::TransferProgressThrottler(Clock clock)
    : clock_(std::move(clock)), logger_(logger::getLogger("TransferProgressThrottler")) {}

void TransferProgressThrottler::setPeriod(unsigned seconds) {
  // Outside 1 to 60 the former period stays in force.
  if (seconds < 1 || seconds > 60) return;
  period_ = static_cast<uint16_t>(seconds);
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("transfer progress stats period set to: ", seconds, " seconds");
  }
}

int64_t TransferProgressThrottler::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

bool TransferProgressThrottler::publish(int64_t now) {
  lastPublished_ = now;
  publishedAny_ = true;
  return true;
}

bool TransferProgressThrottler::shouldPublish(
    const std::shared_ptr<Brevanto::Dvt::TransferProgress>& progress) {
  const int64_t now = nowSeconds();
  if (!publishedAny_) {
    firstDeadline_ = now + period_;
    return publish(now);
  }
  const uint64_t bytes = progress->getBytesTransferred();
  if (!sawEnd_ && (progress->getPercentComplete() == 100 || bytes > progress->getTotalBytes())) {
    sawEnd_ = true;
    return publish(now);
  }
  if (!sawFirstBytes_ && bytes != 0) {
    sawFirstBytes_ = true;
    return publish(now);
  }
  if (now < firstDeadline_) return publish(now);
  // The one after a periodic report is dropped so a burst never yields two in a row.
  if (skipNext_) {
    skipNext_ = false;
    return false;
  }
  // With a period of 10 and a periodic report at 20, the next ordinary one is dropped even at 30,
  // and one at 31 passes.
  if (now >= lastPublished_ + period_) {
    skipNext_ = true;
    return publish(now);
  }
  return false;
}
