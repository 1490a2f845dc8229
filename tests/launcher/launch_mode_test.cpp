// The launcher's reading of its command line and of the browser's link.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/app/launch_mode.h"
#include "foundation/crypto/base64.h"
#include "launcher/app/protocol_handler_msg_parser.h"

namespace {

LaunchRequest choose(std::vector<std::string> arguments) {
  std::vector<const char*> argv{"brevanto-app"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return chooseLaunchMode(static_cast<int>(argv.size()), argv.data());
}

TEST(LaunchModeTest, TheModeFollowsTheArgumentsAndALinkDecidesOverEveryOption) {
  struct Case {
    std::vector<std::string> arguments;
    LaunchMode mode;
    const char* url;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {{}, LaunchMode::Plain, nullptr},
      // What BrevantoUser passes after an update download.
      {{""}, LaunchMode::Plain, nullptr},
      {{"--autoRestart"}, LaunchMode::AutoRestart, nullptr},
      {{"--checkRunning"}, LaunchMode::CheckRunning, nullptr},
      {{"--checkRunning", "--autoRestart"}, LaunchMode::CheckRunning, nullptr},
      {{"", "--autoRestart"}, LaunchMode::AutoRestart, nullptr},
      {{"--url", "brvclient://msg=abc"}, LaunchMode::Browser, "brvclient://msg=abc"},
      {{"--url=brvclient://msg=abc"}, LaunchMode::Browser, "brvclient://msg=abc"},
      {{"--checkRunning", "--url", "brvclient://msg=x"}, LaunchMode::Browser, "brvclient://msg=x"},
      // A link that looks like an option is still the link.
      {{"--url", "--autoRestart"}, LaunchMode::Browser, "--autoRestart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const LaunchRequest request = choose(c.arguments);
    EXPECT_EQ(request.error, "");
    EXPECT_EQ(request.mode, c.mode);
    EXPECT_EQ(request.url.has_value(), c.url != nullptr);
    if (c.url) {
      EXPECT_EQ(*request.url, c.url);
    }
  }
}

TEST(LaunchModeTest, AMistypedOptionOrAMissingLinkIsRefused) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--CheckRunning"},
                                             {"--checkrunning"},
                                             {"brvclient://msg=x"},
                                             {"--url"},
                                             {"--url", "a", "--url", "b"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_NE(choose(arguments).error, "");
  }
}

TEST(LaunchModeTest, TheLinkIsWipedInPlaceAndTheOtherArgumentsKept) {
  char program[] = "brevanto-app";
  char option[] = "--url";
  char link[] = "brvclient://msg=secret";
  char* argv[] = {program, option, link, nullptr};
  const LaunchRequest request = chooseLaunchMode(3, argv);
  ASSERT_EQ(request.urlIndex, 2);
  wipeArgument(argv[request.urlIndex]);
  EXPECT_EQ(*request.url, "brvclient://msg=secret");
  EXPECT_EQ(std::string(link, sizeof link - 1), std::string(sizeof link - 1, '\0'));
  EXPECT_STREQ(option, "--url");
}

TEST(ProtocolHandlerMsgParserTest, TheRequestIsTheBase64AfterMsgUnchangedAndAnythingElseSaysWhy) {
  struct Case {
    std::string url;
    const char* refusal;  // nothing when taken
    const char* payload;
  };
  const auto link = [](const std::string& request) {
    return "brvclient://msg=" + SSLhelper::base64().encode(request);
  };
  // {"provider":"websocket","providerinfo":{},"a":"aaa…"} in base64, the
  // link exactly at the bound.
  const std::size_t requestBytes = (launcher_utils::kMaxUrlBytes - 16) / 4 * 3;
  const std::string head = R"({"provider":"websocket","providerinfo":{},"a":")";
  const std::string aLongRequest =
      SSLhelper::base64().encode(head + std::string(requestBytes - head.size() - 2, 'a') + "\"}");
  const std::string push = SSLhelper::base64().encode(
      R"({"sessionid":"s","providers":[{"provider":"pubnub","providerinfo":{"pubkey":"p"}}]})");
  const char* noProvider = "the link's request names no messaging provider";
  const char* noPushInfo = "the link's request names \"pubnub\" without its \"providerinfo\"";
  const char* noListenerInfo =
      "the link's request names \"websocket\" without its \"providerinfo\"";
  const std::vector<Case> cases = {
      {"brvclient://msg=" + push, nullptr, push.c_str()},
      {link(R"( {"providers": [1, {}, {"provider": "pubnub", "providerinfo": {}}]} )"), nullptr,
       nullptr},
      {link(R"({"provider":"websocket","providerinfo":{"ports":[9001]}})"), nullptr, nullptr},
      // An entry of a provider BrevantoUser does not know needs nothing.
      {link(R"({"provider":"websocket","providerinfo":{},"providers":[{"provider":"mail"}]})"),
       nullptr, nullptr},
      // A later entry of a name replaces an earlier one, as BrevantoUser reads it.
      {link(R"({"provider":"pubnub","providers":[{"provider":"pubnub","providerinfo":{}}]})"),
       nullptr, nullptr},
      {link(R"({"provider":"pubnub","providerinfo":{},"providers":[{"provider":"pubnub"}]})"),
       noPushInfo, nullptr},
      // A provider named without its settings.
      {link(R"({"provider":"pubnub"})"), noPushInfo, nullptr},
      {link(R"({"providers":[{"provider":"pubnub"}]})"), noPushInfo, nullptr},
      {link(R"({"provider":"websocket"})"), noListenerInfo, nullptr},
      {link(R"({"provider":"pubnub","providerinfo":"ps.dovrane.example"})"), noPushInfo, nullptr},
      {link(R"({"provider":"pubnub","providerinfo":null})"), noPushInfo, nullptr},
      {link(R"({"providers":[{"provider":"pubnub","providerinfo":{}},{"provider":"websocket"}]})"),
       noListenerInfo, nullptr},
      {"brvclient://msg=" + aLongRequest, nullptr, nullptr},
      {"brvclient://msg=" + aLongRequest + "a", "the link is longer than 65536 bytes", nullptr},
      // A JSON object that asks for nothing.
      {"brvclient://msg=e30=", noProvider, nullptr},
      {link(R"({"sessionid":"x"})"), noProvider, nullptr},
      {link(R"({"providers":[]})"), noProvider, nullptr},
      {link(R"({"providers":{"provider":"pubnub"}})"), noProvider, nullptr},
      {link(R"({"providers":[{"provider":"mail"}],"provider":7})"), noProvider, nullptr},
      {link(R"({"providers":["pubnub",{"provider":["pubnub"]}]})"), noProvider, nullptr},
      // The four characters after the scheme are compared too.
      {"brvclient://xyz=e30=", "it is not a brvclient://msg= link", nullptr},
      {"brvclient://msg=", "the link carries no request", nullptr},
      {"brvclient://msg=%7B%22a%22%3A%201%7D", "the link's request is not base64", nullptr},
      {"brvclient://msg=e30=!", "the link's request is not base64", nullptr},
      {"brvclient://ms", "it is not a brvclient://msg= link", nullptr},
      {"BRVCLIENT://msg=e30=", "it is not a brvclient://msg= link", nullptr},
      {"https://msg=abcdefgh", "it is not a brvclient://msg= link", nullptr},
      {"", "it is not a brvclient://msg= link", nullptr},
      {std::string("brvclient://msg=a\0b", 19), "the link holds a control character", nullptr},
      {"brvclient://msg=a\nb", "the link holds a control character", nullptr},
      {"brvclient://msg=a\x7f", "the link holds a control character", nullptr},
      {"brvclient://msg=Grüße", "the link's request is not base64", nullptr},
      // Base64 of what BrevantoUser cannot read as a request.
      {"brvclient://msg=aGVsbG8=", "the link's request is not a JSON object", nullptr},
      {"brvclient://msg=" + SSLhelper::base64().encode("null"),
       "the link's request is not a JSON object", nullptr},
      {"brvclient://msg=" + SSLhelper::base64().encode("[{}]"),
       "the link's request is not a JSON object", nullptr},
      {"brvclient://msg=" + SSLhelper::base64().encode("{\"a\":"),
       "the link's request is not a JSON object", nullptr},
      {"brvclient://msg=" + SSLhelper::base64().encode("{\"a\":1,}"),
       "the link's request is not a JSON object", nullptr},
  };
  const ProtocolHandlerMsgParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(ProtocolHandlerMsgParser::whyRefused(c.url), c.refusal ? c.refusal : "");
    EXPECT_EQ(parser.recognizesURL(c.url), c.refusal == nullptr);
    const auto payload = parser.parseBrowserInteractiveLaunchPayload(c.url);
    EXPECT_EQ(payload.has_value(), c.refusal == nullptr);
    if (c.payload) {
      EXPECT_EQ(payload.value_or("<none>"), c.payload);
    }
  }
}

}  // namespace
