#include "foundation/qsk_broadcast_signal.h"

#include <algorithm>
#include <thread>

namespace bv::qsk {

namespace {
// The platform may not know its thread count (0); a pool without workers would
// swallow every broadcast, so keep at least one.
std::uint32_t workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

BroadcastSignal::BroadcastSignal() : pool_(workerCount()) {}

BroadcastSignal::~BroadcastSignal() { stop(); }

void BroadcastSignal::stop() {
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    while (!listeners_.empty()) listeners_.pop_back();
  }
  pool_.stop();
}

void BroadcastSignal::post(std::function<void()> delivery) { pool_.push(std::move(delivery)); }

void BroadcastSignal::disconnectAll() {}

void BroadcastSignal::forgetListeners() { listeners_.clear(); }

BroadcastOnceSignal::~BroadcastOnceSignal() { stop(); }

void BroadcastOnceSignal::disconnectAll() { forgetListeners(); }

}  // namespace bv::qsk
