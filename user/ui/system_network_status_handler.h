#pragma once
// Tells the user program when the portal's REST server becomes reachable or
// unreachable, so the proxy is detected again and BrevantoClient hears of
// the change. It keeps a current yes/no answer; on every change it reports
// it posts "NetworkActiveEvent" or "NetworkInactiveEvent", and a regained
// network also publishes "Network ip changed" (type 17) on the command bus.
//
// A thread of its own waits for the kernel's word that links, addresses or
// routes changed, probes the host again and reports when the probe's flags
// differ from the last ones. The start answer comes from the same rule as
// later changes. A regain within 2 s of the last reported one updates the
// answer but is not announced again; a loss is always announced.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/module/i_event_notifier.h"
#include "foundation/logging/logger.h"
#include "platform/network_change_source.h"
#include "user/ui/notification_center.h"

namespace network_notifications {
inline constexpr char kActive[] = "NetworkActiveEvent";
inline constexpr char kInactive[] = "NetworkInactiveEvent";
}  // namespace network_notifications

class SystemNetworkStatusHandler {
 public:
  using Clock = std::chrono::steady_clock;
  // Gains reported closer together than this are announced once.
  static constexpr std::chrono::milliseconds kGainDebounce{2000};
  // After a change the watcher waits this long for the burst to end.
  static constexpr std::chrono::milliseconds kSettle{50};

  struct Parts {
    // The kernel's change reports; none: nothing is watched after the start.
    std::unique_ptr<platform::NetworkChangeSource> changes;
    std::unique_ptr<platform::ReachabilityProbe> probe;
    // The command bus at the time of a publish; may throw when there is none.
    std::function<std::shared_ptr<IEventNotifier>()> bus;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  // Watches `host` (from "rest-server"); an empty host is never reachable.
  SystemNetworkStatusHandler(NotificationCenter& center, std::string host, Parts parts);
  // Stops the watching thread.
  ~SystemNetworkStatusHandler();
  SystemNetworkStatusHandler(const SystemNetworkStatusHandler&) = delete;
  SystemNetworkStatusHandler& operator=(const SystemNetworkStatusHandler&) = delete;

  // Once: the start answer, then the watching thread.
  void initializeStatus();
  // Ends and joins the watching thread; idempotent.
  void stop();

  bool isNetworkActive() const { return networkActive_.load(); }

  // One reachability report of the system.
  void handleNetworkStatus(std::uint32_t flags);
  // Reachable, and either no connection is required, or one is made on
  // traffic or on demand without a person's intervention.
  static bool determineNetworkReachability(std::uint32_t flags);

 private:
  void waitForNetworkConnectionEvent();
  void notifyNetworkActiveObservers();
  void notifyNetworkInactiveObservers();
  void publishEvent(UserCommandType type);

  NotificationCenter& center_;
  const std::string host_;
  Parts parts_;
  std::shared_ptr<logger::logger> logger_;
  std::atomic<bool> networkActive_{false};
  std::recursive_mutex mutex_;
  bool reportedGain_ = false;             // guarded by mutex_
  Clock::time_point lastReportedTime_{};  // guarded by mutex_
  std::uint32_t lastFlags_ = 0;           // the watching thread's
  std::once_flag started_;
  std::thread watcher_;
};
