#pragma once
// bv::qsk::BroadcastSignal: a list of listeners without keys. Each broadcast
// queues one call per listener on a pool with one worker per hardware thread,
// so the broadcaster never waits and listeners may run at the same time (one
// listener may even overlap itself across broadcasts). Listeners cannot be
// removed one by one; stop() drops them all and shuts the pool, after which
// broadcasts reach nobody.
//
// bv::qsk::BroadcastOnceSignal forgets its listeners after every broadcast:
// each listener hears at most one broadcast, and a broadcast nobody listens to
// is lost.
//
// A broadcast must pass exactly the (decayed) argument types the listeners
// take, or it fails with std::logic_error "Type is invalid".

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/qsk/qsk_generic_any.h"
#include "foundation/qsk/qsk_task_pool.h"

namespace bv::qsk {

class BroadcastSignal {
 public:
  BroadcastSignal();
  BroadcastSignal(const BroadcastSignal&) = delete;
  BroadcastSignal& operator=(const BroadcastSignal&) = delete;
  // Stops: calls already queued still run before the destructor returns.
  virtual ~BroadcastSignal();

  // `listener` is any callable with one non-template call operator taking its
  // arguments by value or by const reference.
  template <typename F>
  void connect(F&& listener) {
    generic_any held = detail::makeSlot(std::forward<F>(listener));
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listeners_.push_back(std::move(held));
  }

  // Queues one call per listener, in registration order, each with its own
  // copies of `args`.
  template <typename... Args>
  void broadcast(Args... args) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    for (const auto& held : listeners_) post(detail::makeDelivery<Args...>(held, args...));
    disconnectAll();
  }

  // Drops every listener, refuses further calls, runs the calls already
  // queued and joins the workers. From one of its own listeners it runs the
  // queue on that listener's thread and does not wait for it; never from a
  // listener of another signal, whose workers may be waiting for this one.
  void stop();

  // Drops every listener and refuses further calls without waiting: the calls
  // already queued still run, then the workers end. A listener may close its
  // own signal; stop() or the destructor joins the workers later.
  void close();

  // True once the workers have ended after close() or stop(): stopping or
  // destroying the signal then no longer waits.
  bool finished() const;

  // True on a thread that is running a listener of any BroadcastSignal, which
  // must not wait for a signal's workers.
  static bool runningListener();

 protected:
  virtual void post(std::function<void()> delivery);
  // Called by broadcast() after each broadcast, with the listener lock held.
  virtual void disconnectAll();
  // For disconnectAll(); the listener lock must be held.
  void forgetListeners();

 private:
  std::vector<generic_any> listeners_;
  task_pool<std::function<void()>> pool_;
  std::mutex listenerMutex_;
};

class BroadcastOnceSignal : public BroadcastSignal {
 public:
  // Stops while this is still a BroadcastOnceSignal, so a listener that runs
  // meanwhile never sees the base class's behaviour.
  ~BroadcastOnceSignal() override;

 protected:
  void disconnectAll() override;
};

}  // namespace bv::qsk
