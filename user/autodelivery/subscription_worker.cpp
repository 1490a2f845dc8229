/*
 * Runs posted tasks one after another on a single thread. post and stop change the shared state
 * under its mutex and wake the loop in run, which takes one task at a time and calls it with the
 * mutex free. After stop the loop empties the queue before it ends.
 */
#include "user/autodelivery/subscription_worker.h"

#include <exception>

#include "foundation/logging/logger.h"

// The thread gets its own share of the state and no `this`. state_ is declared before thread_, so
// it exists when the thread starts.
SubscriptionWorker::SubscriptionWorker() : thread_([state = state_] { run(state); }) {}

SubscriptionWorker::~SubscriptionWorker() {
  stop();
  // A thread cannot join itself. Detached, it finishes the queue on its share of the state.
  if (onWorker()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void SubscriptionWorker::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->stopping) {
      state_->tasks.push_back(std::move(task));
      state_->wake.notify_one();
      return;
    }
  }
  // Called after the lock is released, so that the task may itself call post or stop.
  task();
}

void SubscriptionWorker::stop() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_one();
}

void SubscriptionWorker::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      // The wait ended with nothing queued, so stopping is set. With tasks still queued, a stop
      // does not end the loop yet.
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      // A task's fault ends that task, not the subscription's calls.
      auto log = logger::getLogger("SubscriptionWorker");
      if (log->isEnabled(logger::ERROR)) log->error("auto-delivery task failed: ", e.what());
    }
    task = nullptr;  // what the task held goes before the next wait
  }
}
