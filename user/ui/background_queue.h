#pragma once
// Where the interface runs what must not hold the main thread: chooser and
// drop-zone completions and with them the page's answers. A few workers, so
// two completions may run at once; destruction runs what is queued, then
// joins them. Owned by the window manager, which outlives every user.

#include <functional>

#include "foundation/qsk/qsk_task_pool.h"

namespace ui {

// Runs a piece of work somewhere else, soon.
using Executor = std::function<void(std::function<void()>)>;

class BackgroundQueue {
 public:
  explicit BackgroundQueue(unsigned workers = 4) : pool_(workers) {}
  ~BackgroundQueue() { pool_.stop(); }
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  void post(std::function<void()> work) { pool_.push(std::move(work)); }
  Executor executor() {
    return [this](std::function<void()> work) { post(std::move(work)); };
  }

 private:
  bv::qsk::task_pool<std::function<void()>> pool_;
};

}  // namespace ui
