#include "framework/process/async_task_pool.h"

#include <stdexcept>
#include <thread>

void AsyncTaskPool::start(unsigned n) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pool_) throw std::logic_error("AsyncTaskPool is already running");
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  pool_ = std::make_shared<bv::qsk::task_pool<std::packaged_task<void()>>>(n);
}

void AsyncTaskPool::stop() {
  std::shared_ptr<bv::qsk::task_pool<std::packaged_task<void()>>> draining;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    draining = std::move(pool_);
  }
  // Drained outside the lock: a queued task that submits again is refused
  // instead of waiting for a stop that waits for it.
  if (draining) draining->stop();
}

bool AsyncTaskPool::isRunning() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pool_ != nullptr;
}

void AsyncTaskPool::throwNotRunning() { throw std::logic_error("AsyncTaskPool is not running"); }
