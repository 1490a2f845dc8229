/*
 * Blocks the calling thread on a condition variable until a steady-clock deadline passes or
 * another thread sets the cancelled state; both sides touch state_ only under mutex_.
 */
#include "foundation/qsk/async_timer.h"

#include <exception>

AsyncTimer::AsyncTimer() : logger_(logger::getLogger("AsyncTimer")) {}

int AsyncTimer::run(std::chrono::seconds duration) {
  return run(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

int AsyncTimer::run(std::chrono::milliseconds duration) {
  try {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != state::cancelled) {
      state_ = state::armed;
      wake_.wait_until(lock, deadline, [this] { return state_ == state::cancelled; });
    }
    // Read under the same lock after either ending, so a cancel that lands right at the deadline
    // still counts as one.
    if (state_ == state::cancelled) {
      state_ = state::idle;
      return cancelled;
    }
    // The state stays armed here, which the next run treats like idle.
    return expired;
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("AsyncTimer: exception in AsyncTimer::run", e.what());
    return error;
  }
}

void AsyncTimer::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == state::cancelled) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("AsyncTimer: timer already cancelled");
    return;
  }
  state_ = state::cancelled;
  wake_.notify_all();
}
