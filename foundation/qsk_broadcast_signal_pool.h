#pragma once
// bv::qsk::BroadcastSignalPool: broadcast signals kept under unsigned ids, so
// producers and consumers that share the pool meet by id. A signal is created
// by the first connect on its id; broadcasting on an id nobody connected to
// does nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/qsk_broadcast_signal.h"

namespace bv::qsk {

class BroadcastSignalPool {
 public:
  BroadcastSignalPool() = default;
  BroadcastSignalPool(const BroadcastSignalPool&) = delete;
  BroadcastSignalPool& operator=(const BroadcastSignalPool&) = delete;
  virtual ~BroadcastSignalPool() = default;

  template <typename F>
  void connect(std::uint32_t id, F&& listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& held = signals_[id];
    if (!held) held = std::make_shared<BroadcastSignal>();
    held->connect(std::forward<F>(listener));
  }

  template <typename... Args>
  void broadcast(std::uint32_t id, Args... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = signals_.find(id);
    if (found != signals_.end()) found->second->broadcast(std::move(args)...);
  }

  // Stops every signal (in ascending id order) and forgets them all; a later
  // connect starts a fresh signal.
  virtual void stopAll();

  // Stops and forgets the id's signal; an unknown id changes nothing.
  virtual void remove(std::uint32_t id);

 private:
  std::map<std::uint32_t, std::shared_ptr<BroadcastSignal>> signals_;
  std::mutex mutex_;
};

}  // namespace bv::qsk
