#pragma once
// TaskScheduler: the module that runs a callback once after a delay in
// seconds (auto-delivery's polls, retries of failed REST calls, the delayed
// handling of file events). Each task waits on a thread of its own and runs
// its callback on another; a task that has fired removes itself through a
// private command bus. Registered under "13TaskScheduler".
//
//   std::string id = scheduler->scheduleTask(30, [] { poll(); });
//   scheduler->stopTask(id);   // before it fires: the callback never runs
//
// stop ends every wait at once and joins the waiting threads; a task that
// had not fired is logged as not run, and every later scheduleTask is
// refused (empty id, ERROR line). The destructor also waits for callbacks
// still running, so none outlives the scheduler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/module/i_event_notifier.h"
#include "foundation/module/i_process_module.h"
#include "foundation/logging/logger.h"
#include "framework/process/scheduled_task.h"

class TaskScheduler : public IProcessModule {
 public:
  // `unit` is the length of one second of delay (tests shorten it).
  explicit TaskScheduler(std::chrono::milliseconds unit = std::chrono::seconds(1));
  ~TaskScheduler() override;

  std::string getName() const override { return "TaskScheduler"; }
  void initialize() override {}
  void start() override;
  void stop() override;
  void cleanup() override {}

  // The task's id, or empty when the scheduler has stopped. A delay of 0 is
  // raised to 1.
  virtual std::string scheduleTask(std::uint32_t delaySeconds, std::function<void()> callback);
  // Stops and forgets the task; an unknown id does nothing.
  virtual void stopTask(const std::string& id);

 private:
  std::uint32_t checkDelay(std::uint32_t delaySeconds) const;
  void onTaskFinished(const std::string& id);
  void handleTaskFinished(const UserCommandMessage& message);

  const std::chrono::milliseconds unit_;
  std::map<std::string, std::shared_ptr<ScheduledTask>> tasks_;
  std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  std::uint64_t subscription_ = 0;
  bool subscribed_ = false;
  std::shared_ptr<CallbackGate> callbacks_ = std::make_shared<CallbackGate>();
  std::shared_ptr<logger::logger> log_;
  // Last, so it goes first: notices it still delivers find the rest whole.
  std::shared_ptr<IEventNotifier> notifier_;
};
