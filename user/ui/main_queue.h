#pragma once
// The two hops to the user program's main thread. Work posted plainly runs
// in request order, also while a modal window (an alert, a chooser) runs its
// own loop; work posted "in default mode" runs in request order too, but
// only while no modal window is open: what arrives during one waits for it
// to close. A modal window opened by a piece of work makes later default-mode
// work wait again.
//
// Posting works from any thread; the wake function asks the main thread to
// call runPending soon. runPending and beginModal belong to the main thread.

#include <deque>
#include <functional>
#include <mutex>

namespace ui {

class MainQueue {
 public:
  using Work = std::function<void()>;

  // An open modal window, from beginModal until destroyed.
  class ModalSession {
   public:
    explicit ModalSession(MainQueue& queue) : queue_(&queue) {}
    ModalSession(ModalSession&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    ModalSession(const ModalSession&) = delete;
    ModalSession& operator=(const ModalSession&) = delete;
    ModalSession& operator=(ModalSession&&) = delete;
    ~ModalSession();

   private:
    MainQueue* queue_;
  };

  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void post(Work work);
  void postDefaultMode(Work work);

  // Runs the plain work, then, while no modal window is open, the
  // default-mode work; work queued meanwhile runs in the same call. Ends
  // early, between two pieces of work, once `stop` answers true.
  void runPending(const std::function<bool()>& stop = {});
  ModalSession beginModal();
  bool inModal() const;

 private:
  void endModal();
  bool takeNext(Work& work);

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Work> plain_;        // guarded by mutex_
  std::deque<Work> defaultMode_;  // guarded by mutex_
  int modalDepth_ = 0;            // guarded by mutex_
};

}  // namespace ui
