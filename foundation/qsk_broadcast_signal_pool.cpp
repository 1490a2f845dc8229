#include "foundation/qsk/qsk_broadcast_signal_pool.h"

#include <algorithm>

namespace bv::qsk {

// Signals are stopped outside the pool's lock: stopping waits for listeners
// that are running, and a listener may itself connect or broadcast here.

BroadcastSignalPool::~BroadcastSignalPool() { stopAll(); }

void BroadcastSignalPool::stopAll() {
  Signals stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, signal] : signals_) stopping.push_back(std::move(signal));
    signals_.clear();
  }
  retire(std::move(stopping), true);
}

void BroadcastSignalPool::remove(std::uint32_t id) {
  Signals ended;  // joined outside the lock, last
  Signals stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended = takeEnded();
    auto found = signals_.find(id);
    if (found == signals_.end()) return;
    stopping.push_back(std::move(found->second));
    signals_.erase(found);
  }
  retire(std::move(stopping), false);
}

void BroadcastSignalPool::retire(Signals signals, bool andClosed) {
  if (BroadcastSignal::runningListener()) {
    // Joining here could wait for this very thread, or for a listener that
    // is waiting for this one.
    for (auto& signal : signals) signal->close();
    std::lock_guard<std::mutex> lock(mutex_);
    std::move(signals.begin(), signals.end(), std::back_inserter(closed_));
    return;
  }
  if (andClosed) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::move(closed_.begin(), closed_.end(), std::back_inserter(signals));
    closed_.clear();
  }
  for (auto& signal : signals) signal->stop();
}

BroadcastSignalPool::Signals BroadcastSignalPool::takeEnded() {
  Signals ended;
  auto end = std::partition(closed_.begin(), closed_.end(),
                            [](const auto& signal) { return !signal->finished(); });
  std::move(end, closed_.end(), std::back_inserter(ended));
  closed_.erase(end, closed_.end());
  return ended;
}

}  // namespace bv::qsk
