#pragma once
// rest::retry_policy: how often one send of a request is attempted and how
// long it waits between attempts: three attempts by default, back-off
// 0, 100, 200 ms (each wait initial_delay × 2^(n−1) after the n-th counted
// attempt). A final answer (below 400, or 401 and 404) ends the attempts.
// Counters are atomic: the thread that cancels a request zeroes them while
// the sending thread reads them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/qsk/async_timer.h"

namespace rest {

class http_response;

class retry_policy {
 public:
  retry_policy();
  // Copies the counters and the first delay; the copy gets a timer of its own.
  retry_policy(const retry_policy& other);
  retry_policy& operator=(const retry_policy&) = delete;
  virtual ~retry_policy();

  // Attempts left back to the maximum.
  void reset();
  std::uint32_t retries_left() const { return retries_; }
  // Attempts left and maximum; 0 stops the attempts for good (cancel).
  virtual void set_retries(std::uint32_t count);
  void set_initial_delay(std::uint32_t milliseconds) { initial_delay_ = milliseconds; }
  // From any thread: no attempt follows, and a back-off in progress ends now.
  void cancel();

  // After an attempt that brought a response: true when another may follow
  // (the back-off has then been waited). A final answer ends the attempts and
  // the back-off for good.
  bool should_retry(http_response& response);
  bool should_retry(std::uint32_t status, const std::function<std::string()>& body);
  // After an attempt that failed without a usable response.
  void retry_after_error();

  virtual bool is_final_status(std::uint32_t status) const;
  // A hook on the body text of a response that is not final by its status.
  virtual bool is_final_response(const std::string& body) const;
  virtual std::uint32_t count_down();
  // Milliseconds of the coming back-off.
  virtual std::uint32_t next_delay() const;
  virtual void wait();
  virtual void sleep(std::uint32_t milliseconds);

 protected:
  std::atomic<std::uint32_t> retries_{3};
  std::atomic<std::uint32_t> max_retries_{3};
  std::atomic<std::uint32_t> initial_delay_{100};
  std::uint32_t multiplier_ = 2;

 private:
  AsyncTimer timer_;
};

// One attempt, no back-off. A cancel still zeroes it; nothing raises it.
class no_retry_policy : public retry_policy {
 public:
  no_retry_policy();
  void set_retries(std::uint32_t count) override;
};

}  // namespace rest
