#pragma once
// A task pool that can be started, stopped and started again. The event
// topics of a process share one of these (SharedAsyncTaskPoolContainer), so
// every delivery of every topic runs on one worker, in queue order.

#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/qsk/qsk_task_pool.h"

class AsyncTaskPool {
 public:
  AsyncTaskPool() = default;
  ~AsyncTaskPool() { stop(); }
  AsyncTaskPool(const AsyncTaskPool&) = delete;
  AsyncTaskPool& operator=(const AsyncTaskPool&) = delete;

  // n workers; 0 means one per hardware thread. Throws std::logic_error
  // "AsyncTaskPool is already running" when running.
  void start(unsigned n);
  // Runs every queued task, then joins the workers; nothing when not running.
  // From the moment stop begins, submit refuses. From a task of this pool it
  // runs the queue on that task's thread and does not wait for it.
  void stop();
  bool isRunning();

  // Queues one call; throws std::logic_error "AsyncTaskPool is not running"
  // when the pool is stopped. The future holds the call's exception, if any.
  template <typename F>
  std::future<void> submit(F&& call) {
    std::packaged_task<void()> task(std::forward<F>(call));
    std::future<void> done = task.get_future();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!pool_) throwNotRunning();
    pool_->push(std::move(task));
    return done;
  }

 private:
  [[noreturn]] static void throwNotRunning();

  std::recursive_mutex mutex_;
  std::shared_ptr<bv::qsk::task_pool<std::packaged_task<void()>>> pool_;
};

namespace Utilities {

// One process-wide pool per tag type, created on first use, not running.
template <typename Tag>
class SharedAsyncTaskPoolContainer {
 public:
  static AsyncTaskPool& getInstance() {
    static AsyncTaskPool pool;
    return pool;
  }
};

}  // namespace Utilities
