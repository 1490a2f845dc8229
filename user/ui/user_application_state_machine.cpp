/*
 * Stores the current application state and announces each state entered through executeState to
 * weakly held observers. Direct calls and bus messages meet in executeState; the bus side goes
 * through UserAppStateMachineObserver, which translates words into states. Two locks divide the
 * work: announceMutex_ is taken first and spans a whole announcement, while mutex_ guards the
 * state and the list and is never held during a callback.
 */
#include "user/ui/user_application_state_machine.h"

#include <array>
#include <utility>

namespace {

// clang-format off
constexpr std::array<const char*, 10> kStateNames = {
    "UNKNOWN", "UNAUTHENTICATED", "SIGNING_IN", "SIGNING_OUT", "PAUSING",
    "PAUSED", "SHUTTING_DOWN", "SHUT_DOWN", "RESUMING", "RESUMED/ACTIVE",
};

// The only states a bus message can enter. The comparison is exact, so "Paused" matches no row.
const struct {
  const char* word;
  UserApplicationState state;
} kAppStateWords[] = {
    {"pausing",  UserApplicationState::PAUSING},
    {"paused",   UserApplicationState::PAUSED},
    {"resuming", UserApplicationState::RESUMING},
    {"resumed",  UserApplicationState::RESUMED_ACTIVE},
};
// clang-format on

}  // namespace

UserApplicationStateMachine::UserApplicationStateMachine()
    : logger_(logger::getLogger("UserApplicationStateMachine")) {}

UserApplicationStateMachine::~UserApplicationStateMachine() = default;

std::shared_ptr<UserApplicationStateMachine> UserApplicationStateMachine::create(
    std::shared_ptr<IEventNotifier> bus) {
  // The machine must be owned by a shared_ptr before the bus observer is made, because that
  // observer keeps a weak pointer to it.
  std::shared_ptr<UserApplicationStateMachine> machine(new UserApplicationStateMachine());
  if (bus)
    machine->busObserver_ = std::make_unique<UserAppStateMachineObserver>(machine, std::move(bus));
  return machine;
}

bool UserApplicationStateMachine::executeState(UserApplicationState state) {
  // Recursive, so that an observer may enter a state from its callback on this thread; a plain
  // mutex would deadlock there. Other threads wait until the announcement is over.
  std::lock_guard<std::recursive_mutex> announcing(announceMutex_);
  // Strong references taken under the lock keep each observer alive until the round ends. One that
  // is removed meanwhile may still be told once, and one that is added waits for the next state.
  std::vector<std::shared_ptr<UserApplicationStateObserver>> told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    for (const auto& weak : observers_) {
      if (auto observer = weak.lock()) told.push_back(std::move(observer));
    }
  }
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("-[UserApplicationStateMachine executeState:]",
                   " Entered UserApplicationState: ", nameForState(state));
  }
  // Runs with mutex_ released, because callbacks may read the state or change the list, and both
  // take that lock. Observers should rely on the state passed to them, since the stored one may
  // already have moved on.
  for (const auto& observer : told) observer->stateMachineDidEnterApplicationState(*this, state);
  return true;
}

void UserApplicationStateMachine::receiveStateChange(UserApplicationState state) {
  executeState(state);
}

void UserApplicationStateMachine::addUserApplicationStateObserver(
    const std::shared_ptr<UserApplicationStateObserver>& observer) {
  if (!observer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries are cleared on each add and remove, so the list does not grow with dead
  // observers. A new observer is not told the current state; it has to ask for it.
  std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : observers_) {
    if (weak.lock() == observer) return;
  }
  observers_.push_back(observer);
}

void UserApplicationStateMachine::removeUserApplicationStateObserver(
    const std::shared_ptr<UserApplicationStateObserver>& observer) {
  if (!observer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(observers_, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held == observer;
  });
}

std::string UserApplicationStateMachine::nameForState(UserApplicationState state) {
  // Compared as unsigned, so negative values fall outside too.
  const auto index = static_cast<std::uint64_t>(state);
  // RESUMED_ACTIVE is 9 and picks the last name; 10, or -1 turned into a huge unsigned number,
  // gives "<UNKNOWN>".
  return index < kStateNames.size() ? kStateNames[index] : "<UNKNOWN>";
}

UserApplicationState UserApplicationStateMachine::userApplicationState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Does not take announceMutex_, so it can change the state while another one is still being
// announced.
void UserApplicationStateMachine::setUserApplicationState(UserApplicationState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

UserAppStateMachineObserver::UserAppStateMachineObserver(
    std::weak_ptr<UserApplicationStateMachine> machine, std::shared_ptr<IEventNotifier> bus)
    : bus_(std::move(bus)) {
  // Captures the weak pointer and not this, so a message that finds the machine gone is dropped.
  subscription_ = bus_->subscribe(UserCommandType::APP_STATE_CHANGED,
                                  [machine](const UserCommandMessage& message) {
                                    if (auto held = machine.lock())
                                      onAppStateCommand(*held, message);
                                  });
}

UserAppStateMachineObserver::~UserAppStateMachineObserver() { bus_->unsubscribe(subscription_); }

void UserAppStateMachineObserver::onAppStateCommand(UserApplicationStateMachine& machine,
                                                    const UserCommandMessage& message) {
  const std::string word = message.getParam(user_command_params::kAppState);
  for (const auto& row : kAppStateWords) {
    if (word == row.word) {
      machine.receiveStateChange(row.state);
      return;
    }
  }
}
