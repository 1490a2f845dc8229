#include "client/chain_release.h"

#include <functional>
#include <utility>

#include "foundation/qsk/qsk_task_pool.h"

void releaseOffDeliveryThread(std::shared_ptr<void> share) {
  // Never destroyed: a chain let go at exit must not meet loggers and
  // modules that static destruction has already taken down.
  static auto* releaser = new bv::qsk::task_pool<std::function<void()>>(1);
  releaser->push([share = std::move(share)]() mutable { share.reset(); });
}
