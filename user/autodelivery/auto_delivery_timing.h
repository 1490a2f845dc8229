#pragma once
// The waits of auto-delivery that are not counted in the task scheduler's
// seconds (whose unit tests shorten already), and the pauses of its retries.
// The adapter hands one set to everything it makes; tests shorten them.

#include <chrono>
#include <cstdint>

struct AutoDeliveryTiming {
  // How long an upload waits for BrevantoClient's answers to create and start.
  std::chrono::milliseconds createAnswerWait = std::chrono::seconds(60);
  // Checks of a running transfer, one per transfer interval, that may see
  // no event of it before BrevantoClient is asked whether it still runs.
  unsigned silentChecks = 3;
  // A failed portal call is retried for as long as the program runs; each
  // pause is twice the one before, from "rest-call-timeout" up to
  // maxBackoff times it, and stays there.
  std::uint32_t maxBackoff = 32;
  // Seconds (of the task scheduler) a page's state question waits for the
  // subscriptions to be settled before it is answered with what is known.
  std::uint32_t stateAnswerWait = 10;

  // The delay in seconds of retry `attempt` (0 for the first).
  std::uint32_t retryDelay(std::uint32_t base, unsigned attempt) const {
    std::uint64_t factor = 1;
    for (unsigned i = 0; i < attempt && factor < maxBackoff; ++i) factor *= 2;
    if (factor > maxBackoff) factor = maxBackoff;
    const std::uint64_t delay = static_cast<std::uint64_t>(base) * factor;
    return delay > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(delay);
  }
};
