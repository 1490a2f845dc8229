// The launcher's reading of its command line and of the browser's link.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/crypto/base64.h"
#include "launcher/app/launch_mode.h"
#include "launcher/app/protocol_handler_msg_parser.h"

namespace {

// Checks two steps in turn: how the launcher turns its arguments into a mode and perhaps a link,
// and which links it then takes. Both halves run tables of inputs against expected outcomes, where
// an empty reason means accepted. Mode cases go through one helper that builds a program-style
// argument array whose first entry is the program name; the wiping case builds its own writable
// array. Link cases ask one parser, set up with two allowed push hosts, the same question in three
// ways, and the answers have to agree.
LaunchRequest choose(std::vector<std::string> arguments) {
  std::vector<const char*> argv{"brevanto-app"};
  // Borrows the text of `arguments`, which lives until this function returns. The returned request
  // is read after that, so it can't point into these strings.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  // The array has no closing null pointer, unlike the one a real `main` gets, so the count alone
  // marks its end.
  return chooseLaunchMode(static_cast<int>(argv.size()), argv.data());
}

// The table also fixes the order among options: a link beats `--checkRunning`, which beats
// `--autoRestart`. An empty argument neither selects a mode nor stops the reading, so `{"",
// "--autoRestart"}` still gives AutoRestart.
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
    // An empty error is how a request says it was accepted; the mode and link below mean something
    // only then.
    EXPECT_EQ(request.error, "");
    EXPECT_EQ(request.mode, c.mode);
    // Checked in both directions: a browser case has to carry a link, and the other modes must not
    // carry one.
    EXPECT_EQ(request.url.has_value(), c.url != nullptr);
    if (c.url) {
      EXPECT_EQ(*request.url, c.url);
    }
  }
}

