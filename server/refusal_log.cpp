/*
 * Limits the log lines that refused peers and peers not yet logged on can cause. The two kinds
 * draw on separate allowances; what goes past one is only counted, until roll_over() writes a
 * summary for each kind and starts a new period. Both paths roll over before they take from an
 * allowance, so a finished period is summed up before a new line is charged to the next. One mutex
 * guards the counts.
 */
#include "server/refusal_log.h"

#include <algorithm>

#include "foundation/logging/logger.h"

namespace brevanto::server {

RefusalLog::RefusalLog(std::chrono::milliseconds period)
    : period_(period), started_(Clock::now()) {}

RefusalLog::~RefusalLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The largest time point ends the period whatever its age, so counts still held are written.
  roll_over(Clock::time_point::max());
}

bool RefusalLog::Allowance::take(int burst, std::string_view address_key) {
  if (written < burst) {
    ++written;
    return true;
  }
  // With kMaxAddresses held, a new address only sets the flag, and the summary says "at least 1024
  // addresses".
  if (addresses.size() < kMaxAddresses)
    addresses.emplace(address_key);
  else if (!addresses.count(std::string(address_key)))
    more_addresses = true;
  return false;
}

std::string RefusalLog::Allowance::from() const {
  return std::string(" from ") + (more_addresses ? "at least " : "") +
         std::to_string(addresses.size()) +
         (addresses.size() == 1 && !more_addresses ? " address" : " addresses");
}

void RefusalLog::Allowance::clear() {
  written = 0;
  addresses.clear();
  more_addresses = false;
}

void RefusalLog::refused(std::string_view logger_name, std::string_view address_key,
                         std::string_view reason, const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  roll_over(Clock::now());
  if (!refusals_.take(kBurst, address_key)) {
    ++suppressed_[std::string(reason)];
    return;
  }
  // Unlocked first, so writing this line does not hold up other threads.
  lock.unlock();
  logger::getLogger(std::string(logger_name))->warn(line);
}

void RefusalLog::noted(std::string_view logger_name, std::string_view address_key,
                       const std::string& line) {
  // Asked before mutex_ is taken; a known address's line uses up none of the allowance.
  if (!known_ || !known_(std::string(address_key))) {
    std::lock_guard<std::mutex> lock(mutex_);
    roll_over(Clock::now());
    if (!notes_.take(kNoteBurst, address_key)) {
      ++notes_left_out_;
      return;
    }
  }
  logger::getLogger(std::string(logger_name))->info(line);
}

void RefusalLog::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  roll_over(Clock::now());
}

void RefusalLog::roll_over(Clock::time_point now) {
  if (now - started_ < period_) return;
  // The time really passed: with a 10 s period and the next call after 37 s, the summary says 37
  // s.
  auto seconds = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::min(now, Clock::now()) - started_)
          .count());
  if (!suppressed_.empty()) {
    long total = 0;
    std::string counts;
    for (const auto& [reason, count] : suppressed_) {
      total += count;
      counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " x " + reason;
    }
    logger::getLogger("RefusalLog")
        ->warn("refused ", total, " more peers in the last ", seconds, " s", refusals_.from(),
               " (not logged one by one): ", counts);
  }
  if (notes_left_out_ > 0) {
    logger::getLogger("RefusalLog")
        ->info("left out ", notes_left_out_,
               " more lines about connections before their logon in the last ", seconds, " s",
               notes_.from());
  }
  started_ = now == Clock::time_point::max() ? started_ : now;
  refusals_.clear();
  suppressed_.clear();
  notes_.clear();
  notes_left_out_ = 0;
}

}  // namespace brevanto::server
