#include "foundation/qsk/qsk_broadcast_signal.h"

#include <algorithm>
#include <thread>

namespace bv::qsk {

namespace {

// The platform may not know its thread count (0); a pool without workers would
// swallow every broadcast, so keep at least one.
std::uint32_t workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// Set while this thread runs a listener.
thread_local bool inListener = false;

}  // namespace

BroadcastSignal::BroadcastSignal() : pool_(workerCount()) {}

BroadcastSignal::~BroadcastSignal() { stop(); }

void BroadcastSignal::stop() {
  close();
  pool_.stop();
}

void BroadcastSignal::close() {
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    while (!listeners_.empty()) listeners_.pop_back();
  }
  pool_.close();
}

bool BroadcastSignal::finished() const { return pool_.finished(); }

bool BroadcastSignal::runningListener() { return inListener; }

void BroadcastSignal::post(std::function<void()> delivery) {
  pool_.push([delivery = std::move(delivery)] {
    // Restored also when the listener throws (the pool catches it), and to
    // what it was: a signal stopped from a listener runs its queue inside it.
    struct Leave {
      bool was = inListener;
      ~Leave() { inListener = was; }
    } leave;
    inListener = true;
    delivery();
  });
}

void BroadcastSignal::disconnectAll() {}

void BroadcastSignal::forgetListeners() { listeners_.clear(); }

BroadcastOnceSignal::~BroadcastOnceSignal() { stop(); }

void BroadcastOnceSignal::disconnectAll() { forgetListeners(); }

}  // namespace bv::qsk
