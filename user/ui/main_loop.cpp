/*
 * Sleeps the main thread until work is posted or the end is asked for, then drains the queue with
 * the loop's mutex released.
 */
#include "user/ui/main_loop.h"

namespace ui {

void HeadlessMainLoop::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      woken_.wait(lock, [this] { return pending_ || terminating_; });
      if (terminating_) return;
      // Cleared before the drain, so a wake that comes during it leads to another pass.
      pending_ = false;
    }
    runPending([this] { return terminating(); });
  }
}

bool HeadlessMainLoop::terminating() {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminating_;
}

void HeadlessMainLoop::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  terminating_ = true;
  woken_.notify_all();
}

void HeadlessMainLoop::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = true;
  woken_.notify_all();
}

}  // namespace ui
