// The listener's verified connections through the message provider: the
// listener as the provider's browser endpoint, a page's request reaching a
// subscriber through the provider's WebSocket session and the answer coming
// back on the page's connection.

#include <gtest/gtest.h>

#include "tests/user/browser/browser_fixture.h"
#include "user/messaging/msg_provider.h"

using namespace browser_test;

class ProviderLink : public BrowserFixture {};

TEST_F(ProviderLink, ARequestReachesItsSubscriberAndTheAnswerThePage) {
  startListener();
  ASSERT_TRUE(listeningOn(port));
  provider->subscribe("echo", [this](const MessagingService::SessionMessage& request) {
    MessagingService::SessionMessage answer = request;
    answer.type = "response";
    provider->publish(answer);
  });
  auto client = page();
  ASSERT_NE(client, nullptr);
  client->sendText(
      R"({"provider":"websocket","sessionid":"s1","apiVersion":"2","providerinfo":{"maxsize":16384}})");
  EXPECT_EQ(next(*client)["context"].asString(), "session-active");
  client->sendText(ackAckAck(parse(R"({"encryptionMode":["NONE"]})")));
  client->sendText(envelope("echo", parse(R"({"n": 1})"), "page-1", "m-7"));
  const Json::Value echoed = next(*client);
  EXPECT_EQ(echoed["messageid"].asString(), "m-7") << compact(echoed);
  EXPECT_TRUE(hasSession("s1")) << "the provider took the connection";
}
