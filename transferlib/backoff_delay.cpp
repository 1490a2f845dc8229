#include "transferlib/backoff_delay.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Brevanto::Dvt {

uint64_t backoffDelay(unsigned attempt, uint64_t minimum) {
  const double delay = (std::pow(2.0, attempt) + attempt) * 1000.0;
  // Converting a double beyond the range of uint64_t is undefined.
  constexpr double kMax = 18446744073709549568.0;  // largest double below 2^64
  const uint64_t ms = delay >= kMax ? std::numeric_limits<uint64_t>::max()
                                    : static_cast<uint64_t>(delay);
  return std::max(minimum, ms);
}

}  // namespace Brevanto::Dvt
