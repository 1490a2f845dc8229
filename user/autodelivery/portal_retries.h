#pragma once
// The waiting retries of failed portal calls of one kind (validating a
// stored subscription, ending a token's portal session). A portal that
// cannot be reached is tried again for as long as the program runs: each
// pause twice the one before, from "rest-call-timeout" up to the timing's
// cap, then at the cap. When the network comes back (runNow) every waiting
// retry runs at once instead of sleeping out its pause.
//
// Pauses are tasks of the task scheduler ("13TaskScheduler"). A retry runs
// once, on the scheduler's thread or on runNow's caller, whichever comes
// first. Held by a shared pointer; the scheduler's tasks hold it weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "user/autodelivery/auto_delivery_timing.h"

class PortalRetries : public std::enable_shared_from_this<PortalRetries> {
 public:
  // Runs attempt number `attempt` (1 for the first retry).
  using Retry = std::function<void(unsigned attempt)>;

  explicit PortalRetries(AutoDeliveryTiming timing) : timing_(timing) {}

  // Waits the pause after failed attempt `attempt` (0: the first call),
  // then runs `retry` with attempt + 1. Returns the pause in seconds.
  std::uint32_t schedule(unsigned attempt, Retry retry);
  // Runs every waiting retry now, on the caller's thread.
  void runNow();
  std::size_t waiting() const;

 private:
  struct Waiting {
    std::string task;
    unsigned attempt = 0;
    Retry retry;
  };
  void fire(std::uint64_t ticket);

  const AutoDeliveryTiming timing_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Waiting> waiting_;
  std::uint64_t next_ = 0;
};
