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
// A task may stop its own pool, or drop the last reference to the pool's
// owner: a worker cannot join itself, so stop() there runs what is still
// queued on that thread, joins the other workers and leaves its own to end
// once its task returns; the destructor there lets that worker go, and the
// worker touches nothing of the pool afterwards.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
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
  ~task_pool() {
    stop();
    for (auto& worker : workers_) {
      if (worker.joinable() && worker.get_id() == std::this_thread::get_id()) worker.detach();
    }
  }

  // Queues the task behind the others; after stop() the task is destroyed
  // without running.
  void push(T task) {
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (!state_->accepting) {
        lock.unlock();
        return;  // `task` dies here, outside the lock
      }
      state_->tasks.push_back(std::move(task));
    }
    state_->cv.notify_one();
  }

  // Refuses new tasks and lets the workers end once they have drained the
  // queue, without waiting for them; a task may close its own pool.
  void close() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->accepting = false;
    state_->cv.notify_all();
  }

  // True once every worker has drained the queue and left (after close or
  // stop), so that stop() has nothing left to wait for.
  bool finished() const { return state_->running.load() == 0; }

  // Refuses new tasks, lets the workers drain the queue, and joins them. A
  // second call finds nothing to join. From a task of this pool: see above.
  void stop() {
    close();
    if (!onWorker()) {
      std::lock_guard<std::mutex> joining(joinMutex_);
      for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
      }
      return;
    }
    // What is queued runs here, before stop returns, as it would have run
    // on this worker after the task that stops the pool.
    std::optional<T> task;
    while (take(*state_, task, false)) {
      execute(*task);
      task.reset();
    }
    // A thread already joining the workers waits for this one too: it joins
    // the rest.
    std::unique_lock<std::mutex> joining(joinMutex_, std::try_to_lock);
    if (!joining) return;
    for (auto& worker : workers_) {
      if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    }
  }

  std::uint32_t threadCount() const { return threadCount_; }

 private:
  // What the workers use: shared with them, so a worker whose task let the
  // pool go still finds it.
  struct State {
    std::deque<T> tasks;
    bool accepting = true;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::uint32_t> running{0};
  };

  void start(std::uint32_t n) {
    workers_.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      workers_.emplace_back([state = state_] { run(state); });
      ids_.push_back(workers_.back().get_id());
      ++state_->running;  // no worker can leave before close()
    }
    threadCount_ = n;
  }

  bool onWorker() const {
    for (const std::thread::id id : ids_) {
      if (id == std::this_thread::get_id()) return true;
    }
    return false;
  }

  // The next task into `task`; false once the queue is empty and, with
  // `wait`, the pool has stopped, so every accepted task is run.
  static bool take(State& state, std::optional<T>& task, bool wait) {
    std::unique_lock<std::mutex> lock(state.mutex);
    if (wait) state.cv.wait(lock, [&] { return !state.tasks.empty() || !state.accepting; });
    if (state.tasks.empty()) return false;
    task.emplace(std::move(state.tasks.front()));
    state.tasks.pop_front();
    return true;
  }

  static void run(const std::shared_ptr<State>& state) {
    std::optional<T> task;
    while (take(*state, task, true)) {
      execute(*task);
      task.reset();
    }
    --state->running;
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

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex joinMutex_;  // two threads must not join the same worker
  std::vector<std::thread> workers_;
  // The workers' ids, fixed once started: read without the join lock.
  std::vector<std::thread::id> ids_;
  std::uint32_t threadCount_ = 0;
};

}  // namespace bv::qsk
