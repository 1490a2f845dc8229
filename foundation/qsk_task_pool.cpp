#include "foundation/qsk/qsk_task_pool.h"

#include "foundation/logging/logger.h"

namespace bv::qsk::detail {

void reportTaskFailure(const std::exception* error) noexcept {
  try {
    static const auto log = logger::getLogger("task_pool");
    if (!log->isEnabled(logger::ERROR)) return;
    if (error != nullptr) {
      log->error("Task failed: ", std::string(error->what()));
    } else {
      log->error("Task failed with an unknown exception");
    }
  } catch (...) {
    // Logging must never take the worker down with it.
  }
}

}  // namespace bv::qsk::detail
