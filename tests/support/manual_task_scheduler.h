#pragma once
// A task scheduler on a clock the test moves. Tasks run on the test's own
// thread, in the order their time comes, while advance() passes it; nothing
// runs between calls. Register it where code looks the scheduler up:
//
//   auto clock = std::make_shared<ManualTaskScheduler>();
//   ioc::Container::add<TaskScheduler>(clock);
//   ... code schedules a task in 2 seconds ...
//   clock->advance(std::chrono::seconds(2));   // runs it
//
// Header only: tests that use it link framework.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/process/task_scheduler.h"

namespace brevanto::test {

class ManualTaskScheduler : public TaskScheduler {
 public:
  using Clock = std::chrono::milliseconds;

  std::string scheduleTask(std::uint32_t delaySeconds, std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_.push_back(delaySeconds);
    const std::string id = "task-" + std::to_string(++counter_);
    // As the real scheduler: a delay of 0 waits one second.
    const Clock due = now_ + std::chrono::seconds(delaySeconds == 0 ? 1 : delaySeconds);
    tasks_.emplace(std::make_pair(due, counter_), Task{id, std::move(callback)});
    return id;
  }

  void stopTask(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->second.id == id) {
        tasks_.erase(it);
        return;
      }
    }
  }

  // Moves the clock on by `step`, running every task due by then (also those
  // scheduled by the tasks it runs).
  void advance(Clock step) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock target = now_ + step;
    while (!tasks_.empty() && tasks_.begin()->first.first <= target) {
      auto next = tasks_.begin();
      now_ = std::max(now_, next->first.first);
      std::function<void()> callback = std::move(next->second.callback);
      tasks_.erase(next);
      lock.unlock();
      callback();
      lock.lock();
    }
    now_ = target;
  }

  Clock now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  // Every delay asked for, in order.
  std::vector<std::uint32_t> delays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_;
  }

 private:
  struct Task {
    std::string id;
    std::function<void()> callback;
  };

  mutable std::mutex mutex_;
  Clock now_{0};
  std::uint64_t counter_ = 0;
  std::map<std::pair<Clock, std::uint64_t>, Task> tasks_;  // by due time, then order
  std::vector<std::uint32_t> delays_;
};

}  // namespace brevanto::test
