#pragma once
// bv::qsk::task_pool<T>: a first-in, first-out queue of tasks served by a
// fixed number of worker threads, started by the constructor and joined by
// stop(). Stopping refuses new tasks but still runs every task already queued,
// so owners can shut down without losing work they accepted.
//
// What running a task means depends on T: a callable (std::function<void()>,
// std::packaged_task<void()>) is invoked; a pointer-like task (rest::http_task,
// a shared pointer to a request) has its run() called. An exception that
// escapes a task is caught and logged so the worker goes on with the next one;
// a packaged task keeps its exception in its future as usual.
//
// stop() and the destructor join the workers: never call them from a task
// running on the same pool.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bv::qsk {

namespace detail {
// Logs a task failure under the "task_pool" logger; `error` may be null for a
// failure that is not a std::exception.
void reportTaskFailure(const std::exception* error) noexcept;
}  // namespace detail

template <typename T>
class task_pool {
 public:
  // Starts `threadCount` workers; with 0 the pool queues tasks and never runs
  // them. A thread that cannot be created ends the construction with the
  // platform's error, after the workers already started are joined.
  explicit task_pool(std::uint32_t threadCount) {
    try {
      start(threadCount);
    } catch (...) {
      stop();
      throw;
    }
  }

  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  // Stops, then destroys any task still queued (only a pool without workers
  // has one) without running it.
  ~task_pool() { stop(); }

  // Queues the task behind the others; after stop() the task is destroyed
  // without running.
  void push(T task) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!accepting_) {
        lock.unlock();
        return;  // `task` dies here, outside the lock
      }
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Refuses new tasks and lets the workers end once they have drained the
  // queue, without waiting for them; a task may close its own pool.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    cv_.notify_all();
  }

  // True once every worker has drained the queue and left (after close or
  // stop), so that stop() has nothing left to wait for.
  bool finished() const { return running_.load() == 0; }

  // Refuses new tasks, lets the workers drain the queue, and joins them. A
  // second call finds nothing to join.
  void stop() {
    close();
    std::lock_guard<std::mutex> joining(joinMutex_);
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

  std::uint32_t threadCount() const { return threadCount_; }

 private:
  void start(std::uint32_t n) {
    workers_.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      workers_.emplace_back([this] { run(); });
      ++running_;  // no worker can leave before close()
    }
    threadCount_ = n;
  }

  // Waits for a task while the pool accepts work; false once the pool has
  // stopped and the queue is empty, so every accepted task is run.
  bool nextTask(std::optional<T>& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !tasks_.empty() || !accepting_; });
    if (tasks_.empty()) return false;
    task.emplace(std::move(tasks_.front()));
    tasks_.pop_front();
    return true;
  }

  void run() {
    std::optional<T> task;
    while (nextTask(task)) {
      execute(*task);
      task.reset();
    }
    --running_;
  }

  static void execute(T& task) noexcept {
    try {
      if constexpr (std::is_invocable_v<T&>) {
        std::invoke(task);
      } else {
        task->run();
      }
    } catch (const std::exception& e) {
      detail::reportTaskFailure(&e);
    } catch (...) {
      detail::reportTaskFailure(nullptr);
    }
  }

  std::deque<T> tasks_;
  bool accepting_ = true;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::mutex joinMutex_;  // two threads must not join the same worker
  std::vector<std::thread> workers_;
  std::atomic<std::uint32_t> running_{0};
  std::uint32_t threadCount_ = 0;
};

}  // namespace bv::qsk
