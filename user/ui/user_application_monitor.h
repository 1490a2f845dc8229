#pragma once
// Ties the user interface to the life of the local link to BrevantoClient:
// owns the application state machine and the quit control, follows the
// network notices, and when the session with BrevantoClient ends, ends
// BrevantoClient and this program (ApplicationManager). Made before the
// link starts, so no session notice goes unobserved.

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/logging/logger.h"
#include "user/ui/application_manager.h"
#include "user/ui/notification_center.h"
#include "user/ui/user_application_control.h"
#include "user/ui/user_application_state_machine.h"

class UserApplicationMonitor {
 public:
  enum NetworkReachability : std::int64_t { kReachable = 0, kNotReachable = 1 };

  // `networkActive`: the network watcher's answer now.
  UserApplicationMonitor(NotificationCenter& center, bool networkActive,
                         std::shared_ptr<ApplicationManager> manager,
                         UserApplicationControl::Parts controlParts);
  ~UserApplicationMonitor();
  UserApplicationMonitor(const UserApplicationMonitor&) = delete;
  UserApplicationMonitor& operator=(const UserApplicationMonitor&) = delete;

  const std::shared_ptr<UserApplicationControl>& userApplicationControl() const { return control_; }
  const std::shared_ptr<UserApplicationStateMachine>& userApplicationStateMachine() const {
    return machine_;
  }
  // What ends BrevantoClient and this program; may be null.
  const std::shared_ptr<ApplicationManager>& applicationManager() const { return manager_; }
  void setUserTransferConfiguration(std::shared_ptr<UserTransferConfiguration> configuration);
  void addUserApplicationStateObserver(
      const std::shared_ptr<UserApplicationStateObserver>& observer);
  void removeUserApplicationStateObserver(
      const std::shared_ptr<UserApplicationStateObserver>& observer);
  UserApplicationState applicationState() const { return machine_->userApplicationState(); }
  NetworkReachability networkReachabilityState() const { return networkReachabilityState_.load(); }

 private:
  void handleSessionStart(const Notification& notification);
  void handleSessionEnd(const Notification& notification);

  NotificationCenter& center_;
  std::shared_ptr<ApplicationManager> manager_;
  std::shared_ptr<UserApplicationStateMachine> machine_;
  std::shared_ptr<UserApplicationControl> control_;
  std::atomic<NetworkReachability> networkReachabilityState_;
  std::shared_ptr<logger::logger> logger_;
  NotificationCenter::Token tokens_[4] = {};
};
