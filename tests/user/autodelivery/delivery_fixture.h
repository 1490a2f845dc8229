#pragma once
// A user process as auto-delivery's set-up meets it: the portal stand-in
// with its two subscriptions ("ad-upload", "ad-download"), the portal
// account client, a command bus whose auto-delivery commands are recorded,
// and a task scheduler on a clock the test moves.

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "net/analytics/i_ga_reporter.h"
#include "tests/support/manual_task_scheduler.h"
#include "tests/support/portal_process.h"
#include "tests/support/wait.h"
#include "user/portal/dv_rest_client.h"
#include "user/shell/user_remote_cmd_channel.h"

namespace brevanto::test {

// The commands of the listed types, as the bus delivered them. What it
// records lives as long as the bus's handlers, which may still run after
// the recorder is gone.
class CommandRecorder {
 public:
  CommandRecorder(IEventNotifier& bus, const std::vector<UserCommandType>& types) : bus_(bus) {
    for (const UserCommandType type : types) {
      ids_.push_back(bus.subscribe(type, [seen = seen_](const UserCommandMessage& message) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->messages.push_back(message);
      }));
    }
  }
  ~CommandRecorder() {
    for (const auto id : ids_) bus_.unsubscribe(id);
  }
  // Everything published before the call, delivered.
  std::vector<UserCommandMessage> drained() {
    Latch delivered;
    const auto id = bus_.subscribe(UserCommandType::UNDEFINED,
                                   [&](const UserCommandMessage&) { delivered.open(); });
    bus_.notify(UserCommandMessage(UserCommandType::UNDEFINED));
    EXPECT_TRUE(delivered.wait());
    bus_.unsubscribe(id);
    std::lock_guard<std::mutex> lock(seen_->mutex);
    return seen_->messages;
  }
  std::vector<UserCommandType> types() {
    std::vector<UserCommandType> types;
    for (const auto& message : drained()) types.push_back(message.getType());
    return types;
  }
  bool awaitCount(UserCommandType type, std::size_t count) {
    return wait_until([&] {
      std::lock_guard<std::mutex> lock(seen_->mutex);
      std::size_t n = 0;
      for (const auto& message : seen_->messages) n += message.getType() == type ? 1 : 0;
      return n >= count;
    });
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<UserCommandMessage> messages;
  };
  IEventNotifier& bus_;
  std::vector<std::uint64_t> ids_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// An analytics reporter that keeps the actions it was given.
class ActionRecorder : public IGAReporter {
 public:
  void sendUpdateEvent(std::int32_t, const std::string&) override {}
  void sendHit(const Json::Value&) override {}
  void sendEvent(const std::string&, const std::string& action, const std::string&,
                 std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(action);
  }
  void cancelAllRequests() override {}
  std::vector<std::string> actions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return actions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};

class DeliveryFixture : public ::testing::Test {
 public:
  DeliveryFixture() {
    ioc::Container::add<IEventNotifier>(bus_);
    ioc::Container::add<TaskScheduler>(std::static_pointer_cast<TaskScheduler>(clock_));
    ioc::Container::add<IDVRestClient>(std::make_shared<DVRestClient>());
    // Not connected: what a generator sends is never answered.
    ioc::Container::add<IRemoteCmdChannel>(std::make_shared<UserRemoteCmdChannel>());
    std::filesystem::create_directories(local("download"));
    std::filesystem::create_directories(local("upload"));
    for (const char* id : {"ad-download", "ad-upload"}) {
      Json::Value fields;
      fields["folder"] = local(id + 3).string();
      fields["token"] = std::string("tok-") + id;
      fields["transferFrequency"] = 60;
      standin_.update_subscription(id, fields);
    }
  }
  ~DeliveryFixture() override { bus_->stop(); }

  std::filesystem::path local(const std::string& name) const {
    return process_.home().path() / "Auto-Delivery" / name;
  }
  std::shared_ptr<IJsonConfig> config() const { return ioc::Container::get<IJsonConfig>(); }

  PortalProcess process_;
  Standin& standin_ = process_.standin();
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<ManualTaskScheduler> clock_ = std::make_shared<ManualTaskScheduler>();
  CommandRecorder commands_{
      *bus_,
      {UserCommandType::SUBSCRIPTION_VALID, UserCommandType::SUBSCRIPTION_INVALID,
       UserCommandType::AUTO_DELIVERY_CONFIGURED, UserCommandType::AUTO_DELIVERY_NOT_CONFIGURED,
       UserCommandType::AUTO_DELIVERY_MONITOR_DONE}};
};

}  // namespace brevanto::test
