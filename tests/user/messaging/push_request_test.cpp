// What the push-service channels send and how they read the service's
// answers: request texts, heartbeat intervals, the page's host and
// settings, and subscribe answers.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/version_checker_linux.h"
#include "requests/messaging/service_host_policy.h"
#include "user/messaging/pub_nub_heartbeat_channel.h"
#include "user/messaging/pub_nub_response_parser.h"
#include "user/messaging/pub_nub_session.h"
#include "user/messaging/pub_nub_uri.h"

namespace messaging {
namespace {

// Checks the push-service client piece by piece, with no service running. Request builders turn
// one fixed settings object into whole URLs, the heartbeat and host rules run over tables, the
// channel creator reads page payloads, and the parser reads answer bodies. The settings made here
// hold a space, a slash and a question mark in the keys and the channel, so a value put into a URL
// unescaped shows up as a different text. The tests share no state and can run in any order.
std::shared_ptr<pub_nub_config> config(bool ssl, const std::string& auth) {
  auto c = std::make_shared<pub_nub_config>();
  c->usessl = ssl;
  c->serviceurl = "ps.example.com";
  c->pubkey = "pub key";
  c->subkey = "sub/key";
  c->channel = "ch?1";
  c->auth = auth;
  c->uuid = "u-1";
  c->appversion = "2.1.0";
  c->heartbeat = 10;
  return c;
}

TEST(PushRequestTest, RequestTextsEncodeEveryValue) {
  struct Case {
    const char* name;
    bool ssl;
    std::string auth;
    // A plain function pointer: the lambdas in the table can convert to it because they capture
    // nothing.
    std::string (*build)(const std::shared_ptr<pub_nub_config>&);
    std::string expected;
  };
  // The channel "ch?1" is written as ch%3F1, while the comma before its "-pnpres" twin stays bare
  // because it separates two channels. With an empty auth the uuid is left out along with the auth
  // parameter, as the second and the heartbeat rows show. In the publish row "ü" becomes its two
  // UTF-8 bytes, %C3%BC, and "-.~_" stay as they are.
  const Case cases[] = {
      {"subscribe", true, "a+b",
       [](const auto& c) { return pub_nub_subscribe_uri(c, "170").str(); },
       "https://ps.example.com/subscribe/sub%2Fkey/ch%3F1,ch%3F1-pnpres/0/170"
       "?pnsdk=Brevanto-Cpp-2.1.0&auth=a%2Bb&uuid=u-1&heartbeat=10"},
      {"subscribe, no auth, no TLS, empty token", false, "",
       [](const auto& c) { return pub_nub_subscribe_uri(c, "").str(); },
       "http://ps.example.com/subscribe/sub%2Fkey/ch%3F1,ch%3F1-pnpres/0/?pnsdk=Brevanto-Cpp-2.1.0&heartbeat=10"},
      {"publish", true, "t",
       [](const auto& c) { return pub_nub_publish_uri(c).str(R"({"a":"b c/+ü-.~_"})"); },
       "https://ps.example.com/publish/pub%20key/sub%2Fkey/0/ch%3F1/0/"
       "%7B%22a%22%3A%22b%20c%2F%2B%C3%BC-.~_%22%7D?pnsdk=Brevanto-Cpp-2.1.0&auth=t&uuid=u-1"},
      {"heartbeat", true, "", [](const auto& c) { return pub_nub_heartbeat_uri(c).str(); },
       "https://ps.example.com/v2/presence/sub-key/sub%2Fkey/channel/ch%3F1/heartbeat"
       "?pnsdk=Brevanto-Cpp-2.1.0&heartbeat=10"},
      {"leave", true, "t&x=1", [](const auto& c) { return pub_nub_leave_uri(c).str(); },
       "https://ps.example.com/v2/presence/sub-key/sub%2Fkey/channel/ch%3F1/leave"
       "?pnsdk=Brevanto-Cpp-2.1.0&auth=t%26x%3D1&uuid=u-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.build(config(c.ssl, c.auth)), c.expected) << c.name;
  }
}

TEST(PushRequestTest, HeartbeatIntervalFollowsTheHeartbeatValue) {
  // The values fit half the heartbeat, rounded down, less one second, and at least one: 7 gives 3
  // - 1 = 2, and 300 gives 150 - 1 = 149. The row with 0 matters because an unsigned 0 - 1 would
  // wrap to a huge interval.
  const std::pair<std::uint32_t, long> cases[] = {{0, 1},  {5, 1},  {6, 2},    {7, 2},
                                                  {10, 4}, {20, 9}, {300, 149}};
  for (const auto& [heartbeat, seconds] : cases) {
    EXPECT_EQ(pub_nub_heartbeat_channel::intervalFor(heartbeat).count(), seconds) << heartbeat;
  }
}

TEST(PushRequestTest, PageNamedHostsMustBeAllowedAndSecure) {
  // The mixed case of the second entry is deliberate: the lower-case host a.b.push.example.net has
  // to match it.
  const service_host_policy policy{{"dovrane.example", "Push.Example.NET"}};
  struct Case {
    std::string host;
    bool ssl;
    bool allowed;
  };
  // An entry covers its own name and the names below it, and the match has to begin at a dot:
  // "evil-dovrane.example" ends in the entry's text and is still refused. Port 8443 passes, while
  // 99999 is above 65535. A path, a query or a user part refuses the host, and so does a missing
  // TLS flag on a name that would otherwise pass.
  const Case cases[] = {
      {"ps.dovrane.example", true, true},
      {"dovrane.example:8443", true, true},
      {"a.b.push.example.net", true, true},
      {"ps.dovrane.example", false, false},
      {"evil-dovrane.example", true, false},
      {"dovrane.example.evil.com", true, false},
      {"ps.dovrane.example/x?y", true, false},
      {"ps.dovrane.example:99999", true, false},
      {"", true, false},
      {"user@ps.dovrane.example", true, false},
  };
  for (const Case& c : cases) {
    if (c.allowed) {
      EXPECT_NO_THROW(policy.check(c.host, c.ssl)) << c.host;
    } else {
      EXPECT_THROW(policy.check(c.host, c.ssl), std::invalid_argument) << c.host;
    }
  }
  // A listed loopback address passes without TLS, unlike the listed names above.
  EXPECT_NO_THROW(service_host_policy{{"127.0.0.1"}}.check("127.0.0.1:8080", false));
  // A policy without entries refuses the host instead of letting it through.
  EXPECT_THROW(service_host_policy{}.check("ps.dovrane.example", true), std::invalid_argument);
}

// The provider information is spliced in as raw JSON, so the caller has to pass a complete value,
// braces included.
std::string pushPayload(const std::string& providerInfo) {
  return R"({"sessionid":"X","providers":[{"provider":"pubnub","pubchannel":"P","subchannel":"S",)"
         R"("pubtoken":"pt","subtoken":"st","providerinfo":)" +
         providerInfo + "}]}";
}

TEST(PushRequestTest, SettingsComeFromThePagesProviderInformation) {
  struct Case {
    std::string info;
    bool ssl;
    std::uint32_t heartbeat;
    std::uint32_t maxsize;
  };
  // Has no braces of its own, so that a row can append further members, starting with a comma,
  // before it closes the object.
  const std::string base = R"("serviceurl":"ps.dovrane.example","pubkey":"pk","subkey":"sk")";
  // A heartbeat of 60 is taken over, while 2 and 4294967295 fall back to 300, the same value as
  // when it is missing. Without a maxsize the limit is 4294967295, the largest 32-bit number,
  // which amounts to no limit.
  const Case cases[] = {
      {"{" + base + R"(,"usessl":true,"heartbeat":60,"maxsize":30000})", true, 60, 30000},
      {"{" + base + R"(,"usessl":"false"})", true, 300, 4294967295u},  // a text counts as set
      {"{" + base + R"(,"usessl":1,"heartbeat":4294967295})", true, 300, 4294967295u},
      {"{" + base + R"(,"usessl":true,"heartbeat":2,"appversion":"9.9.9"})", true, 300,
       4294967295u},
      {"{" + base + "}", false, 300, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    MessagingService::PubNubChannelCreator creator;
    creator.setConfig(pushPayload(c.info));
    // Reading the settings does not apply the host policy or ask for TLS: the row without "usessl"
    // yields settings here, although createChannels refuses the same payload below.
    const auto settings = creator.makeSettings();
    EXPECT_EQ(settings->usessl, c.ssl);
    EXPECT_EQ(settings->heartbeat, c.heartbeat);
    EXPECT_EQ(settings->maxsize, c.maxsize);
    EXPECT_EQ(settings->serviceurl, "ps.dovrane.example");
    // One row sends "appversion":"9.9.9"; the program's own version has to win over the page's.
    EXPECT_EQ(settings->appversion, VersionCheckerLinux().getCurrentVersion());
  }

  // Channels are refused for a host the policy does not allow, for plain
  // http, and without a push-service entry.
  const std::pair<std::string, service_host_policy> refused[] = {
      {pushPayload("{" + base + R"(,"usessl":true})"), service_host_policy{{"other.example"}}},
      {pushPayload("{" + base + "}"), service_host_policy{{"dovrane.example"}}},
      {R"({"provider":"websocket","sessionid":"X"})", service_host_policy{{"dovrane.example"}}},
  };
  for (const auto& [text, policy] : refused) {
    MessagingService::PubNubChannelCreator creator(policy);
    creator.setConfig(text);
    EXPECT_THROW(creator.createChannels(), std::exception) << text;
    // A refusal leaves no half-made channel behind for a caller who catches the exception.
    EXPECT_EQ(creator.getSubChannel(), nullptr);
  }
}

TEST(PushRequestTest, SubscribeAnswersAreReadElementByElement) {
  // The parser is told the name of the presence channel, by which it separates presence events
  // from messages.
  const pub_nub_response_parser parser("S-pnpres");
  struct Case {
    std::string body;
    std::size_t messages;
    std::size_t presence;
    std::string token;  // "!" when reading the token throws
  };
  // The third element names the channel of the message at the same position: with "S-pnpres,S" the
  // join is a presence event and the request a message. Without that list both count as messages,
  // even the one with an action. A numeric token comes back as its exact digits. An answer without
  // a token still yields its messages, and an object in place of the array gives empty results and
  // no exception.
  const Case cases[] = {
      {R"([[],"170"])", 0, 0, "170"},
      {R"([[{"action":"join","uuid":"u"},{"type":"Request","context":"c"}],"171","S-pnpres,S"])", 1,
       1, "171"},
      {R"([[{"action":"join"},{"type":"request"}],"172"])", 2, 0, "172"},
      {R"([[{"type":"request"}],17300000000000000,"S"])", 1, 0, "17300000000000000"},
      {R"([[{"type":"request"}]])", 1, 0, "!"},
      {R"({"status":403})", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = parser.parseMessages(c.body);
    EXPECT_EQ(response.messages.size(), c.messages);
    EXPECT_EQ(response.presenceEvents.size(), c.presence);
    if (c.token == "!") {
      EXPECT_THROW(parser.parseTimeToken(c.body), std::runtime_error);
    } else {
      EXPECT_EQ(parser.parseTimeToken(c.body), c.token);
    }
  }
  EXPECT_EQ(parser.parseMessages(R"([[{"action":"leave","uuid":"u2"}],"1","S-pnpres"])")
                .presenceEvents[0]
                .uuid,
            "u2");
  EXPECT_THROW(parser.parseMessages("not json"), std::runtime_error);
  EXPECT_THROW(parser.parseTimeToken("not json"), std::runtime_error);
  // A list element that is no object fails the whole answer; it is not skipped.
  EXPECT_THROW(parser.parseMessages(R"([[5],"1"])"), std::runtime_error);
}

}  // namespace
}  // namespace messaging
