/*
 * Lists each waiting retry under a ticket and gives it a scheduler task. Whoever takes an entry
 * off the map, fire for one ticket or runNow for all of them, runs it, which is how a retry runs
 * once. The retries are called with the mutex free, so one that fails again may call schedule from
 * inside.
 */
#include "user/autodelivery/portal_retries.h"

#include <vector>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"

std::uint32_t PortalRetries::schedule(unsigned attempt, Retry retry) {
  const std::uint32_t delay =
      timing_.retryDelay(ioc::Container::get<IJsonConfig>()->getRestCallTimeout(), attempt);
  const auto scheduler = ioc::Container::get<TaskScheduler>();
  std::weak_ptr<PortalRetries> weak = weak_from_this();
  // Held while the task is made, so that it cannot fire before it is listed.
  std::lock_guard<std::mutex> lock(mutex_);
  // Tickets count up and are not given out twice, so a task that fires late finds nothing instead
  // of another call's retry.
  const std::uint64_t ticket = ++next_;
  const std::string task = scheduler->scheduleTask(delay, [weak, ticket] {
    if (const auto self = weak.lock()) self->fire(ticket);
  });
  // A scheduler that has stopped takes no task: the program is ending.
  if (!task.empty()) waiting_.emplace(ticket, Waiting{task, attempt, std::move(retry)});
  return delay;
}

void PortalRetries::fire(std::uint64_t ticket) {
  Waiting due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = waiting_.find(ticket);
    if (found == waiting_.end()) return;  // run by runNow already
    due = std::move(found->second);
    waiting_.erase(found);
  }
  due.retry(due.attempt + 1);
}

void PortalRetries::runNow() {
  std::map<std::uint64_t, Waiting> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A retry that calls schedule during the loop below lands in the emptied map and waits out its
    // own pause; it is not run again in this pass.
    due.swap(waiting_);
  }
  if (due.empty()) return;
  // A task that is already firing cannot be held back by this, but fire then finds its ticket gone
  // and returns.
  if (const auto scheduler = ioc::Container::find<TaskScheduler>()) {
    for (const auto& [ticket, waiting] : due) scheduler->stopTask(waiting.task);
  }
  for (auto& [ticket, waiting] : due) waiting.retry(waiting.attempt + 1);
}

std::size_t PortalRetries::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}
