#pragma once
// Recorders for the user program's in-process traffic: waiting until the
// command bus has delivered what was published, and keeping the notices of
// a notification center. Header only, so only tests that link `user_ui` (or
// the framework, for the bus) pay for it.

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
