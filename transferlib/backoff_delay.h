#pragma once

#include <cstdint>

namespace Brevanto::Dvt {

// Milliseconds to wait before restart `attempt`: (2^attempt + attempt) seconds,
// at least `minimum`. Callers cap it; a huge attempt saturates instead of
// wrapping round to a short wait.
uint64_t backoffDelay(unsigned attempt, uint64_t minimum);

}  // namespace Brevanto::Dvt
