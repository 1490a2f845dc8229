/*
 * Builds the state machine and the quit control on the same bus, then listens on the notification
 * center for session and network notices. Network notices only update an atomic flag, a session
 * start is only logged, and a session end is passed to the application manager. The center is held
 * by reference and must outlive the monitor.
 */
#include "user/ui/user_application_monitor.h"

#include "user/ui/session_event_bridges.h"
#include "user/ui/system_network_status_handler.h"

// Members are initialized in declaration order, so machine_ copies the bus out of controlParts
// before control_ moves the whole struct away. Swapping those two members would hand the machine
// an empty bus.
UserApplicationMonitor::UserApplicationMonitor(NotificationCenter& center, bool networkActive,
                                               std::shared_ptr<ApplicationManager> manager,
                                               UserApplicationControl::Parts controlParts)
    : center_(center),
      manager_(std::move(manager)),
      machine_(UserApplicationStateMachine::create(controlParts.bus)),
      control_(UserApplicationControl::create(machine_, std::move(controlParts))),
      networkReachabilityState_(networkActive ? kReachable : kNotReachable),
      logger_(logger::getLogger("UserApplicationMonitor")) {
  // Registered last, when the members the handlers use are ready, because the handlers capture
  // this.
  tokens_[0] = center_.addObserver(session_notifications::kSessionStart,
                                   [this](const Notification& n) { handleSessionStart(n); });
  tokens_[1] = center_.addObserver(session_notifications::kSessionEnd,
                                   [this](const Notification& n) { handleSessionEnd(n); });
  tokens_[2] = center_.addObserver(network_notifications::kActive, [this](const Notification&) {
    networkReachabilityState_ = kReachable;
  });
  tokens_[3] = center_.addObserver(network_notifications::kInactive, [this](const Notification&) {
    networkReachabilityState_ = kNotReachable;
  });
}

UserApplicationMonitor::~UserApplicationMonitor() {
  // Each handler holds a raw this, so all four must be removed before the members go.
  for (NotificationCenter::Token token : tokens_) center_.removeObserver(token);
}

void UserApplicationMonitor::setUserTransferConfiguration(
    std::shared_ptr<UserTransferConfiguration> configuration) {
  control_->setUserTransferConfiguration(std::move(configuration));
}

void UserApplicationMonitor::addUserApplicationStateObserver(
    const std::shared_ptr<UserApplicationStateObserver>& observer) {
  // Reaches the same list as the control's method of this name, so an observer added through both
  // is still told once.
  machine_->addUserApplicationStateObserver(observer);
}

void UserApplicationMonitor::removeUserApplicationStateObserver(
    const std::shared_ptr<UserApplicationStateObserver>& observer) {
  machine_->removeUserApplicationStateObserver(observer);
}

void UserApplicationMonitor::handleSessionStart(const Notification&) {
  if (logger_->isEnabled(logger::INFO)) logger_->info(" ------- SESSION START -------");
}

void UserApplicationMonitor::handleSessionEnd(const Notification&) {
  if (logger_->isEnabled(logger::INFO)) logger_->info(" ------- SESSION END -------");
  // With no manager the session end is only logged.
  if (manager_) manager_->terminateApplication();
}
