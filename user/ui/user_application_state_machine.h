#pragma once
// The one application state of the user program's interface: active,
// pausing, paused, resuming or shutting down. The quit flow moves it to
// SHUTTING_DOWN; "App State changed" messages on the command bus (type 1,
// parameter "appstate") move it between the pause and resume states. Every
// state entered, the same one again included, is announced to the
// registered observers in registration order.
//
// Usable from any thread. Announcements run one at a time, in the order the
// states were entered; an observer may enter a state, or add or remove
// observers, while it is told: those take effect from the next announcement.
// Observers are held weakly and dropped once gone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/i_event_notifier.h"
#include "foundation/logging/logger.h"

enum class UserApplicationState : std::int64_t {
  UNKNOWN = 0,
  UNAUTHENTICATED = 1,
  SIGNING_IN = 2,
  SIGNING_OUT = 3,
  PAUSING = 4,
  PAUSED = 5,
  SHUTTING_DOWN = 6,
  SHUT_DOWN = 7,
  RESUMING = 8,
  RESUMED_ACTIVE = 9,
};

class UserApplicationStateMachine;

class UserApplicationStateObserver {
 public:
  virtual ~UserApplicationStateObserver() = default;
  // An observer that does not override this is told nothing.
  virtual void stateMachineDidEnterApplicationState(UserApplicationStateMachine& machine,
                                                    UserApplicationState state) {}
};

class UserAppStateMachineObserver;

class UserApplicationStateMachine
    : public std::enable_shared_from_this<UserApplicationStateMachine> {
 public:
  // A machine in UNKNOWN whose bus observer listens on `bus` (none when
  // empty).
  static std::shared_ptr<UserApplicationStateMachine> create(std::shared_ptr<IEventNotifier> bus);
  ~UserApplicationStateMachine();

  // Every transition is accepted; always true.
  bool executeState(UserApplicationState state);
  // executeState for the bus observer.
  void receiveStateChange(UserApplicationState state);

  // Empty and already registered observers are ignored.
  void addUserApplicationStateObserver(
      const std::shared_ptr<UserApplicationStateObserver>& observer);
  // An observer never added changes nothing.
  void removeUserApplicationStateObserver(
      const std::shared_ptr<UserApplicationStateObserver>& observer);

  // "UNKNOWN" ... "RESUMED/ACTIVE"; "<UNKNOWN>" for any other value.
  static std::string nameForState(UserApplicationState state);

  UserApplicationState userApplicationState() const;
  // Stores without announcing.
  void setUserApplicationState(UserApplicationState state);

 private:
  UserApplicationStateMachine();

  std::shared_ptr<logger::logger> logger_;
  mutable std::mutex mutex_;
  UserApplicationState state_ = UserApplicationState::UNKNOWN;          // guarded by mutex_
  std::vector<std::weak_ptr<UserApplicationStateObserver>> observers_;  // guarded by mutex_
  // Held while a state is stored and announced; an observer may enter a
  // state from its callback.
  std::recursive_mutex announceMutex_;
  std::unique_ptr<UserAppStateMachineObserver> busObserver_;
};

// Maps "App State changed" messages onto the machine: "pausing", "paused",
// "resuming" and "resumed" (exactly so) enter PAUSING, PAUSED, RESUMING and
// RESUMED/ACTIVE; any other value, or none, changes nothing. Subscribed from
// construction to destruction; holds the machine weakly.
class UserAppStateMachineObserver {
 public:
  UserAppStateMachineObserver(std::weak_ptr<UserApplicationStateMachine> machine,
                              std::shared_ptr<IEventNotifier> bus);
  ~UserAppStateMachineObserver();
  UserAppStateMachineObserver(const UserAppStateMachineObserver&) = delete;
  UserAppStateMachineObserver& operator=(const UserAppStateMachineObserver&) = delete;

  static void onAppStateCommand(UserApplicationStateMachine& machine,
                                const UserCommandMessage& message);

 private:
  std::shared_ptr<IEventNotifier> bus_;
  std::uint64_t subscription_ = 0;
};
