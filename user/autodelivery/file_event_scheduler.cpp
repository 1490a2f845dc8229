#include "user/autodelivery/file_event_scheduler.h"

#include <exception>
#include <functional>

#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"

FileEventScheduler::FileEventScheduler(std::uint32_t intervalSeconds,
                                       std::shared_ptr<bv::qsk::BroadcastSignalPool> signalPool)
    : signalPool_(std::move(signalPool)),
      interval_(intervalSeconds),
      log_(logger::getLogger("FileEventScheduler")) {}

void FileEventScheduler::start() {
  std::weak_ptr<FileEventScheduler> weak = weak_from_this();
  signalPool_->connect(
      FILE_EVENTS, std::function<void(const FileEventList&)>([weak](const FileEventList& events) {
        if (auto self = weak.lock()) self->handlePendingEvent(events);
      }));
}

void FileEventScheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    stopped_ = true;
    if (!taskId_.empty()) {
      try {
        ioc::Container::get<TaskScheduler>()->stopTask(taskId_);
      } catch (const std::exception& e) {
        if (log_->isEnabled(logger::ERROR))
          log_->error("Cannot cancel the pending hand-over: ", e.what());
      }
      taskId_.clear();
    }
  }
  signalPool_->remove(FILE_EVENTS);
}

void FileEventScheduler::handlePendingEvent(const FileEventList& events) {
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingEvents_.insert(pendingEvents_.end(), events.begin(), events.end());
  }
  if (log_->isEnabled(logger::TRACE)) {
    for (const auto& [path, flags] : events) {
      log_->trace("handlePendingEvent", ", Processing... '", path.toString(), "'");
    }
  }
  schedulePendingEvents();
}

void FileEventScheduler::schedulePendingEvents() {
  std::lock_guard<std::mutex> lock(taskMutex_);
  if (!taskId_.empty() || stopped_) return;
  {
    // A hand-over between this caller's insert and here took its events
    // already: nothing is left to wait for.
    std::lock_guard<std::mutex> pending(pendingMutex_);
    if (pendingEvents_.empty()) return;
  }
  std::weak_ptr<FileEventScheduler> weak = weak_from_this();
  try {
    // An empty id (the application is shutting down) leaves the batch
    // waiting for the next event to try again.
    taskId_ = ioc::Container::get<TaskScheduler>()->scheduleTask(interval_, [weak] {
      if (auto self = weak.lock()) self->firePendingEvents();
    });
  } catch (const std::exception& e) {
    if (log_->isEnabled(logger::ERROR))
      log_->error("Cannot schedule the hand-over of file events: ", e.what());
  }
}

void FileEventScheduler::firePendingEvents() {
  // The task id is cleared before the batch is taken: an event that comes
  // after the take finds no hand-over waiting and schedules the next one.
  std::lock_guard<std::mutex> lock(taskMutex_);
  if (stopped_) return;
  taskId_.clear();
  FileEventList batch;
  {
    std::lock_guard<std::mutex> pending(pendingMutex_);
    batch.swap(pendingEvents_);
  }
  if (!batch.empty()) signalPool_->broadcast(PENDING_EVENTS, std::move(batch));
}
