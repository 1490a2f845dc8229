/*
 * Keeps the tasks in a map by id and takes each from scheduling to removal. A fired task reports
 * its id from its waiting thread as a notice on notifier_; the subscription made in start hands
 * that id to stopTask, which drops the task from the map and joins its thread. Without start,
 * fired tasks stay in the map until stop.
 */
#include "framework/process/task_scheduler.h"

#include <vector>

#include "framework/process/event_notifier.h"

namespace {
constexpr char kTaskId[] = "taskID";
}  // namespace

TaskScheduler::TaskScheduler(std::chrono::milliseconds unit)
    : unit_(unit), log_(logger::getLogger("TaskScheduler")), notifier_(std::make_shared<EventNotifier>()) {}

TaskScheduler::~TaskScheduler() {
  stop();
  // stop joins just the waiting threads, while callbacks run detached. The scheduler must not be
  // destroyed from one of its own callbacks: the wait would count that callback too and never end.
  callbacks_->wait();
}

void TaskScheduler::start() {
  subscription_ = notifier_->subscribe(UserCommandType::SCHEDULED_TASK_FIRED,
                                       [this](const UserCommandMessage& message) { handleTaskFinished(message); });
  subscribed_ = true;
}

void TaskScheduler::stop() {
  // The exchange lets one caller through, so the destructor's stop after an explicit one does
  // nothing.
  if (stopped_.exchange(true)) {
    if (log_->isEnabled(logger::TRACE)) log_->trace("already stopped");
    return;
  }
  if (subscribed_) notifier_->unsubscribe(subscription_);
  std::map<std::string, std::shared_ptr<ScheduledTask>> stopping;
  {
    // scheduleTask checks stopped_ under this lock too: a task it accepted
    // is here now, and none comes after.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping.swap(tasks_);
  }
  for (auto& [id, task] : stopping) {
    task->stop();
    // Asked after the join, when the answer can no longer change: a task that fired just before
    // the cancel is not logged as one that will not run.
    if (!task->hasFired() && log_->isEnabled(logger::INFO)) {
      log_->info("Task ", id, " will not run: the scheduler has stopped");
    }
  }
}

std::uint32_t TaskScheduler::checkDelay(std::uint32_t delaySeconds) const {
  if (delaySeconds != 0) return delaySeconds;
  if (log_->isEnabled(logger::WARN)) {
    log_->warn("Task delay is ", delaySeconds, " which is too small. Setting delay to \"", 1, "\" seconds");
  }
  return 1;
}

std::string TaskScheduler::scheduleTask(std::uint32_t delaySeconds, std::function<void()> callback) {
  auto refuse = [this] {
    if (log_->isEnabled(logger::ERROR)) log_->error("Will not start task because app is trying to shut down");
    return std::string();
  };
  if (stopped_) return refuse();
  auto task = std::make_shared<ScheduledTask>(
      checkDelay(delaySeconds), std::move(callback), [this](const std::string& id) { onTaskFinished(id); },
      callbacks_, unit_);
  std::lock_guard<std::mutex> lock(mutex_);
  // A stop that began since the check above has taken the tasks already.
  if (stopped_) return refuse();
  // The lock spans both steps, so stop or stopTask on another thread finds the task already
  // started or not at all; stopped before its start, it would still run later.
  tasks_[task->getId()] = task;
  task->start();
  return task->getId();
}

void TaskScheduler::stopTask(const std::string& id) {
  std::shared_ptr<ScheduledTask> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tasks_.find(id);
    // A fired task's notice and a caller's stopTask can name the same id; whichever comes second
    // finds nothing.
    if (found == tasks_.end()) return;
    task = std::move(found->second);
    tasks_.erase(found);
  }
  // Joined outside the lock: scheduling and other stops go on meanwhile.
  task->stop();
}

void TaskScheduler::onTaskFinished(const std::string& id) {
  UserCommandMessage notice(UserCommandType::SCHEDULED_TASK_FIRED);
  notice.setParam(kTaskId, id);
  notifier_->notify(notice);
}

void TaskScheduler::handleTaskFinished(const UserCommandMessage& message) { stopTask(message.getParam(kTaskId)); }
