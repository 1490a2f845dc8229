#pragma once
// Scripted stand-ins for what the network status watcher asks of the system:
// change reports the test raises, and a reachability probe whose flags the
// test sets. Header only, so only tests that link `platform` pay for it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/network_change_source.h"

namespace brevanto::test {

class ScriptedChanges : public platform::NetworkChangeSource {
 public:
  Wait wait(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto ready = [this] { return state_->woken || state_->pending > 0; };
    if (timeoutMs < 0) {
      state_->cv.wait(lock, ready);
    } else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      return Wait::timeout;
    }
    if (state_->woken) return Wait::woken;
    state_->pending = 0;
    return Wait::changed;
  }
  void wake() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->woken = true;
    state_->cv.notify_all();
  }

  // A handle the test keeps after handing the source over.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int pending = 0;
    bool woken = false;
    void change() {
      std::lock_guard<std::mutex> lock(mutex);
      ++pending;
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ScriptedProbe : public platform::ReachabilityProbe {
 public:
  struct State {
    std::mutex mutex;
    std::uint32_t flags = 0;
    std::vector<std::string> hosts;  // every host asked about
    void set(std::uint32_t value) {
      std::lock_guard<std::mutex> lock(mutex);
      flags = value;
    }
    std::size_t probes() {
      std::lock_guard<std::mutex> lock(mutex);
      return hosts.size();
    }
  };

  std::uint32_t flags(const std::string& host) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hosts.push_back(host);
    return state_->flags;
  }
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brevanto::test
