#pragma once
// A message provider as the user program runs it, for the session tests: a
// real command bus in the module registry, the provider initialized on it,
// the "Session timeout" commands it raises, and an inbox of the page
// requests its subscribers received.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "tests/support/wait.h"
#include "user/messaging/msg_provider.h"

namespace brevanto::test {

// What subscribers received, from any thread.
class Inbox {
 public:
  MsgProvider::Handler handler() {
    return [this](const MessagingService::SessionMessage& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(m);
    };
  }
  std::vector<MessagingService::SessionMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  bool waitFor(std::size_t count) const {
    return wait_until([&] { return messages().size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MessagingService::SessionMessage> messages_;
};

class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ioc::Container::clear();
    bus = std::make_shared<EventNotifier>();
    ioc::Container::add<IEventNotifier>(bus);
    timeoutSubscription =
        bus->subscribe(UserCommandType::SESSION_TIMEOUT, [this](const UserCommandMessage& m) {
          std::lock_guard<std::mutex> lock(mutex);
          timeouts.push_back(m);
        });
    provider = std::make_shared<MsgProvider>();
    provider->initialize();
    provider->start();
  }

  void TearDown() override {
    provider->stop();
    provider.reset();
    bus->unsubscribe(timeoutSubscription);
    ioc::Container::clear();
    bus.reset();  // its delivery thread ends here
    std::lock_guard<std::mutex> lock(mutex);
    timeouts.clear();
  }

  std::vector<UserCommandMessage> sessionTimeouts() {
    std::lock_guard<std::mutex> lock(mutex);
    return timeouts;
  }

  bool sessionGone(const std::string& id) {
    return wait_until([&] {
      auto ids = provider->sessionService().sessionIds();
      return std::find(ids.begin(), ids.end(), id) == ids.end();
    });
  }

  std::shared_ptr<EventNotifier> bus;
  std::uint64_t timeoutSubscription = 0;
  std::shared_ptr<MsgProvider> provider;
  std::mutex mutex;
  std::vector<UserCommandMessage> timeouts;
};

}  // namespace brevanto::test
