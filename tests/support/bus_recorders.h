#pragma once
// Recorders for the user program's in-process traffic: waiting until the
// command bus has delivered what was published, and keeping the notices of
// a notification center. Header only, so only tests that link `user_ui` (or
// the framework, for the bus) pay for it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/i_event_notifier.h"
#include "tests/support/wait.h"
#include "user/ui/notification_center.h"

namespace brevanto::test {

// Waits (bounded) until the bus has delivered everything published before
// the call: one marker goes behind it on the bus's one thread.
inline bool drain_bus(IEventNotifier& bus) {
  Latch delivered;
  const auto id = bus.subscribe(UserCommandType::UNDEFINED, [&](const UserCommandMessage&) { delivered.open(); });
  bus.notify(UserCommandMessage(UserCommandType::UNDEFINED));
  const bool drained = delivered.wait();
  bus.unsubscribe(id);
  return drained;
}

// The messages of some types the bus delivers, in order, from any thread;
// unsubscribes when it goes.
class CommandRecorder {
 public:
  CommandRecorder(std::shared_ptr<IEventNotifier> bus, const std::vector<UserCommandType>& types)
      : bus_(std::move(bus)) {
    for (const UserCommandType type : types) {
      ids_.push_back(bus_->subscribe(type, [this](const UserCommandMessage& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(m);
      }));
    }
  }
  ~CommandRecorder() {
    for (const auto id : ids_) bus_->unsubscribe(id);
  }
  CommandRecorder(const CommandRecorder&) = delete;
  CommandRecorder& operator=(const CommandRecorder&) = delete;

  std::vector<UserCommandMessage> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Waits (bounded) until `count` messages have arrived.
  bool waitFor(std::size_t count) {
    return wait_until([&] { return seen().size() >= count; });
  }
  std::vector<UserCommandType> types() const {
    std::vector<UserCommandType> out;
    for (const auto& m : seen()) out.push_back(m.getType());
    return out;
  }

 private:
  std::shared_ptr<IEventNotifier> bus_;
  std::vector<std::uint64_t> ids_;
  mutable std::mutex mutex_;
  std::vector<UserCommandMessage> seen_;
};

// The names of the notices posted under `names`, in order, from any thread.
class NoticeRecorder {
 public:
  NoticeRecorder(NotificationCenter& center, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      center.addObserver(name, [this](const Notification& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(n.name);
      });
    }
  }
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

}  // namespace brevanto::test
