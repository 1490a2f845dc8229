#pragma once
// bv::qsk::signal<T>: a keyed signal. Slots are connected under a key; emitting
// a key calls every slot of that key, in connection order, with the emit's
// arguments. Slots under different keys may take different arguments, but an
// emit must pass exactly the (decayed) argument types its key's slots take,
// or it fails with std::logic_error "Type is invalid".
//
// This base class calls the slots on the emitting thread while it holds the
// signal's lock, so a slot must not connect, disconnect or emit on the same
// signal. bv::qsk::async_signal delivers through a worker instead.
//
//   bv::qsk::async_signal<std::string> changed;
//   auto c = changed.connect("name", [](const std::string& v) { ... });
//   changed.emit(std::string("name"), std::string("new value"));
//   changed.disconnect(c);

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/qsk/qsk_generic_any.h"

namespace bv::qsk {

template <typename T>
class signal {
 public:
  // One connected slot: its number (unique across the signal's keys, counting
  // from 0) and its key.
  struct connection {
    std::uint32_t id;
    T key;
    friend bool operator==(const connection&, const connection&) = default;
  };

  signal() = default;
  signal(const signal&) = delete;
  signal& operator=(const signal&) = delete;
  virtual ~signal() = default;

  // `slot` is any callable with one non-template call operator taking its
  // arguments by value or by const reference.
  template <typename F>
  connection connect(const T& key, F&& slot) {
    generic_any held = detail::makeSlot(std::forward<F>(slot));
    std::lock_guard<std::mutex> lock(mutex_);
    connection result{nextId_++, key};
    slots_[key].emplace(result.id, std::move(held));
    return result;
  }

  // Removes the slot; an unknown connection changes nothing. A delivery of an
  // earlier emit that is still waiting calls the slot all the same.
  void disconnect(const connection& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = slots_.find(c.key);
    if (found != slots_.end()) found->second.erase(c.id);
  }

  // Calls (or, for an async_signal, queues) each slot of `key` with copies of
  // `args`; a key without slots does nothing.
  template <typename... Args>
  void emit(const T& key, Args... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = slots_.find(key);
    if (found == slots_.end()) return;
    for (const auto& [id, held] : found->second) {
      dispatch(detail::makeDelivery<Args...>(held, args...));
    }
  }

 protected:
  // Runs one slot call; called with the signal's lock held.
  virtual void dispatch(std::function<void()> delivery) { delivery(); }

 private:
  std::map<T, std::map<std::uint32_t, generic_any>> slots_;
  std::mutex mutex_;
  std::uint32_t nextId_ = 0;
};

}  // namespace bv::qsk
