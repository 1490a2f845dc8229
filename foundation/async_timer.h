#pragma once
// AsyncTimer: a reusable wait on the calling thread that another thread can
// end early. Used for the HTTP client's back-off, scheduled tasks and
// reconnect waits.
//
// A cancel that comes while no wait is in progress is kept and ends the next
// wait at once, so a stop that races with the start of a wait is never lost;
// a wait that ended by a cancel uses it up, and the wait after it runs in full.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/logging/logger.h"

class AsyncTimer {
 public:
  enum result { expired = 2, cancelled = 3, error = 4 };

  AsyncTimer();
  AsyncTimer(const AsyncTimer&) = delete;
  AsyncTimer& operator=(const AsyncTimer&) = delete;

  // Waits until the time has passed (expired) or cancel() is called
  // (cancelled); error when waiting failed. One wait at a time per timer.
  int run(std::chrono::milliseconds duration);
  int run(std::chrono::seconds duration);
  // Ends the wait in progress, or the next one.
  void cancel();

 private:
  enum class state { idle, armed, cancelled };

  std::mutex mutex_;
  std::condition_variable wake_;
  state state_ = state::idle;
  std::shared_ptr<logger::logger> logger_;
};
