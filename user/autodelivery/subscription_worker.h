#pragma once
// The one thread on which a subscription's portal calls run, in the order
// they were posted: its passes and the status, progress and manifest calls
// of its transfers. So a slow portal delays that subscription only, never
// the command bus or the link to BrevantoClient.
//
// stop lets the tasks already posted run and takes no more (a later post
// runs on the caller's thread); it does not wait. The last owner's release
// joins the thread, unless that happens on the thread itself.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class SubscriptionWorker {
 public:
  SubscriptionWorker();
  ~SubscriptionWorker();
  SubscriptionWorker(const SubscriptionWorker&) = delete;
  SubscriptionWorker& operator=(const SubscriptionWorker&) = delete;

  // Runs the task on the worker; on the caller's thread once it has stopped.
  void post(std::function<void()> task);
  void stop();
  bool onWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Shared with the thread, which may outlive this object when the last
  // owner lets go from a task.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};
