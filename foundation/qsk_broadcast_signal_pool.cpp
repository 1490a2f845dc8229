#include "foundation/qsk_broadcast_signal_pool.h"

namespace bv::qsk {

// Signals are stopped outside the pool's lock: stopping waits for listeners
// that are running, and a listener may itself connect or broadcast here.

void BroadcastSignalPool::stopAll() {
  std::map<std::uint32_t, std::shared_ptr<BroadcastSignal>> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping.swap(signals_);
  }
  for (auto& [id, signal] : stopping) signal->stop();
}

void BroadcastSignalPool::remove(std::uint32_t id) {
  std::shared_ptr<BroadcastSignal> stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = signals_.find(id);
    if (found == signals_.end()) return;
    stopping = std::move(found->second);
    signals_.erase(found);
  }
  stopping->stop();
}

}  // namespace bv::qsk
