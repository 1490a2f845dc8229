#pragma once
// A user process as the portal calls meet it (tests/support/portal_process.h)
// with a command bus, an auto-delivery subscription of the stand-in's
// "demo" portal whose local folder is a temporary one, and a record of the
// "Subscription invalid" commands the calls raise.

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "requests/auto_delivery_transfer_request.h"
#include "requests/subscription/dv_user_subscription.h"
#include "tests/support/log_capture.h"
#include "tests/support/portal_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace brevanto::test {

inline constexpr char kSessionToken[] = "t-1001";

// A request as auto-delivery holds it once the portal gave its configuration
// (`text`) and its transfer id.
inline std::shared_ptr<AutoDeliveryTransferRequest> deliveryRequest(
    const std::string& text =
        R"({"packageId":"P1","downloadId":"D1","files":[{"fileId":"F1"},{"fileId":"F2"}],"transferConfig":{}})",
    const std::string& dvId = "T1") {
  auto request = std::make_shared<AutoDeliveryTransferRequest>(text);
  request->setDvId(dvId);
  return request;
}

inline Json::Value parsedJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(json_forms::read(text, value)) << text;
  return value;
}

inline constexpr const char* kLoggers[] = {"DVRestRequestBuilder",
                                           "DVRestClient",
                                           "DovraneSvcRestCall",
                                           "DVTransferConfigRestCall",
                                           "DVDownloadTransferConfigRestCall",
                                           "DVUploadTransferConfigRestCall",
                                           "DVManifestRestCall",
                                           "DVTransferEventRestCall",
                                           "DVTransferStartRestCall",
                                           "DVPostTransferRestCall",
                                           "DVTransferProgressRestCall",
                                           "DVTransferIdRestCall",
                                           "ManifestRestCall",
                                           "DVMetadataRestCall",
                                           "HttpClient"};

class PortalFixture : public ::testing::Test {
 public:
  PortalFixture() {
    ioc::Container::add<IEventNotifier>(bus_);
    bus_->subscribe(UserCommandType::SUBSCRIPTION_INVALID,
                    [this](const UserCommandMessage& message) {
                      invalid_.fetch_add(1);
                      lastInvalid_ = message;
                    });
    bus_->subscribe(UserCommandType::UNDEFINED,
                    [this](const UserCommandMessage&) { flushed_.fetch_add(1); });
    std::filesystem::create_directories(folder());
    subscription_ = makeSubscription("DOWNLOAD");
    // Every line of the calls is built, so its masking runs too.
    for (const char* name : kLoggers)
      levels_.push_back(std::make_unique<ScopedLoggerLevel>(name, logger::TRACE));
  }
  ~PortalFixture() override { bus_->stop(); }

  std::shared_ptr<DVUserSubscription> makeSubscription(const std::string& direction) const {
    auto subscription = std::make_shared<DVUserSubscription>();
    subscription->setToken(kSessionToken);
    subscription->setAutoDeliveryId(direction == "UPLOAD" ? "ad-upload" : "ad-download");
    subscription->setEmailAddress("dana@dovrane.example");
    auto portal = subscription->getPortalSubscription();
    portal->setPortalUrl("demo");
    portal->setPortalId("portal-1001");
    portal->setPortalFolder(direction == "UPLOAD" ? "/Outbox" : "/Inbox");
    portal->setMemberFolderPath("/members/dana");
    portal->setFolder(folder().string());
    portal->setTransferDirection(direction);
    return subscription;
  }

  std::filesystem::path folder() const { return process_.home().path() / "Auto-Delivery"; }

  // The "Subscription invalid" commands delivered so far; every command
  // published before the call has been delivered when it returns.
  int invalidCommands() {
    const int before = flushed_.load();
    bus_->notify(UserCommandMessage(UserCommandType::UNDEFINED));
    EXPECT_TRUE(wait_until([&] { return flushed_.load() > before; }));
    return invalid_.load();
  }

  PortalProcess process_;
  Standin& standin_ = process_.standin();
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<DVUserSubscription> subscription_;
  std::atomic<int> invalid_{0};
  std::atomic<int> flushed_{0};
  UserCommandMessage lastInvalid_;
  std::vector<std::unique_ptr<ScopedLoggerLevel>> levels_;
};

}  // namespace brevanto::test
