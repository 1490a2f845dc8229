/*
 * Logger lookup, logging and limit checking for the shared object pool, kept apart from its
 * header.
 */
#include "foundation/qsk/qsk_shared_object_pool.h"

#include <stdexcept>

#include "foundation/logging/logger.h"

namespace bv::qsk::detail {

std::shared_ptr<logger::logger> objectPoolLogger() { return logger::getLogger("shared_object_pool"); }

// The level is tested first so that the counts are turned into strings only when debug output is
// on.
void logObjectPoolFull(logger::logger& log, std::uint32_t inUse, std::uint32_t maxInUse) {
  if (!log.isEnabled(logger::DEBUG)) return;
  log.debug("object pool is full, waiting for an open spot. Objects in flight: ", std::to_string(inUse),
            ", max pool size: ", std::to_string(maxInUse));
}

void checkObjectPoolMaximum(std::uint32_t maxInUse) {
  if (maxInUse == 0) throw std::invalid_argument("shared_object_pool needs a maximum of at least 1 object");
}

}  // namespace bv::qsk::detail
