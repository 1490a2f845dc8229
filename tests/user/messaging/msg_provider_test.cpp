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
// configured): the provider hands on what the link carries, range first. A
// request for the listener alone asks for no push-service session; one
// BrevantoUser cannot use is the page's input: a warning naming the cause,
// no error.
TEST_F(MsgProviderLinks, InteractiveRequestsOfferTheirRangeAndNameTheListenersHost) {
  struct Case {
    std::string payload;
    std::vector<std::string> urls;
    std::size_t ranges;
    const char* warning;  // nullptr: none
  };
  const char* noPushHost =
      "PubNub session refused: the \"pubnub\" settings of the link's request cannot be used: "
      "Messaging service host missing";
  const char* notAnObject = "Refused: the link's request is not a JSON object";
  const Case cases[] = {
      {R"({"providers":[{"provider":"websocket","providerinfo":{"range":"9000-9010","serviceurl":"local.example"}}]})",
       {"local.example"}, 1, nullptr},
      {R"({"providers":[{"provider":"websocket","providerinfo":{"ports":[9001],"serviceurl":7}}]})",
       {}, 1, nullptr},
      {R"({"providers":[{"provider":"websocket","providerinfo":{"serviceurl":"localhost"}}]})",
       {"localhost"}, 0, nullptr},
      {R"({"providers":[{"provider":"websocket","providerinfo":null}]})", {}, 0, nullptr},
      {R"({"providers":[{"provider":"pubnub","providerinfo":{"range":1,"ports":[9001]}}]})", {}, 0,
       noPushHost},
      // No host the configuration allows: it names none here.
      {R"({"providers":[{"provider":"pubnub","providerinfo":{"serviceurl":"ps.dovrane.example","usessl":true}}]})",
       {}, 0,
       "PubNub session refused: the \"pubnub\" settings of the link's request cannot be used: "
       "Messaging service host not allowed: ps.dovrane.example"},
      {R"({"provider":"pubnub","providerinfo":{"serviceurl":"ps.dovrane.example","maxsize":-1}})",
       {}, 0,
       "PubNub session refused: the \"pubnub\" settings of the link's request cannot be used: "},
      // Nothing is taken of a request whose session id is not text.
      {R"({"sessionid":[1],"provider":"websocket","providerinfo":{"serviceurl":"localhost"}})", {},
       0, "Refused: the \"sessionid\" of the link's request is not text"},
      {R"([1,2])", {}, 0, notAnObject},
      {"not json", {}, 0, notAnObject},
  };
  brevanto::test::ScopedLoggerLevel providerLevel("MsgProvider", logger::WARN);
  brevanto::test::ScopedLoggerLevel sessionsLevel("MessagingSessionService", logger::WARN);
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
    EXPECT_EQ(capture.count(logger::ERROR), 0u);
    if (c.warning) {
      EXPECT_EQ(capture.count(logger::WARN, c.warning), 1u);
    } else {
      EXPECT_EQ(capture.count(logger::WARN), 0u);
    }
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