// Only the presence of an error is checked, not its wording. Option names are case-sensitive, a
// bare link without `--url` is not accepted, and a second `--url` is an error instead of one link
// silently winning.
TEST(LaunchModeTest, AMistypedOptionOrAMissingLinkIsRefused) {
  // The loop extends the life of the temporary outer vector, so the reference to each inner one
  // stays valid until the loop ends.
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

// Works on raw arrays rather than through `choose`, because the wipe has to be seen in the very
// memory the arguments occupy.
TEST(LaunchModeTest, TheLinkIsWipedInPlaceAndTheOtherArgumentsKept) {
  char program[] = "brevanto-app";
  char option[] = "--url";
  // A writable array, not a pointer to a literal: the wipe writes through `argv`, and writing to a
  // string literal is undefined behaviour.
  char link[] = "brvclient://msg=secret";
  char* argv[] = {program, option, link, nullptr};
  const LaunchRequest request = chooseLaunchMode(3, argv);
  // An ASSERT, since the index is used to pick the memory to overwrite. Counting from the program
  // name at 0, the link stands at 2; with another value the next step would wipe the wrong
  // argument or reach outside the array.
  ASSERT_EQ(request.urlIndex, 2);
  wipeArgument(argv[request.urlIndex]);
  // Read after the wipe on purpose: it passes only if the request holds its own copy of the link
  // instead of pointing into `argv`.
  EXPECT_EQ(*request.url, "brvclient://msg=secret");
  // Both strings are built with an explicit length, 22 here, so that all of the link's bytes are
  // compared. Reading `link` as a C string would stop at the first zero and miss text left behind
  // it.
  EXPECT_EQ(std::string(link, sizeof link - 1), std::string(sizeof link - 1, '\0'));
  EXPECT_STREQ(option, "--url");
}

TEST(ProtocolHandlerMsgParserTest, TheRequestIsTheBase64AfterMsgUnchangedAndAnythingElseSaysWhy) {
  struct Case {
    // A `std::string` because one case holds a zero byte in the middle, which a plain C string
    // would cut short.
    std::string url;
    const char* refusal;  // nothing when taken
    // Null leaves the text uncompared; whether a payload comes back at all is still checked
    // against `refusal`.
    const char* payload;
  };
  const auto link = [](const std::string& request) {
    return "brvclient://msg=" + SSLhelper::base64().encode(request);
  };
  // {"provider":"websocket","providerinfo":{},"a":"aaa…"} in base64, the
  // link exactly at the bound.
  const std::size_t requestBytes = (launcher_utils::kMaxUrlBytes - 16) / 4 * 3;
  // 47 bytes, and the closing quote and brace add 2. With the 65536-byte bound the refusal text
  // names, the request has (65536 - 16) / 4 * 3 = 49140 bytes, so 49091 are filler. 49140 divides
  // by 3, so the base64 has no padding: 65520 characters, and 65536 with the 16-byte prefix. One
  // more character breaks the bound and the base64 too, and the length is the reason expected.
  const std::string head = R"({"provider":"websocket","providerinfo":{},"a":")";
  const std::string aLongRequest =
      SSLhelper::base64().encode(head + std::string(requestBytes - head.size() - 2, 'a') + "\"}");
  // Serves as both link text and expected payload, which shows that the parser hands on the base64
  // itself and not the decoded JSON. The first case points into this string, so it has to outlive
  // the table.
  const std::string push = SSLhelper::base64().encode(
      R"({"sessionid":"s","providers":[{"provider":"pubnub","providerinfo":)"
      R"({"serviceurl":"ps.dovrane.example","usessl":true}}]})");
  // Push-service settings BrevantoUser opens a session with.
  const std::string pushInfo = R"({"serviceurl":"ps.dovrane.example","usessl":true})";
  const char* noProvider = "the link's request names no messaging provider";
  // Also expected when "providerinfo" is null or a string. An empty object does count as given: it
  // passes this check and is then refused for its missing host.
  const char* noPushInfo = "the link's request names \"pubnub\" without its \"providerinfo\"";
  const char* noListenerInfo =
      "the link's request names \"websocket\" without its \"providerinfo\"";
  const std::string pushRefused = "the \"pubnub\" settings of the link's request cannot be used: ";
  const std::string listenerRefused =
      "the \"websocket\" settings of the link's request cannot be used: ";
  // `info` is pasted in as raw JSON, so a caller can pass an object, `null` or a quoted string,
  // and has to bring any quotes itself.
  const auto pushLink = [&](const std::string& info) {
    return link(R"({"provider":"pubnub","providerinfo":)" + info + "}");
  };
  const auto listenerLink = [&](const std::string& info) {
    return link(R"({"provider":"websocket","providerinfo":)" + info + "}");
  };
  // Owned here: a case keeps a pointer to its refusal.
  std::deque<std::string> refusals;
  // A deque because adding at its end leaves existing elements where they are. A vector would move
  // its strings when it grows, and the pointers already handed to cases could dangle.
  const auto refused = [&](const std::string& why) { return refusals.emplace_back(why).c_str(); };
  // Host cases show the matching rule: "dovrane.example" admits "ps.dovrane.example" whatever its
  // letter case or port, but not "evil-dovrane.example", which merely ends in the same letters.
  // "usessl" is read loosely: 0 counts as off, while the text "false" counts as on. A control
  // character is reported ahead of bad base64, as `a\nb` shows.
  const std::vector<Case> cases = {
      {"brvclient://msg=" + push, nullptr, push.c_str()},
      {link(R"( {"providers": [1, {}, {"provider": "pubnub", "providerinfo": )" + pushInfo +
            "}]} "),
       nullptr, nullptr},
      {listenerLink(R"({"ports":[9001],"range":2})"), nullptr, nullptr},
      // An entry of a provider BrevantoUser does not know needs nothing.
      {link(R"({"provider":"websocket","providerinfo":{},"providers":[{"provider":"mail"}]})"),
       nullptr, nullptr},
      // A later entry of a name replaces an earlier one, as BrevantoUser reads it.
      {link(R"({"provider":"pubnub","providers":[{"provider":"pubnub","providerinfo":)" + pushInfo +
            "}]}"),
       nullptr, nullptr},
      {link(R"({"provider":"pubnub","providerinfo":)" + pushInfo +
            R"(,"providers":[{"provider":"pubnub"}]})"),
       noPushInfo, nullptr},
      {link(R"({"provider":"pubnub","providerinfo":{},"providers":[{"provider":"pubnub",)"
            R"("providerinfo":)" +
            pushInfo + "}]}"),
       nullptr, nullptr},
      // A provider named without its settings.
      {link(R"({"provider":"pubnub"})"), noPushInfo, nullptr},
      {link(R"({"providers":[{"provider":"pubnub"}]})"), noPushInfo, nullptr},
      {link(R"({"provider":"websocket"})"), noListenerInfo, nullptr},
      {pushLink(R"("ps.dovrane.example")"), noPushInfo, nullptr},
      {pushLink("null"), noPushInfo, nullptr},
      {link(R"({"providers":[{"provider":"pubnub","providerinfo":)" + pushInfo +
            R"(},{"provider":"websocket"}]})"),
       noListenerInfo, nullptr},
      // Push-service settings BrevantoUser opens no session with: as its
      // configuration allows, TLS but to the loopback address, settings of
      // their types.
      {pushLink("{}"), refused(pushRefused + "Messaging service host missing"), nullptr},
      {pushLink(R"({"pubkey":"pk","subkey":"sk","usessl":true})"),
       refused(pushRefused + "Messaging service host missing"), nullptr},
      {pushLink(R"({"serviceurl":"ps.dovrane.example"})"),
       refused(pushRefused + "Messaging service must use TLS: ps.dovrane.example"), nullptr},
      {pushLink(R"({"serviceurl":"ps.dovrane.example","usessl":0})"),
       refused(pushRefused + "Messaging service must use TLS: ps.dovrane.example"), nullptr},
      {pushLink(R"({"serviceurl":"127.0.0.1:8080"})"), nullptr, nullptr},
      {pushLink(R"({"serviceurl":"PS.Dovrane.Example:443","usessl":"false"})"), nullptr, nullptr},
      {pushLink(R"({"serviceurl":"ps.elsewhere.example","usessl":true})"),
       refused(pushRefused + "Messaging service host not allowed: ps.elsewhere.example"), nullptr},
      {pushLink(R"({"serviceurl":"evil-dovrane.example","usessl":true})"),
       refused(pushRefused + "Messaging service host not allowed: evil-dovrane.example"), nullptr},
      {pushLink(R"({"serviceurl":"ps.dovrane.example/x","usessl":true})"),
       refused(pushRefused + "Messaging service host not usable: ps.dovrane.example/x"), nullptr},
      // The page's text in a reason stays on its line.
      {pushLink(R"({"serviceurl":"ps.dovrane.example
[x-ERROR] y","usessl":true})"),
       refused(pushRefused +
               "Messaging service host not usable: ps.dovrane.example\\x0a[x-ERROR] y"),
       nullptr},
      {pushLink(R"({"serviceurl":"ps.dovrane.example","usessl":true,"pubkey":["pk"]})"),
       refused(pushRefused + "Type is not convertible to string"), nullptr},
      {pushLink(R"({"serviceurl":"ps.dovrane.example","usessl":true,"maxsize":"big"})"),
       refused(pushRefused + "Value is not convertible to UInt."), nullptr},
      // The browser listener's settings: a loopback name, a range a link may
      // set; a name that is no text is passed over, as the listener does.
      {listenerLink(R"({"serviceurl":"localhost","range":1,"ports":[9001]})"), nullptr, nullptr},
      {listenerLink(R"({"serviceurl":7})"), nullptr, nullptr},
      {listenerLink(R"({"serviceurl":"evil.example"})"),
       refused(listenerRefused + "\"serviceurl\" is not a loopback name: evil.example"), nullptr},
      {listenerLink(R"({"ports":[9001]})"),
       refused(listenerRefused + "its port range: it has no \"range\" and \"ports\""), nullptr},
      {listenerLink(R"({"range":1,"ports":[80]})"),
       refused(listenerRefused +
               "its port range: port 80 is below 1024, which a link may not name"),
       nullptr},
      {listenerLink(R"({"range":"1","ports":[9001]})"),
       refused(listenerRefused + "its port range: \"range\" is not a number from 1 to 256"),
       nullptr},
      // Taken only whole: one provider that cannot serve refuses the request.
      {link(R"({"providers":[{"provider":"pubnub","providerinfo":)" + pushInfo +
            R"(},{"provider":"websocket","providerinfo":{"serviceurl":"evil.example"}}]})"),
       refused(listenerRefused + "\"serviceurl\" is not a loopback name: evil.example"), nullptr},
      // A "sessionid" BrevantoUser cannot read as text.
      {link(R"({"sessionid":5,"provider":"websocket","providerinfo":{}})"),
       "the \"sessionid\" of the link's request is not text", nullptr},
      {link(R"({"sessionid":{"a":1},"provider":"websocket","providerinfo":{}})"),
       "the \"sessionid\" of the link's request is not text", nullptr},
      {link(R"({"sessionid":true,"provider":"websocket","providerinfo":{}})"), nullptr, nullptr},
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
  // Push-service hosts of the portal's domain, and the loopback address.
  const ProtocolHandlerMsgParser parser(
      messaging::service_host_policy{{"dovrane.example", "127.0.0.1"}});
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the longest link out of the output. That is the prefix and 18
    // bytes of request, so links starting `{"provider":"pubnub"` share one trace; the expected
    // reason tells them apart.
    SCOPED_TRACE(c.url.substr(0, 40));
    // The whole reason is compared, so rewording a message in the parser means changing it here
    // too.
    EXPECT_EQ(parser.whyRefused(c.url), c.refusal ? c.refusal : "");
    EXPECT_EQ(parser.recognizesURL(c.url), c.refusal == nullptr);
    const auto payload = parser.parseBrowserInteractiveLaunchPayload(c.url);
    EXPECT_EQ(payload.has_value(), c.refusal == nullptr);
    if (c.payload) {
      EXPECT_EQ(payload.value_or("<none>"), c.payload);
    }
  }
}

}  // namespace
