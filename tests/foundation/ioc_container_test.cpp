/*
 * Checks a process-wide registry that keeps shared modules under string keys derived from their
 * types. The tests add an object under an interface type, look it up by that type and compare raw
 * pointers to see that the same object comes back. The registry is static state, so the fixture
 * empties it after each test; otherwise a module left by one test could answer a lookup in the
 * next.
 */
#include "foundation/module/ioc_container.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/config/i_json_config.h"
#include "foundation/module/i_process_module.h"

// Registered types are classes at global scope, as the keys expect.
class IAppTransferEventBroker {
 public:
  virtual ~IAppTransferEventBroker() = default;
};

class TransferZELKEventBus : public IAppTransferEventBroker {};

class IEventNotifier {};

namespace {

class ModuleRegistry : public ::testing::Test {
 protected:
  void TearDown() override { ioc::Container::clear(); }
};

// The count covers the letters of the bare name: IJsonConfig has 11, hence "11IJsonConfig". This
// is how the Itanium C++ ABI encodes a class at global scope.
TEST_F(ModuleRegistry, KeysAreTheLengthOfTheTypeNameFollowedByTheName) {
  EXPECT_EQ(ioc::Container::keyOf<IJsonConfig>(), "11IJsonConfig");
  EXPECT_EQ(ioc::Container::keyOf<IEventNotifier>(), "14IEventNotifier");
  EXPECT_EQ(ioc::Container::keyOf<IProcessModule>(), "14IProcessModule");
  EXPECT_EQ(ioc::Container::keyOf<IAppTransferEventBroker>(), "23IAppTransferEventBroker");
}

TEST_F(ModuleRegistry, ALookupOfAnUnregisteredTypeThrowsOutOfRange) {
  try {
    ioc::Container::get<IAppTransferEventBroker>();
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // The text is compared exactly, both blanks after the second colon included.
    EXPECT_STREQ(e.what(), "map::at:  key not found");
  }
}

TEST_F(ModuleRegistry, AnInterfaceKeyAndTheClassKeyAreDifferentEntries) {
  auto bus = std::make_shared<TransferZELKEventBus>();
  ioc::Container::add<IAppTransferEventBroker>(bus);
  EXPECT_EQ(ioc::Container::get<IAppTransferEventBroker>().get(), bus.get());
  // The object's real class does not matter to the lookup; only the type named in add does.
  EXPECT_THROW(ioc::Container::get<TransferZELKEventBus>(), std::out_of_range);
}

TEST_F(ModuleRegistry, ASecondRegistrationReplacesTheFirst) {
  auto first = std::make_shared<TransferZELKEventBus>();
  auto second = std::make_shared<TransferZELKEventBus>();
  ioc::Container::add<IAppTransferEventBroker>(first);
  ioc::Container::add<IAppTransferEventBroker>(second);
  EXPECT_EQ(ioc::Container::get<IAppTransferEventBroker>().get(), second.get());
  EXPECT_EQ(first.use_count(), 1);  // the registry let go of the first
}

TEST_F(ModuleRegistry, ClearingEmptiesTheRegistryAndReleasesTheModules) {
  auto bus = std::make_shared<TransferZELKEventBus>();
  std::weak_ptr<TransferZELKEventBus> watched = bus;
  // Moving hands over the test's only strong reference, so the weak pointer can expire only when
  // the registry lets go.
  ioc::Container::add<IAppTransferEventBroker>(std::move(bus));
  ioc::Container::clear();
  EXPECT_TRUE(watched.expired());
  EXPECT_THROW(ioc::Container::get<IAppTransferEventBroker>(), std::out_of_range);
}

}  // namespace
