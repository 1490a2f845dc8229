#pragma once
// The user program's main thread: it runs the work other threads hand to it
// (MainQueue's two hops) until it is asked to end. The screen's loop runs
// the toolkit's events too; HeadlessMainLoop, for a machine without a
// display, runs only the work.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "user/ui/main_queue.h"

namespace ui {

class MainLoop {
 public:
  using Work = MainQueue::Work;

  virtual ~MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Any thread.
  void post(Work work) { queue_.post(std::move(work)); }
  void postDefaultMode(Work work) { queue_.postDefaultMode(std::move(work)); }
  // Any thread: the loop ends once the work running now returns; work still
  // queued is dropped.
  virtual void terminate() = 0;

  // On the thread that made the loop, until terminate.
  virtual void run() = 0;
  // Around a modal window's own loop.
  MainQueue::ModalSession beginModal() { return queue_.beginModal(); }
  bool inModal() const { return queue_.inModal(); }
  bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }

 protected:
  MainLoop() : queue_([this] { wake(); }) {}
  // Asks the main thread to call runPending soon; any thread.
  virtual void wake() = 0;
  void runPending(const std::function<bool()>& stop = {}) { queue_.runPending(stop); }

 private:
  const std::thread::id mainThread_ = std::this_thread::get_id();
  MainQueue queue_;
};

class HeadlessMainLoop : public MainLoop {
 public:
  void run() override;
  void terminate() override;

 protected:
  void wake() override;

 private:
  bool terminating();

  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;      // guarded by mutex_
  bool terminating_ = false;  // guarded by mutex_
};

}  // namespace ui
