/*
 * Counts down the attempts of one send and sleeps between them on a timer that another thread can
 * cancel. After an attempt the sender calls should_retry or retry_after_error; both wait first and
 * then take one attempt off. The delay is derived from how many attempts are already counted, so
 * no separate back-off state is kept.
 */
#include "net/rest/retry/retry_policy.h"

#include <cmath>
#include <limits>

#include "net/rest/http_response.h"

namespace rest {

retry_policy::retry_policy() = default;

retry_policy::retry_policy(const retry_policy& other)
    : retries_(other.retries_.load()),
      max_retries_(other.max_retries_.load()),
      initial_delay_(other.initial_delay_.load()) {}

retry_policy::~retry_policy() = default;

void retry_policy::reset() { retries_ = max_retries_.load(); }

void retry_policy::set_retries(std::uint32_t count) {
  max_retries_ = count;
  retries_ = count;
}

bool retry_policy::should_retry(std::uint32_t status, const std::function<std::string()>& body) {
  // The body function is called only when the status is not final, so a 200 or 404 never has its
  // body fetched here.
  if (is_final_status(status) || is_final_response(body())) {
    retries_ = 0;
    initial_delay_ = 0;
    return false;
  }
  if (retries_ == 0) return true;
  // The wait comes before the count because next_delay works from retries_; swapped, the first
  // retry would already wait 100 ms instead of 0.
  wait();
  count_down();
  return true;
}

void retry_policy::cancel() {
  // Counters go first, so a sender woken by the timer finds 0. The maximum becomes 0 too, hence
  // reset() brings no attempt back.
  set_retries(0);
  timer_.cancel();
}

bool retry_policy::should_retry(http_response& response) {
  return should_retry(response.status_code(), [&response] { return response.body(); });
}

void retry_policy::retry_after_error() {
  if (retries_ == 0) return;
  wait();
  count_down();
}

bool retry_policy::is_final_status(std::uint32_t status) const {
  return status < 400 || status == 401 || status == 404;
}

bool retry_policy::is_final_response(const std::string&) const { return false; }

std::uint32_t retry_policy::count_down() {
  std::uint32_t left = retries_;
  // A cancel may zero the counter between the load and the store: keep its 0.
  while (left != 0 && !retries_.compare_exchange_weak(left, left - 1)) {
  }
  return retries_;
}

std::uint32_t retry_policy::next_delay() const {
  // With a maximum of 3, retries_ of 3, 2 and 1 give n = 0, 1 and 2, so delays of 0, 100 × 2^0 =
  // 100 and 100 × 2^1 = 200 ms.
  const std::int64_t n = static_cast<std::int64_t>(max_retries_) - static_cast<std::int64_t>(retries_);
  if (n < 1) return 0;
  const double delay = static_cast<double>(initial_delay_) * std::pow(static_cast<double>(multiplier_), n - 1);
  // Capped before the cast, since converting a double beyond the range of the integer type is
  // undefined.
  if (delay >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(delay);
}

void retry_policy::wait() {
  if (std::uint32_t delay = next_delay()) sleep(delay);
}

void retry_policy::sleep(std::uint32_t milliseconds) { timer_.run(std::chrono::milliseconds(milliseconds)); }

no_retry_policy::no_retry_policy() {
  // Equal counters make n = 0 in next_delay, so the single attempt is followed by no wait.
  max_retries_ = 1;
  retries_ = 1;
}

void no_retry_policy::set_retries(std::uint32_t count) {
  if (count == 0) retry_policy::set_retries(0);
}

}  // namespace rest
