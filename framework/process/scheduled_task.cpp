/*
 * Waits out the delay on one thread and runs the callback on a second, detached one, so a long
 * callback does not hold up the join in stop. The gate counts a callback from before its thread
 * exists until it has ended and released what it held. The callback thread works on its own copies
 * of the callback, gate, logger and id, so the task may be destroyed while the callback still
 * runs.
 */
#include "framework/process/scheduled_task.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>

void CallbackGate::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
}

void CallbackGate::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With two callbacks under way, the first leave takes the count from 2 to 1 and wakes nobody;
  // the second reaches 0 and wakes the waiters.
  if (--running_ == 0) idle_.notify_all();
}

void CallbackGate::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

ScheduledTask::ScheduledTask(std::uint32_t delaySeconds, std::function<void()> callback,
                             std::function<void(const std::string&)> onFinished, std::shared_ptr<CallbackGate> gate,
                             std::chrono::milliseconds unit)
    : delaySeconds_(delaySeconds),
      unit_(unit),
      callback_(std::move(callback)),
      onFinished_(std::move(onFinished)),
      gate_(std::move(gate)),
      id_(boost::uuids::to_string(boost::uuids::random_generator()())),
      log_(logger::getLogger("ScheduledTask")) {}

ScheduledTask::~ScheduledTask() { stop(); }

void ScheduledTask::start() {
  if (callback_ && onFinished_) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      // No thread: the task never runs, and stop reports it.
      if (log_->isEnabled(logger::ERROR)) log_->error("Task ", id_, " could not start: ", e.what());
    }
    return;
  }
  if (log_->isEnabled(logger::DEBUG)) log_->debug("Will not start task: ", id_, " because callback is missing");
}

void ScheduledTask::stop() {
  if (log_->isEnabled(logger::TRACE)) log_->trace("Stopping task: ", id_);
  // Kept by the timer when the wait has not begun yet: the wait then ends at once.
  timer_.cancel();
  // Not joinable when no thread was ever made or an earlier stop has joined it, so the
  // destructor's stop may follow an explicit one.
  if (thread_.joinable()) thread_.join();
}

void ScheduledTask::run() {
  // With the default unit of 1000 ms, a delay of 30 waits 30000 ms; a unit of 10 ms makes that 300
  // ms.
  switch (timer_.run(unit_ * delaySeconds_)) {
    case AsyncTimer::expired:
      execute();
      break;
    case AsyncTimer::cancelled:
      if (log_->isEnabled(logger::TRACE)) log_->trace("Received quit signal. ScheduledTask thread exited.");
      break;
    default:
      if (log_->isEnabled(logger::ERROR)) log_->error("Timer error for task with id: ", id_);
      break;
  }
}

void ScheduledTask::execute() {
  // Counted before the launch: if the new thread did it, a wait falling in between would find 0
  // and return too early.
  gate_->enter();
  try {
    std::thread([callback = callback_, gate = gate_, log = log_, id = id_]() mutable {
      try {
        callback();
      } catch (const std::exception& e) {
        if (log->isEnabled(logger::ERROR)) log->error("Task ", id, " failed: ", e.what());
      } catch (...) {
        if (log->isEnabled(logger::ERROR)) log->error("Task ", id, " failed");
      }
      // What the callback holds goes while the scheduler's owner still
      // waits: its last holder may be here.
      callback = nullptr;
      gate->leave();
    }).detach();
  } catch (const std::exception& e) {
    gate_->leave();
    if (log_->isEnabled(logger::ERROR)) log_->error("Task ", id_, " could not start: ", e.what());
    return;
  }
  // Means launched, not finished. onFinished_ runs on the waiting thread, so it must not join this
  // task itself.
  fired_ = true;
  onFinished_(id_);
}
