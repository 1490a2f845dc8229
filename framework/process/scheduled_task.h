#pragma once
// ScheduledTask: one callback of the task scheduler, run once after a delay.
// A thread of its own waits out the delay on a cancellable timer, then starts
// the callback on a thread of its own and tells the scheduler (onFinished)
// that the task has fired. stop (and the destructor) ends the wait at once
// and joins the waiting thread; a callback already started runs on.
//
// Callback threads are counted in a CallbackGate that the scheduler's owner
// waits on, so no callback outlives the scheduler.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/qsk/async_timer.h"
#include "foundation/logging/logger.h"

// Counts the callbacks under way; wait() returns once none is.
class CallbackGate {
 public:
  void enter();
  void leave();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint32_t running_ = 0;
};

class ScheduledTask {
 public:
  // `unit` is the length of one second of delay (tests shorten it).
  ScheduledTask(std::uint32_t delaySeconds, std::function<void()> callback,
                std::function<void(const std::string&)> onFinished, std::shared_ptr<CallbackGate> gate,
                std::chrono::milliseconds unit = std::chrono::seconds(1));
  virtual ~ScheduledTask();
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;

  // Starts the waiting thread, once; without a callback or onFinished the
  // task never runs.
  virtual void start();
  // Ends the wait (the callback then never runs) and joins the waiting thread.
  virtual void stop();
  std::string getId() const { return id_; }
  // True once the callback has been started.
  bool hasFired() const { return fired_; }

 protected:
  virtual void run();
  virtual void execute();

 private:
  const std::uint32_t delaySeconds_;
  const std::chrono::milliseconds unit_;
  AsyncTimer timer_;
  std::thread thread_;
  std::function<void()> callback_;
  std::function<void(const std::string&)> onFinished_;
  std::shared_ptr<CallbackGate> gate_;
  const std::string id_;
  std::atomic<bool> fired_{false};
  std::shared_ptr<logger::logger> log_;
};
