#pragma once
// Utilities::ZELK::Topic<T>: the process-wide publish/subscribe topic of one
// event type. Publishing only queues the deliveries on the shared ZELK task
// pool; its one worker runs them one at a time, in publication order and,
// within a publication, in subscription order.
//
// A subscriber that throws is logged ("ZELKTopic") and the other deliveries
// go on. Once unsubscribe has returned the function is never called again:
// deliveries still queued for it are dropped, and one in progress on another
// thread is waited for, so an owner may unsubscribe in its destructor.

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "framework/process/async_task_pool.h"

namespace Utilities::ZELK {

struct ZELKTaskPoolId {};

inline AsyncTaskPool& sharedPool() { return SharedAsyncTaskPoolContainer<ZELKTaskPoolId>::getInstance(); }

namespace detail {
// Logs what a subscriber threw; `error` is null for a non-standard exception.
void reportSubscriberFailure(const std::exception* error) noexcept;
}  // namespace detail

template <typename T>
class Topic {
 public:
  using Function = std::function<void(const T&)>;

  static Topic& getInstance() {
    static Topic topic;
    return topic;
  }

  // Numbers start at 1 and are never reused. Throws std::logic_error
  // "too many subscribers" when they run out.
  std::uint64_t subscribe(Function function) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (next_ == std::numeric_limits<std::uint64_t>::max()) throw std::logic_error("too many subscribers");
    auto entry = std::make_shared<Subscriber>();
    entry->function = std::move(function);
    subscribers_.emplace(next_, std::move(entry));
    return next_++;
  }

  // An unknown number (0 included) is ignored.
  void unsubscribe(std::uint64_t number) {
    std::shared_ptr<Subscriber> entry;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      auto found = subscribers_.find(number);
      if (found == subscribers_.end()) return;
      entry = std::move(found->second);
      subscribers_.erase(found);
    }
    // Waits for a delivery in progress unless this is that delivery's thread.
    std::lock_guard<std::recursive_mutex> calling(entry->calling);
    entry->active = false;
  }

  // Throws std::logic_error "ZELK task pool is not running" when no bus has
  // started the shared pool.
  void publish(const T& event) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AsyncTaskPool& pool = sharedPool();
    if (!pool.isRunning()) throw std::logic_error("ZELK task pool is not running");
    for (const auto& [number, entry] : subscribers_) {
      pool.submit([entry = entry, event]() { deliver(*entry, event); });
    }
  }

 private:
  struct Subscriber {
    Function function;
    std::recursive_mutex calling;  // held while the function runs
    bool active = true;            // guarded by `calling`
  };

  Topic() = default;

  static void deliver(Subscriber& entry, const T& event) noexcept {
    std::lock_guard<std::recursive_mutex> calling(entry.calling);
    if (!entry.active) return;
    try {
      entry.function(event);
    } catch (const std::exception& e) {
      detail::reportSubscriberFailure(&e);
    } catch (...) {
      detail::reportSubscriberFailure(nullptr);
    }
  }

  std::recursive_mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace Utilities::ZELK

// Published once every module of the process has been initialised.
struct SystemReadyEvent {};
