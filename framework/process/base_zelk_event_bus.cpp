/*
 * Counts the buses that hold the shared pool, so that the first initialize starts it and the last
 * release stops it. Each bus also remembers its own hold, which makes a repeated initialize or
 * stop count once. The count and the pool change under one mutex.
 */
#include "framework/process/base_zelk_event_bus.h"

#include <mutex>

#include "framework/process/zelk_topic.h"

namespace {

// How many buses hold the shared pool.
std::mutex holdersMutex;
unsigned holders = 0;

}  // namespace

namespace Utilities::ZELK::detail {

// A null error stands for an exception of another type. Logging may itself throw, which in a
// noexcept function would end the process, so that is swallowed.
void reportSubscriberFailure(const std::exception* error) noexcept {
  try {
    auto log = logger::getLogger("ZELKTopic");
    if (log->isEnabled(logger::ERROR)) {
      log->error("subscriber failed: ", error != nullptr ? error->what() : "unknown exception");
    }
  } catch (...) {
  }
}

}  // namespace Utilities::ZELK::detail

BaseZELKEventBus::BaseZELKEventBus() : logger_(logger::getLogger("BaseZELKEventBus")) {}

BaseZELKEventBus::~BaseZELKEventBus() { release(); }

void BaseZELKEventBus::initialize() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Start ZELK Event Broker : ", getName());
  stopped_ = false;
  if (!holdsPool_) {
    std::lock_guard<std::mutex> lock(holdersMutex);
    AsyncTaskPool& pool = Utilities::ZELK::sharedPool();
    if (!pool.isRunning()) pool.start(1);
    ++holders;
    holdsPool_ = true;
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("ZELK Event Broker Started : ", getName());
}

void BaseZELKEventBus::stop() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Stop ZELK Event Broker : ", getName());
  release();
}

void BaseZELKEventBus::release() {
  stopped_ = true;
  // The destructor releases again after stop; without this test one bus would be counted down
  // twice.
  if (!holdsPool_) return;
  holdsPool_ = false;
  std::lock_guard<std::mutex> lock(holdersMutex);
  if (--holders == 0) Utilities::ZELK::sharedPool().stop();
}
