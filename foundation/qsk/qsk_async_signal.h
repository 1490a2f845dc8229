#pragma once
// bv::qsk::async_signal<T>: a keyed signal whose slot calls run on a worker of
// its own, so an emitter never waits for a slot. With one worker the calls run
// one at a time, in emission order and, within an emit, in connection order.
// Slots run without the signal's lock and may connect, disconnect or emit.
//
// Destroying the signal still runs every call already queued before the
// destructor returns: on the worker, or, when a slot let the signal's owner
// go, on that slot's thread after it.

#include "foundation/qsk/qsk_signal.h"
#include "foundation/qsk/qsk_task_pool.h"

namespace bv::qsk {

template <typename T>
class async_signal : public signal<T> {
 public:
  async_signal() : pool_(1) {}
  ~async_signal() override { pool_.stop(); }

 protected:
  void dispatch(std::function<void()> delivery) override { pool_.push(std::move(delivery)); }

 private:
  task_pool<std::function<void()>> pool_;
};

}  // namespace bv::qsk
