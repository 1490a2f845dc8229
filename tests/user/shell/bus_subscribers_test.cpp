// The user program's command-bus subscribers and the deliveries the bus
// queued for them before they went: the bus still runs those after an
// unsubscription, so each subscriber that stops and is destroyed while one
// of its deliveries waits must never be reached by it (under
// AddressSanitizer a reach is a use after free).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/process/event_notifier.h"
#include "requests/subscription/dv_user_subscription.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "user/autodelivery/network_folder_listener.h"
#include "user/lifecycle/system_command_user_controller.h"
#include "user/ui/auto_delivery_gui_adapter.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

// The bus and the channel go into the container before a test body creates a subscriber; the pool
// is not registered there and is handed over directly.
class BusSubscribersTest : public ::testing::Test {
 protected:
  BusSubscribersTest() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(registerJsonConfig(home_.dir(), "{}"));
    ioc::Container::add<IEventNotifier>(bus_);
    ioc::Container::add<IRemoteCmdChannel>(std::static_pointer_cast<IRemoteCmdChannel>(channel_));
  }
  // Everything that runs work is stopped while the container still has its entries, so whatever
  // finishes during the stops can still look them up; clearing comes last.
  ~BusSubscribersTest() override {
    pool_->stopAll();
    channel_->stop();
    bus_->stop();
    ioc::Container::clear();
  }

  // Stops and destroys what `make` made while `message` waits behind a
  // delivery that holds the bus's thread; then lets the bus go on.
  void endWhileQueued(const std::function<std::function<void()>()>& make,
                      const UserCommandMessage& message) {
    // The handler below shares ownership of the gate, so that latch lives as long as the handler
    // that waits on it, even when a failed assertion ends this function early.
    Latch holding;
    auto gate = std::make_shared<Latch>();
    const auto blocker =
        bus_->subscribe(UserCommandType::UNDEFINED, [&holding, gate](const UserCommandMessage&) {
          holding.open();
          gate->wait();
        });
    // The subscriber has to exist before `message` is queued, or the bus would have nothing of its
    // own to deliver late.
    const std::function<void()> end = make();
    bus_->notify(UserCommandMessage(UserCommandType::UNDEFINED));
    // Only once the blocker is known to be running is it certain that the next message stays in
    // the queue behind it.
    ASSERT_TRUE(holding.wait());
    bus_->notify(message);
    // The gate is still shut here, so the subscriber goes while its delivery waits. Opening the
    // gate first would let the delivery run early and the test would prove nothing.
    end();
    gate->open();
    EXPECT_TRUE(drain_bus(*bus_));
    bus_->unsubscribe(blocker);
  }

  TempHome home_;
  TempDir folder_;
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<RemoteCmdChannel> channel_ = std::make_shared<RemoteCmdChannel>();
  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool_ =
      std::make_shared<bv::qsk::BroadcastSignalPool>();
};

UserCommandMessage subscriptionMessage(UserCommandType type) {
  DVUserSubscription subscription;
  subscription.setAutoDeliveryId("ad-upload");
  subscription.setEmailAddress("dana@dovrane.example");
  auto portal = subscription.getPortalSubscription();
  portal->setPortalUrl("demo");
  portal->setFolder("/home/dana/outbox");
  portal->setTransferDirection("UPLOAD");
  return subscription.toCommandMessage(type);
}

TEST_F(BusSubscribersTest, ADeliveryQueuedBeforeASubscriberWentNeverReachesIt) {
  struct Case {
    const char* shows;
    std::function<std::function<void()>()> make;
    UserCommandMessage message;
  };
  UserCommandMessage networkDown(UserCommandType::NETWORK_CONNECTIVITY_CHANGED);
  networkDown.setParam(user_command_params::kNetworkIsConnected, "false");
  // Two lines in the layout of Linux's mountinfo: the root on ext4 as mount 22, and below it mount
  // 40, which puts the temporary folder on nfs4. The path is made canonical because such a table
  // lists resolved paths.
  const fs::path table = folder_.write(
      "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 0:40 / " +
                       fs::canonical(folder_.path()).string() + " rw - nfs4 filer:/export rw\n");
  const Case cases[] = {
      {"the network folder listener",
       [&]() -> std::function<void()> {
         auto listener = std::make_shared<LinuxNetworkFolderListener>(
             fileops::FilePath(folder_.str()), pool_, table.string());
         listener->start();
         // Guards against an empty case: a listener that never subscribed would pass without being
         // tested.
         EXPECT_TRUE(listener->isSubscribed());
         // The lambda is mutable so that it can reset its own copy of the pointer. The local one
         // is gone once `make` returns, so this reset drops the test's last reference.
         return [listener]() mutable {
           listener->stop();
           listener.reset();
         };
       },
       networkDown},
      {"the auto-delivery menu",
       [&]() -> std::function<void()> {
         auto menu = std::make_shared<ui::AutoDeliveryGuiAdapter>(
             [] { return ioc::Container::get<IEventNotifier>(); });
         menu->subscribe();
         return [menu]() mutable {
           menu->unsubscribe();
           menu.reset();
         };
       },
       subscriptionMessage(UserCommandType::AUTO_DELIVERY_CONFIGURED)},
      {"the system commands",
       [&]() -> std::function<void()> {
         auto controller = std::make_shared<SystemCommandUserController>();
         controller->start();
         return [controller]() mutable {
           controller->stop();
           controller.reset();
         };
       },
       UserCommandMessage(UserCommandType::NETWORK_IP_CHANGED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // A fatal assertion inside the helper leaves only the helper, so the remaining cases still
    // run.
    endWhileQueued(c.make, c.message);
  }
}

}  // namespace
}  // namespace brevanto::test
