/*
 * Keeps two first-in, first-out queues under one mutex. Plain work goes first, even if posted
 * later; default-mode work waits until no modal session is open. Posting wakes the loop, which
 * drains both through runPending.
 */
#include "user/ui/main_queue.h"

namespace ui {

MainQueue::ModalSession::~ModalSession() {
  if (queue_ != nullptr) queue_->endModal();
}

void MainQueue::post(Work work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plain_.push_back(std::move(work));
  }
  wake_();
}

void MainQueue::postDefaultMode(Work work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultMode_.push_back(std::move(work));
  }
  wake_();
}

bool MainQueue::takeNext(Work& work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!plain_.empty()) {
    work = std::move(plain_.front());
    plain_.pop_front();
    return true;
  }
  if (modalDepth_ == 0 && !defaultMode_.empty()) {
    work = std::move(defaultMode_.front());
    defaultMode_.pop_front();
    return true;
  }
  return false;
}

void MainQueue::runPending(const std::function<bool()>& stop) {
  Work work;
  while ((!stop || !stop()) && takeNext(work)) {
    // The mutex is free here, so work may itself post or begin a modal session.
    work();
    // Releases what the work captured before stop is asked again.
    work = nullptr;
  }
}

MainQueue::ModalSession MainQueue::beginModal() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++modalDepth_;
  return ModalSession(*this);
}

bool MainQueue::inModal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return modalDepth_ > 0;
}

void MainQueue::endModal() {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --modalDepth_;
    // With two nested sessions, ending the inner leaves depth 1 and wakes nothing.
    waiting = modalDepth_ == 0 && !defaultMode_.empty();
  }
  // What waited for the window runs once the main loop is back.
  if (waiting) wake_();
}

}  // namespace ui
