#pragma once
// Drives a scripted peer from the test thread: actions run on the peer's
// thread, in order, and the test can wait (bounded) until each has run.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "tests/engine/session/channel_test_peer.h"
#include "tests/support/wait.h"

namespace channel_test {

// Hands actions to the peer thread and waits until each has run there.
class PeerDriver {
 public:
  // Runs on the peer thread until an action returns false or none comes.
  void run(PeerConnection& connection) {
    for (;;) {
      std::function<bool(PeerConnection&)> action;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, brevanto::test::kWaitBound, [&] { return !actions_.empty(); }))
          return;
        action = std::move(actions_.front());
        actions_.pop_front();
      }
      bool go_on = action(connection);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
      }
      cv_.notify_all();
      if (!go_on) return;
    }
  }
  // Queues an action and waits (bounded) until the peer has run it.
  bool call(std::function<bool(PeerConnection&)> action) {
    std::unique_lock<std::mutex> lock(mutex_);
    actions_.push_back(std::move(action));
    int target = ++posted_;
    cv_.notify_all();
    return cv_.wait_for(lock, brevanto::test::kWaitBound, [&] { return done_ >= target; });
  }
  // Queues an action without waiting for it.
  void post(std::function<bool(PeerConnection&)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(std::move(action));
    ++posted_;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<bool(PeerConnection&)>> actions_;
  int posted_ = 0;
  int done_ = 0;
};

}  // namespace channel_test
