#include "server/refusal_log.h"

#include <algorithm>

#include "foundation/logging/logger.h"

namespace brevanto::server {

RefusalLog::RefusalLog(std::chrono::milliseconds period)
    : period_(period), started_(Clock::now()) {}

RefusalLog::~RefusalLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  roll_over(Clock::time_point::max());
}

void RefusalLog::refused(std::string_view logger_name, std::string_view address_key,
                         std::string_view reason, const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  roll_over(Clock::now());
  if (written_ >= kBurst) {
    ++suppressed_[std::string(reason)];
    if (addresses_.size() < kMaxAddresses)
      addresses_.emplace(address_key);
    else if (!addresses_.count(std::string(address_key)))
      more_addresses_ = true;
    return;
  }
  ++written_;
  lock.unlock();
  logger::getLogger(std::string(logger_name))->warn(line);
}

void RefusalLog::noted(std::string_view logger_name, std::string_view address_key,
                       const std::string& line) {
  if (known_ && known_(std::string(address_key))) {
    logger::getLogger(std::string(logger_name))->info(line);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  roll_over(Clock::now());
  if (notes_written_ >= kNoteBurst) {
    ++notes_left_out_;
    if (note_addresses_.size() < kMaxAddresses)
      note_addresses_.emplace(address_key);
    else if (!note_addresses_.count(std::string(address_key)))
      more_note_addresses_ = true;
    return;
  }
  ++notes_written_;
  lock.unlock();
  logger::getLogger(std::string(logger_name))->info(line);
}

void RefusalLog::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  roll_over(Clock::now());
}

void RefusalLog::roll_over(Clock::time_point now) {
  if (now - started_ < period_) return;
  if (!suppressed_.empty()) {
    long total = 0;
    std::string counts;
    for (const auto& [reason, count] : suppressed_) {
      total += count;
      counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " x " + reason;
    }
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::min(now, Clock::now()) - started_);
    logger::getLogger("RefusalLog")
        ->warn("refused ", total, " more peers in the last ", seconds.count(), " s from ",
               more_addresses_ ? "at least " : "", addresses_.size(),
               addresses_.size() == 1 && !more_addresses_ ? " address" : " addresses",
               " (not logged one by one): ", counts);
  }
  if (notes_left_out_ > 0) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::min(now, Clock::now()) - started_);
    logger::getLogger("RefusalLog")
        ->info("left out ", notes_left_out_,
               " more lines about connections before their logon in the last ", seconds.count(),
               " s from ", more_note_addresses_ ? "at least " : "", note_addresses_.size(),
               note_addresses_.size() == 1 && !more_note_addresses_ ? " address" : " addresses");
  }
  notes_written_ = 0;
  notes_left_out_ = 0;
  note_addresses_.clear();
  more_note_addresses_ = false;
  started_ = now == Clock::time_point::max() ? started_ : now;
  written_ = 0;
  suppressed_.clear();
  addresses_.clear();
  more_addresses_ = false;
}

}  // namespace brevanto::server
