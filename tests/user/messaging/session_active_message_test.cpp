// The session-active event: what the page learns when a session opens, or
// why none does.

#include "user/messaging/session_active_message.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/format/json_forms.h"
#include "platform/version_checker_linux.h"
#include "user/messaging/message_formatter.h"

namespace {

// Replaces the version lookup with a fixed value through the virtual getAppVersion, so the tests
// below can compare whole contents as literals on any build. The constructors are inherited, so
// the session id passes straight through.
class PinnedVersion : public SessionActiveMessage {
 public:
  using SessionActiveMessage::SessionActiveMessage;
  std::string getAppVersion() const override { return "9.8.7"; }
};

TEST(SessionActive, StatesVersionsAndTheEncryptionInForce) {
  PinnedVersion event("session-1");
  const auto m = event.toSessionMessage("AES-256-CBC");
  // Compared as one string, so the alphabetical key order, the absence of spaces and the closing
  // newline all count.
  EXPECT_EQ(
      m.content,
      "{\"app_api_version\":\"1.6\",\"app_encryption\":\"AES-256-CBC\",\"app_version\":\"9.8.7\"}\n");
  EXPECT_EQ(m.sessionId, "session-1");
  EXPECT_EQ(m.originator, "brevanto-app");
  EXPECT_EQ(m.type, "event");
  EXPECT_EQ(m.context, "session-active");
  EXPECT_EQ(m.currentpart, 1u);
  EXPECT_EQ(m.totalparts, 1u);
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. regex_match
  // must cover the whole id, so extra text at either end fails.
  EXPECT_TRUE(std::regex_match(
      m.messageid,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Asked for directly, the content has the same form, and "NONE" is stated rather than left out.
  EXPECT_EQ(
      PinnedVersion("s").getContent("NONE"),
      "{\"app_api_version\":\"1.6\",\"app_encryption\":\"NONE\",\"app_version\":\"9.8.7\"}\n");
}

TEST(SessionActive, ARefusalSaysWhy) {
  PinnedVersion event("session-1");
  // The quotes around ROT13 test the escaping: the reason must still be one valid JSON string
  // inside the content.
  const auto m = event.toRefusalMessage("encryption mode \"ROT13\" is not supported");
  // A refusal shares the context of a success, so a reader tells them apart by the content:
  // "status" and "error" here, "app_encryption" there.
  EXPECT_EQ(m.context, "session-active");
  EXPECT_EQ(
      m.content,
      "{\"app_api_version\":\"1.6\",\"app_version\":\"9.8.7\",\"error\":{\"code\":\"code\",\"message\":"
      "\"encryption mode \\\"ROT13\\\" is not supported\"},\"status\":\"fail\"}\n");
}

TEST(SessionActive, TheFormatterBuildsItWithTheRunningVersion) {
  MessageFormatter formatter;
  const auto first = formatter.formatSessionActive("s", "AES-256-CBC");
  const auto second = formatter.formatSessionActive("s", "AES-256-CBC");
  // Equal arguments still give two ids, so an id names one message and not its content.
  EXPECT_NE(first.messageid, second.messageid);
  // The expected version comes from the version checker, so a new release does not break this
  // test.
  EXPECT_EQ(first.content,
            "{\"app_api_version\":\"1.6\",\"app_encryption\":\"AES-256-CBC\",\"app_version\":\"" +
                VersionCheckerLinux().getCurrentVersion() + "\"}\n");
  const auto refused = formatter.formatSessionRefused("s", "why");
  EXPECT_EQ(refused.sessionId, "s");
  EXPECT_NE(refused.content.find("\"status\":\"fail\""), std::string::npos);
}

// The first thing a session tells the page follows the negotiation.
TEST(SessionActive, ASessionStartsWithTheEncryptionReallyInForceOrItsRefusal) {
  MessageFormatter formatter;
  const std::string key = "S0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0s=";  // 32 bytes
  // An offer with both modes and a key gives AES although NONE is listed first. Without a key the
  // same list falls back to NONE, and AES alone without a key leaves nothing to fall back to, so
  // it is refused.
  const struct {
    std::string offer;
    std::string stated;  // "app_encryption", or the refusal's message
  } cases[] = {
      {R"({"encryptionMode":["NONE","AES-256-CBC"],"symmetricKey":")" + key + "\"}", "AES-256-CBC"},
      {R"({"encryptionMode":["NONE","AES-256-CBC"]})", "NONE"},
      {R"({"encryptionMode":["AES-256-CBC"]})",
       "encryption mode \"AES-256-CBC\" offered without a usable \"symmetricKey\" (32 bytes in base64)"},
  };
  for (const auto& c : cases) {
    // A new parser for each case, so no configuration of an earlier offer can answer for this one.
    MessagingService::ServiceConfigParser parser;
    parser.parse(R"({"provider":"pubnub","sessionid":"s7","encryptionInfo":)" + c.offer + "}");
    // The result is dereferenced unchecked, so parsing has to yield a configuration even for the
    // offer that is then refused.
    const auto start = formatter.formatSessionStart(*parser.getConfig("pubnub"));
    EXPECT_EQ(start.sessionId, "s7");
    EXPECT_EQ(start.context, "session-active");
    Json::Value content;
    ASSERT_TRUE(json_forms::read(start.content, content));
    // Picks the member by the kind of content, which lets one table hold both outcomes.
    const std::string stated = content.isMember("app_encryption")
                                   ? content["app_encryption"].asString()
                                   : content["error"]["message"].asString();
    EXPECT_EQ(stated, c.stated) << c.offer;
  }
}

}  // namespace
