#pragma once
// Folder event sources for folder monitor tests: the real inotify source,
// wrapped so that the test learns when the monitor waits for events (its
// watches are in place) and can hold the events back. While they are held
// the monitor reads nothing and the kernel's queue fills; past
// fs.inotify.max_queued_events it overflows, as it does under a real burst.
//
//   auto control = std::make_shared<HeldEvents>();
//   LinuxFileMonitor monitor(pool, control->factory());
//   monitor.start(folder);
//   ASSERT_TRUE(control->awaitWatching(1));
//
// Header only: tests that use it link platform.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/folder_event_source.h"
#include "tests/support/wait.h"

namespace brevanto::test {

class HeldEvents : public std::enable_shared_from_this<HeldEvents> {
 public:
  // Sources for the monitor: each start opens one.
  std::function<std::unique_ptr<platform::FolderEventSource>()> factory() {
    return [self = shared_from_this()]() -> std::unique_ptr<platform::FolderEventSource> {
      return std::make_unique<Source>(self, platform::openInotifySource());
    };
  }

  // Waits until `sources` sources (counting every start) have begun to wait.
  bool awaitWatching(int sources, std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return watching_ >= sources; });
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  class Source : public platform::FolderEventSource {
   public:
    Source(std::shared_ptr<HeldEvents> control, std::unique_ptr<platform::FolderEventSource> inner)
        : control_(std::move(control)), inner_(std::move(inner)) {}

    int addWatch(const std::string& folder, std::uint32_t mask) override {
      return inner_->addWatch(folder, mask);
    }
    void removeWatch(int watch) override { inner_->removeWatch(watch); }

    Wait wait(std::vector<platform::FolderEvent>& events, int timeoutMs) override {
      {
        std::unique_lock<std::mutex> lock(control_->mutex_);
        if (!waited_) {
          waited_ = true;
          ++control_->watching_;
          control_->changed_.notify_all();
        }
        control_->changed_.wait(lock, [&] { return !control_->held_ || woken_; });
        if (woken_) return Wait::woken;
      }
      return inner_->wait(events, timeoutMs);
    }

    void wake() override {
      {
        std::lock_guard<std::mutex> lock(control_->mutex_);
        woken_ = true;
        control_->changed_.notify_all();
      }
      inner_->wake();
    }

   private:
    std::shared_ptr<HeldEvents> control_;
    std::unique_ptr<platform::FolderEventSource> inner_;
    bool waited_ = false;  // guarded by the control's mutex
    bool woken_ = false;   // guarded by the control's mutex
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  int watching_ = 0;
  bool held_ = false;
};

}  // namespace brevanto::test
