#pragma once
// bv::qsk::BroadcastSignalPool: broadcast signals kept under unsigned ids, so
// producers and consumers that share the pool meet by id. A signal is created
// by the first connect on its id; broadcasting on an id nobody connected to
// does nothing.
//
// Listeners may remove ids (their own included) and stop the pool. A signal
// cannot wait for its own workers, so on a listener's thread the removal does
// not wait: the calls already queued still run, and the signal's workers are
// joined once they have ended, or by a stopAll or the destructor on another
// thread. A listener may let go of the pool's last owner too: the pool's
// destructor then stops the signals, the listener's own signal without
// waiting for that listener (task_pool).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/qsk/qsk_broadcast_signal.h"

namespace bv::qsk {

class BroadcastSignalPool {
 public:
  BroadcastSignalPool() = default;
  BroadcastSignalPool(const BroadcastSignalPool&) = delete;
  BroadcastSignalPool& operator=(const BroadcastSignalPool&) = delete;
  // Stops every signal, as stopAll does.
  virtual ~BroadcastSignalPool();

  template <typename F>
  void connect(std::uint32_t id, F&& listener) {
    Signals ended;  // joined outside the lock, after it
    std::lock_guard<std::mutex> lock(mutex_);
    ended = takeEnded();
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
  // connect starts a fresh signal. Waits for running listeners, unless called
  // from a listener.
  virtual void stopAll();

  // Stops and forgets the id's signal; an unknown id changes nothing. Waits
  // for its running listeners, unless called from a listener.
  virtual void remove(std::uint32_t id);

 private:
  using Signals = std::vector<std::shared_ptr<BroadcastSignal>>;

  // Stops the signals (with `andClosed`, also those closed earlier) or, on a
  // listener's thread, closes them and keeps them for a later join.
  void retire(Signals signals, bool andClosed);
  // The kept signals whose workers have ended; mutex_ held.
  Signals takeEnded();

  std::map<std::uint32_t, std::shared_ptr<BroadcastSignal>> signals_;
  Signals closed_;  // closed from a listener, not yet joined
  std::mutex mutex_;
};

}  // namespace bv::qsk
