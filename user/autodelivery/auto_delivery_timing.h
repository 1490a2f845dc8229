#pragma once
// The waits of auto-delivery that are not counted in the task scheduler's
// seconds (whose unit tests shorten already), and the bounds of its retries.
// The adapter hands one set to everything it makes; tests shorten them.

#include <chrono>
#include <cstdint>

struct AutoDeliveryTiming {
  // How long an upload waits for BrevantoClient's answers to create and start.
  std::chrono::milliseconds createAnswerWait = std::chrono::seconds(60);
  // Checks of a running transfer, one per transfer interval, that may see
  // no event of it before the pass is given up (BrevantoClient gone).
  unsigned silentChecks = 3;
  // Retries of one failed portal call; each waits twice the one before,
  // from "rest-call-timeout" up to maxBackoff times it.
  unsigned maxRetries = 10;
  std::uint32_t maxBackoff = 32;

  // The delay in seconds of retry `attempt` (0 for the first).
  std::uint32_t retryDelay(std::uint32_t base, unsigned attempt) const {
    std::uint64_t factor = 1;
    for (unsigned i = 0; i < attempt && factor < maxBackoff; ++i) factor *= 2;
    if (factor > maxBackoff) factor = maxBackoff;
    const std::uint64_t delay = static_cast<std::uint64_t>(base) * factor;
    return delay > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(delay);
  }
};
