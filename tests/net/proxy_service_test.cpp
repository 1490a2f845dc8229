/*
 * Checks that the proxy service looks up the system proxy on request and again when the bus
 * reports a changed network address. Tests set proxy variables through ProxySettings, drive the
 * service directly or by commands on the bus, and judge the outcome by getProxy and by counting
 * captured log lines. Commands are handled on the bus's own worker, so a test drains the bus
 * before it counts. The service is given only a detector, so it gets the configuration and the bus
 * through the registry.
 */
#include "net/proxy/proxy_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config.h"
#include "framework/process/event_notifier.h"
#include "tests/net/proxy_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempHome;

// A process's modules as the proxy service meets them: the configuration
// (portal "portal.test", so the looked-up target is https://api.portal.test)
// and the command bus, both in the registry.
class ProxyServiceTest : public ::testing::Test {
 protected:
  ProxyServiceTest() {
    ioc::Container::add<IEventNotifier>(bus_);
    service_ = net_test::register_proxy_service(home_);
  }
  ~ProxyServiceTest() override {
    // This runs also after tests that never called start or have already called stop, so stop has
    // to accept both.
    service_->stop();
    // The registry is static and outlives the fixture; entries left in it would still be there for
    // the next test in the process.
    ioc::Container::clear();
  }

  // Returns once every notice sent before has been handled: the bus delivers
  // in order on one worker.
  void drainBus() {
    Latch drained;
    auto id = bus_->subscribe(UserCommandType::UNDEFINED, [&](const UserCommandMessage&) { drained.open(); });
    bus_->notify(UserCommandMessage(UserCommandType::UNDEFINED));
    ASSERT_TRUE(drained.wait());
    // The handler refers to the latch on this stack frame, so it has to leave the bus before the
    // function returns.
    bus_->unsubscribe(id);
  }
  // A completed detection logs one of these two lines whether or not it found a proxy, so their
  // sum counts detections. A failed one adds nothing.
  std::size_t detections() const {
    return capture_.count(logger::DEBUG, "No proxy detected") + capture_.count(logger::DEBUG, "Detected proxy");
  }

  TempHome home_;
  net_test::ProxySettings settings_;
  LogCapture capture_;
  // detections() counts DEBUG lines, so the level has to let them through.
  ScopedLoggerLevel detectorLevel_{"ProxyDetectorItf", logger::DEBUG};
  ScopedLoggerLevel serviceLevel_{"ProxyService", logger::INFO};
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<ProxyService> service_;
};

TEST_F(ProxyServiceTest, DetectsThePortalsProxyWhenItInitialises) {
  settings_.set("https_proxy", "http://proxy.test:3128");
  EXPECT_EQ(service_->getName(), "ProxyService");
  EXPECT_FALSE(service_->getProxy()) << "nothing detected before initialize";
  service_->initialize();
  auto proxy = service_->getProxy();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->getUrl(), "http://proxy.test:3128");
  EXPECT_NE(proxy, service_->getProxy()) << "every caller gets a copy of its own";
  // The key is the mangled type name: the length of "ProxyService", 12, and then the name itself.
  EXPECT_EQ(ioc::Container::keyOf<ProxyService>(), "12ProxyService");

  // https_proxy is still set, so an empty result can only come from the exemption matching the
  // looked-up host.
  settings_.set("no_proxy", "api.portal.test");
  service_->detectProxy();
  EXPECT_FALSE(service_->getProxy()) << "the target is the configured portal's API host";
}

TEST_F(ProxyServiceTest, ReDetectsWhenTheNetworkAddressChanges) {
  settings_.set("https_proxy", "http://proxy.test:3128");
  service_->initialize();
  service_->start();
  auto earlier = service_->getProxy();
  ASSERT_TRUE(earlier);

  settings_.unset("https_proxy");
  // The detection made by initialize is already in the log, so only the difference from here on
  // counts.
  const std::size_t before = detections();
  bus_->notify(UserCommandMessage(UserCommandType::NETWORK_IP_CHANGED));
  bus_->notify(UserCommandMessage(UserCommandType::NETWORK_IP_CHANGED));
  drainBus();
  EXPECT_EQ(detections() - before, 2u) << "two notices, two complete detections";
  EXPECT_EQ(capture_.count(logger::INFO, "Network changed. Re-detecting proxy"), 2u);
  EXPECT_FALSE(service_->getProxy()) << "the proxy was switched off";
  EXPECT_EQ(earlier->getUrl(), "http://proxy.test:3128") << "a copy handed out keeps its values";
}

TEST_F(ProxyServiceTest, OtherCommandsAndCommandsAfterStopDetectNothing) {
  service_->initialize();
  service_->start();
  const std::size_t before = detections();
  bus_->notify(UserCommandMessage(UserCommandType::NETWORK_CONNECTIVITY_CHANGED));
  bus_->notify(UserCommandMessage(UserCommandType::APP_STATE_CHANGED));
  drainBus();
  EXPECT_EQ(detections(), before);

  service_->stop();
  bus_->notify(UserCommandMessage(UserCommandType::NETWORK_IP_CHANGED));
  drainBus();
  EXPECT_EQ(detections(), before);
}

TEST_F(ProxyServiceTest, AFailedReDetectionStaysInsideTheModule) {
  service_->initialize();
  service_->start();
  // The fixture's own pointers keep the bus and the service alive, and the subscription stays in
  // place, so the next notice still reaches the service.
  ioc::Container::clear();  // the configuration and the bus are gone from the registry
  bus_->notify(UserCommandMessage(UserCommandType::NETWORK_IP_CHANGED));
  drainBus();
  // "map::at" is the text of the std::out_of_range thrown by the failed lookup. On the bus's
  // worker it is caught and logged, while a direct initialize lets it reach the caller.
  EXPECT_EQ(capture_.count(logger::ERROR, "Proxy detection failed: map::at"), 1u);
  EXPECT_THROW(service_->initialize(), std::out_of_range) << "initialisation fails without the configuration";
  EXPECT_NO_THROW(service_->stop()) << "it leaves the bus it subscribed to";
  bus_->notify(UserCommandMessage(UserCommandType::NETWORK_IP_CHANGED));
  drainBus();
  EXPECT_EQ(capture_.count(logger::INFO, "Network changed"), 1u) << "unsubscribed";
}

}  // namespace
