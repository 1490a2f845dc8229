#pragma once
// Carries out the user's request to quit. The request travels the command bus
// (type 9, "Quit") to the system-command controller, which asks
// BrevantoClient to shut down; its answer decides:
//   "ok"           no transfers: the state becomes SHUTTING_DOWN and the
//                  program ends when BrevantoClient closes the link;
//   "error"        transfers in progress: an alert says so and nothing ends;
//   anything else  ("timeout", ""): the reply's "quitError" is logged, the
//                  state becomes SHUTTING_DOWN, BrevantoWatchdog and then
//                  BrevantoClient are ended, and so is this program, even
//                  when ending them failed.
// A maintenance shutdown (type 13, status "ok") takes the "ok" road.
//
// The answers arrive on the threads that deliver them; only the alert moves
// to the main thread (in default mode, so it waits for an open modal).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/i_event_notifier.h"
#include "framework/process_control/i_process_manipulator.h"
#include "user/ui/screen.h"
#include "user/ui/user_application_state_machine.h"
#include "user/ui/user_interface_configuration.h"

namespace quit_texts {
inline constexpr char kTransfersInProgress[] =
    "You have Brevanto App transfers in progress. Please cancel your transfers and try again.";
inline constexpr char kOk[] = "OK";
inline constexpr int kAccessoryWidth = 320;
}  // namespace quit_texts

class ApplicationStateObserver;

class UserApplicationControl : public std::enable_shared_from_this<UserApplicationControl> {
 public:
  struct Parts {
    std::shared_ptr<IEventNotifier> bus;
    // Shows the alert; must outlive the control.
    ui::Screen* screen = nullptr;
    // A new manipulator for the kills; may throw.
    std::function<std::unique_ptr<IProcessManipulator>()> makeManipulator;
    // Ends this program (its main loop), from any thread.
    std::function<void()> terminateApplication;
  };

  // Subscribed to maintenance shutdowns from here on.
  static std::shared_ptr<UserApplicationControl> create(
      std::shared_ptr<UserApplicationStateMachine> machine, Parts parts);
  ~UserApplicationControl();

  // The menu's Quit entry; returns at once.
  void requestApplicationQuit();
  void activeTransferExist(bool exist);
  void errorQuitting(const std::string& text);

  void addUserApplicationStateObserver(
      const std::shared_ptr<UserApplicationStateObserver>& observer);
  void removeUserApplicationStateObserver(
      const std::shared_ptr<UserApplicationStateObserver>& observer);
  UserApplicationState applicationState() const;
  const std::shared_ptr<UserApplicationStateMachine>& userApplicationStateMachine() const {
    return machine_;
  }

  void setUserTransferConfiguration(std::shared_ptr<UserTransferConfiguration> configuration);
  std::shared_ptr<UserTransferConfiguration> userTransferConfiguration() const;

 private:
  UserApplicationControl(std::shared_ptr<UserApplicationStateMachine> machine, Parts parts);
  void executeQuitApplication();
  void showTransfersInProgressAlert();

  std::shared_ptr<UserApplicationStateMachine> machine_;
  Parts parts_;
  std::shared_ptr<logger::logger> logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<UserTransferConfiguration> configuration_;  // guarded by mutex_
  std::unique_ptr<ApplicationStateObserver> observer_;
};

// The control's companion on the command bus: sends the quit request and
// hands the answer (or a maintenance shutdown) back. Holds the control
// weakly; subscribed from construction to destruction.
class ApplicationStateObserver {
 public:
  ApplicationStateObserver(std::weak_ptr<UserApplicationControl> control,
                           std::shared_ptr<IEventNotifier> bus);
  ~ApplicationStateObserver();
  ApplicationStateObserver(const ApplicationStateObserver&) = delete;
  ApplicationStateObserver& operator=(const ApplicationStateObserver&) = delete;

  void requestQuit();
  static void onQuitReply(UserApplicationControl& control, const UserCommandMessage& reply);

 private:
  std::weak_ptr<UserApplicationControl> control_;
  std::shared_ptr<IEventNotifier> bus_;
  std::uint64_t subscription_ = 0;
};
