#pragma once
// What a callback that may outlive its owner reaches the owner through: the
// command bus still runs deliveries queued before an unsubscription, a task
// scheduler may fire a task while its owner goes. The owner makes one
// Presence, hands out callbacks made with bind, and calls leave() first in
// its stop and destructor (the Presence's own destructor leaves too, but
// only after the owner's members have gone). Once leave() returns, no
// callback reaches the owner; a call under way on another thread is waited
// for, one on the leaving thread itself (a handler that stops its owner)
// is not.
//
//   presence_(this) ... bus->subscribe(type, presence_.bind(&Owner::onMessage));
//   ~Owner() { presence_.leave(); bus->unsubscribe(...); }
//
// Calls through one Presence run one at a time. leave() must not be called
// while holding a lock that a callback takes.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

template <typename Owner>
class Presence {
 public:
  explicit Presence(Owner* owner) : state_(std::make_shared<State>(owner)) {}
  ~Presence() { leave(); }
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // A callable that runs `member` (a member function of Owner, or any
  // callable taking Owner& first) with the call's arguments while the owner
  // is present, and does nothing afterwards.
  template <typename Member>
  auto bind(Member member) const {
    return [state = state_, member](auto&&... args) {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      if (state->owner == nullptr) return;
      if constexpr (std::is_member_function_pointer_v<Member>) {
        (state->owner->*member)(std::forward<decltype(args)>(args)...);
      } else {
        member(*state->owner, std::forward<decltype(args)>(args)...);
      }
    };
  }

  void leave() {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->owner = nullptr;
  }
  bool present() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    return state_->owner != nullptr;
  }

 private:
  struct State {
    explicit State(Owner* o) : owner(o) {}
    // Recursive: a callback may make its owner leave.
    std::recursive_mutex mutex;
    Owner* owner;
  };
  std::shared_ptr<State> state_;
};
