// The message provider's links to the rest of the user program: the
// interactive-request source and the browser endpoint it finds in the
// module registry, and the listener settings an interactive request carries.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "tests/support/log_capture.h"
#include "user/messaging/msg_provider.h"
#include "user/messaging/page_links.h"

namespace {

// The browser listener's side as the provider sees it: what it was told.
class RecordingEndpoint : public IBrowserEndpoint {
 public:
  void setNewConnectionHandler(ConnectionHandler h) override { handler = std::move(h); }
  void clearNewConnectionHandler() override { handler = nullptr; }
  void updateServiceUrl(const std::string& url) override { urls.push_back(url); }
  bool offerPortRange(const Json::Value& setting) override {
    ranges.push_back(setting);
    return false;
  }

  ConnectionHandler handler;
  std::vector<std::string> urls;
  std::vector<Json::Value> ranges;
};

class RecordingSource : public IInteractiveRequestSource {
 public:
  void setInteractiveRequestHandler(InteractiveRequestHandler h) override {
    handler = std::move(h);
  }
  void removeInteractiveRequestHandler() override { handler = nullptr; }

  InteractiveRequestHandler handler;
};

class MsgProviderLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ioc::Container::clear();
    ioc::Container::add<IBrowserEndpoint>(endpoint);
    ioc::Container::add<IInteractiveRequestSource>(source);
    provider->initialize();
  }
  void TearDown() override {
    provider->stop();
    ioc::Container::clear();
  }

  std::shared_ptr<RecordingEndpoint> endpoint = std::make_shared<RecordingEndpoint>();
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
  std::shared_ptr<MsgProvider> provider = std::make_shared<MsgProvider>();
};

TEST_F(MsgProviderLinks, HandlersAreInstalledAtStartAndRemovedAtStop) {
  EXPECT_FALSE(source->handler);
  EXPECT_FALSE(endpoint->handler);
  provider->start();
  EXPECT_TRUE(source->handler);
  EXPECT_TRUE(endpoint->handler);
  provider->stop();
  EXPECT_FALSE(source->handler);
  EXPECT_FALSE(endpoint->handler);
}

// The listener decides whether it takes a link's range (only while none is
// configured): the provider hands on what the link carries, range first.
TEST_F(MsgProviderLinks, InteractiveRequestsOfferTheirRangeAndNameTheListenersHost) {
  struct Case {
    std::string payload;
    std::vector<std::string> urls;
    std::size_t ranges;
  };
  const Case cases[] = {
      {R"({"providers":[{"provider":"websocket","providerinfo":{"range":"9000-9010","serviceurl":"local.example"}}]})",
       {"local.example"}, 1},
      {R"({"providers":[{"provider":"websocket","providerinfo":{"ports":[9001],"serviceurl":7}}]})",
       {}, 1},
      {R"({"providers":[{"provider":"websocket","providerinfo":{"serviceurl":"localhost"}}]})",
       {"localhost"}, 0},
      {R"({"providers":[{"provider":"websocket","providerinfo":null}]})", {}, 0},
      {R"({"providers":[{"provider":"pubnub","providerinfo":{"range":1,"ports":[9001]}}]})", {}, 0},
      {R"([1,2])", {}, 0},
      {"not json", {}, 0},
  };
  provider->start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    endpoint->urls.clear();
    endpoint->ranges.clear();
    brevanto::test::LogCapture capture;
    source->handler(c.payload);
    EXPECT_EQ(endpoint->urls, c.urls);
    EXPECT_EQ(endpoint->ranges.size(), c.ranges);
    // No push-service session either way: none of these may make one.
    EXPECT_TRUE(provider->sessionService().sessionIds().empty());
    EXPECT_EQ(capture.count(logger::ERROR, "Failed to start PubNub session: "), 1u);
  }
}

TEST_F(MsgProviderLinks, PublishingIntoNoSessionIsDroppedQuietly) {
  brevanto::test::LogCapture capture;
  MessagingService::SessionMessage m;
  m.sessionId = "nobody";
  provider->publish(m);
  EXPECT_EQ(capture.count(logger::ERROR), 0u);
}

}  // namespace
