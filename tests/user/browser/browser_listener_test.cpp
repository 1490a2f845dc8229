// The browser listener below the browser: its port range, where it listens
// and what it stores, the Origin check before any message, and the page's
// handshake, each against the tests' own TLS WebSocket client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "requests/messaging/ws_browser_port_range.h"
#include "tests/support/busy_port.h"
#include "tests/support/log_capture.h"
#include "tests/user/browser/browser_fixture.h"
#include "user/browser/browser_origin_policy.h"
#include "user/browser/ws_browser_connection.h"

using namespace browser_test;

namespace {

Json::Value setting(const std::string& text) { return parse(text); }

}  // namespace

TEST(BrowserPortRange, SettingsAreTakenWholeOrNotAtAll) {
  struct Case {
    const char* setting;
    bool taken;
    std::vector<std::uint16_t> ports;  // when taken
  };
  const Case cases[] = {
      {R"({"range": 3, "ports": [9000, 9100]})", true, {9000, 9001, 9002, 9100, 9101, 9102}},
      {R"({"range": 2, "ports": [9000, 9001]})", true, {9000, 9001, 9001, 9002}},
      {R"({"range": 5, "ports": []})", true, {}},
      {R"({"range": 1, "ports": [65535], "serviceurl": "localhost"})", true, {65535}},
      {R"({"range": 0, "ports": [9000]})", false, {}},
      {R"({"range": 5, "ports": 9000})", false, {}},
      {R"({"range": 5, "ports": null})", false, {}},
      {R"({"ports": [9000]})", false, {}},
      {R"({"range": "3", "ports": [9000]})", false, {}},
      {R"({"range": -1, "ports": [9000]})", false, {}},
      {R"({"range": 1, "ports": [0]})", false, {}},      // port 0
      {R"({"range": 3, "ports": [65535]})", false, {}},  // would wrap past 65535
      {R"({"range": 1, "ports": [70000]})", false, {}},  // no low bits taken
      {R"({"range": 1, "ports": [9000, "9001"]})", false, {}},
      {R"({"range": 257, "ports": [1000]})", false, {}},        // too many ports
      {R"({"range": 200, "ports": [1000, 2000]})", false, {}},  // too many in all
      {R"({"range": 1.5, "ports": [9000]})", false, {}},
      {R"([9000])", false, {}},
  };
  for (const Case& c : cases) {
    WSBrowserPortRange range;
    ASSERT_TRUE(range.setConfig(setting(R"({"range": 1, "ports": [4242]})")));
    EXPECT_EQ(range.setConfig(setting(c.setting)), c.taken) << c.setting;
    if (c.taken) {
      EXPECT_EQ(range.ports(), c.ports) << c.setting;
      EXPECT_EQ(range.getConfig(), setting(c.setting)) << c.setting;
    } else {
      EXPECT_EQ(range.ports(), std::vector<std::uint16_t>{4242}) << c.setting << ": unchanged";
      EXPECT_EQ(range.getConfig(), setting(R"({"range": 1, "ports": [4242]})")) << c.setting;
    }
  }
}

TEST(BrowserPortRange, EveryWalkEndsAndEqualityIgnoresOrder) {
  WSBrowserPortRange range;
  ASSERT_TRUE(range.setConfig(setting(R"({"range": 1, "ports": [9000, 9001]})")));
  EXPECT_EQ(range.first(), 9000);
  EXPECT_EQ(range.next(), 9001);
  EXPECT_EQ(range.next(), 0);
  EXPECT_EQ(range.next(), 0);
  range.first();
  range.setLastPosition();
  EXPECT_EQ(range.next(), 0);
  EXPECT_EQ(range.toString(), "[9000,9001]\n");
  EXPECT_FALSE(range.contains(0));

  WSBrowserPortRange reversed, doubled, single, empty;
  reversed.setConfig(setting(R"({"range": 1, "ports": [9001, 9000]})"));
  doubled.setConfig(setting(R"({"range": 1, "ports": [9000, 9000]})"));
  single.setConfig(setting(R"({"range": 1, "ports": [9000]})"));
  EXPECT_TRUE(range == reversed);
  EXPECT_TRUE(doubled != single);
  EXPECT_EQ(empty.first(), 0);
  EXPECT_EQ(empty.toString(), "[]\n");
}

TEST(BrowserOrigins, OnlyHttpsPagesOfThePortalDomainAndListedOrigins) {
  const BrowserOriginPolicy policy("dovrane.example", {"https://partner.example.org:8443"});
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://demo.dovrane.example", true},
      {"https://demo.dovrane.example:41235", true},
      {"https://DOVRANE.example", true},
      {"https://a.b.dovrane.example", true},
      {"https://partner.example.org:8443", true},
      {"https://partner.example.org", false},
      {"http://demo.dovrane.example", false},
      {"https://evildovrane.example", false},
      {"https://dovrane.example.evil.test", false},
      {"https://demo.dovrane.example:", false},
      {"https://demo.dovrane.example:99999x", false},
      {"https://demo.dovrane.example/path", false},
      {"https://user@demo.dovrane.example", false},
      {"null", false},
      {"", false},
      {"file://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.allows(c.origin), c.allowed) << c.origin;
  EXPECT_FALSE(BrowserOriginPolicy("", {}).allows("https://anything.example"));
}

class BrowserListener : public BrowserFixture {};

TEST_F(BrowserListener, RefusesAnUpgradeFromAnotherOriginBeforeAnyMessage) {
  LogCapture log;
  startListener();
  ASSERT_TRUE(listeningOn(port));
  for (const std::string origin :
       {"https://evil.example", "null", "", "http://demo.dovrane.example"}) {
    std::string error;
    EXPECT_EQ(page(origin, &error), nullptr) << origin;
    EXPECT_EQ(error.rfind("handshake: HTTP/1.1 403", 0), 0u) << origin << ": " << error;
  }
  EXPECT_TRUE(!log.lines("Connection refused from origin \"https://evil.example\"").empty());
  // The page chose the header: its NUL and control bytes reach the log escaped.
  EXPECT_EQ(page(std::string("https://evil.example") + '\0' + "\x1b[2J"), nullptr);
  EXPECT_TRUE(
      !log.lines("Connection refused from origin \"https://evil.example\\x00\\x1b[2J\"").empty());
  EXPECT_TRUE(log.lines(std::string("evil.example") + '\0').empty());
  EXPECT_NE(page(kOrigin), nullptr);
  EXPECT_NE(page("https://demo.dovrane.example:8443"), nullptr);
}

TEST_F(BrowserListener, SpeaksServerTlsOnlyFromTlsOneTwoWithItsOwnCertificate) {
  startListener();
  ASSERT_TRUE(listeningOn(port));
  // No client certificate is asked for, and the one this install made is presented.
  EXPECT_NE(page(), nullptr);
  const std::string pem = TempDir::read(certificate);
  EXPECT_EQ(listener->spkiHash(), browser_certificate::spkiHash(pem));
  EXPECT_EQ(listener->spkiHash().size(), 44u);
  // The pair is kept: a second listener of this install presents the same.
  std::string error;
  auto again = browser_certificate::loadOrMake(AppEnvironment::create()->getSslFolder().toString(),
                                               config->getLocalCredentialKey(), error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificatePem, pem);
  const auto folder = std::filesystem::path(AppEnvironment::create()->getSslFolder().toString());
  for (const char* name :
       {browser_certificate::kCertificateFile, browser_certificate::kPrivateKeyFile}) {
    EXPECT_EQ(std::filesystem::status(folder / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
  EXPECT_EQ(TempDir::read(folder / browser_certificate::kPrivateKeyFile).find("PRIVATE KEY"),
            std::string::npos)
      << "the key is sealed";

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
  SSL_CTX_set_security_level(context, 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  EXPECT_NE(SSL_connect(ssl), 1) << "TLS 1.1 is refused";
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(context);
}

TEST_F(BrowserListener, TheHandshakeTable) {
  LogCapture log;
  startListener();
  ASSERT_TRUE(listeningOn(port));
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    int replies;    // texts before the end or the close
    bool verified;  // a session came of it
    bool closed;    // the listener closed the connection (1001)
  };
  const Json::Value none(Json::nullValue);
  const Json::Value object = parse(R"({"encryptionMode": ["NONE"]})");
  const Case cases[] = {
      {"ACK then ACKACKACK", {ack("a"), ackAckAck(object)}, 1, true, false},
      {"encryptionInfo null", {ack("b"), ackAckAck(none)}, 1, true, false},
      {"numeric apiVersion", {ack("c", 2)}, 0, false, true},
      {"another provider",
       {R"({"provider":"pubnub","sessionid":"d","apiVersion":"2"})"},
       0,
       false,
       true},
      {"no session id", {R"({"provider":"websocket","apiVersion":"2"})"}, 0, false, true},
      {"not JSON first", {"hello"}, 0, false, true},
      {"repeated ACK", {ack("e"), ack("e")}, 1, false, true},
      {"encryptionInfo a string", {ack("f"), ackAckAck("AES")}, 1, false, true},
      {"ACKACKACK not an envelope", {ack("g"), R"({"messageid": 7})"}, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = page();
    ASSERT_NE(client, nullptr);
    int replies = 0;
    for (const std::string& text : c.sent) {
      client->sendText(text);
      if (&text == &c.sent.front() && replies == 0 && !c.closed) {
        const Json::Value active = next(*client);
        EXPECT_EQ(active["context"].asString(), "session-active");
        EXPECT_EQ(active["type"].asString(), "event");
        ++replies;
      }
    }
    if (c.closed) {
      if (c.replies == 1) {
        EXPECT_EQ(next(*client)["context"].asString(), "session-active");
        ++replies;
      }
      EXPECT_TRUE(next(*client).isNull()) << "closed";
      EXPECT_EQ(client->closeCode(), 1001);
    }
    EXPECT_EQ(replies, c.replies);
    const std::string session = parse(c.sent.front())["sessionid"].asString();
    EXPECT_EQ(wait_until([&] { return hasSession(session); },
                         c.verified ? kWaitBound : std::chrono::milliseconds(0)),
              c.verified);
  }
  // A refusal is orderly: the page learns of it by the close, and the log
  // holds no error of it. (Once a later page is through, the listener has
  // handled every earlier one.)
  ASSERT_NE(verifiedPage("after-the-refusals"), nullptr);
  std::string errors;
  for (const auto& entry : log.entries())
    if (entry.level == logger::ERROR) errors += entry.line + "\n";
  EXPECT_EQ(errors, "");
}

TEST_F(BrowserListener, AfterTheHandshakeTextsReachTheirContextAndBrokenEnvelopesClose) {
  startListener();
  ASSERT_TRUE(listeningOn(port));
  provider->subscribe("echo", [this](const MessagingService::SessionMessage& request) {
    MessagingService::SessionMessage answer = request;
    answer.type = "response";
    provider->publish(answer);
  });
  auto client = verifiedPage("s1");
  ASSERT_NE(client, nullptr);
  client->sendText("not json at all");                             // dropped, the page goes on
  client->sendText(envelope("nobody-listens", Json::Value("x")));  // dropped
  client->sendText(envelope("echo", parse(R"({"n": 1})"), "page-1", "m-7"));
  const Json::Value echoed = next(*client);
  EXPECT_EQ(echoed["messageid"].asString(), "m-7");
  EXPECT_EQ(echoed["type"].asString(), "response");
  EXPECT_EQ(echoed["content"]["n"].asInt(), 1);

  // A second page with the same session id is turned away; the first stays.
  auto twin = page();
  twin->sendText(ack("s1"));
  next(*twin);
  twin->sendText(ackAckAck(Json::Value(Json::objectValue)));
  const std::optional<std::string> refusal = twin->receiveText();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "Failed to start websocket session: s1, error: Duplicate websocket session\n");
  EXPECT_FALSE(twin->receiveText());
  client->sendText(envelope("echo", parse(R"({"n": 2})"), "page-1", "m-8"));
  EXPECT_EQ(next(*client)["messageid"].asString(), "m-8");

  // JSON that is no envelope ends the connection and, with it, the session.
  std::vector<UserCommandMessage> timeouts;
  std::mutex mutex;
  notifier->subscribe(UserCommandType::SESSION_TIMEOUT, [&](const UserCommandMessage& m) {
    std::lock_guard<std::mutex> lock(mutex);
    timeouts.push_back(m);
  });
  client->sendText(R"({"messageid": 12})");
  EXPECT_TRUE(next(*client).isNull());
  EXPECT_EQ(client->closeCode(), 1001);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !timeouts.empty();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(timeouts[0].getParam("sessionid"), "s1");
  EXPECT_EQ(timeouts[0].getParam("originatorset"), "page-1");
}

// A page names its session id itself; what it asks for is bound to the
// connection it came on, which a later page that names the same id does
// not share.
TEST_F(BrowserListener, APageThatNamesADepartedPagesSessionIdComesOnAnotherConnection) {
  startListener();
  ASSERT_TRUE(listeningOn(port));
  std::mutex mutex;
  std::vector<std::uint64_t> connections;
  provider->subscribe("who", [&](const MessagingService::SessionMessage& request) {
    std::lock_guard<std::mutex> lock(mutex);
    connections.push_back(request.connection);
  });
  const auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.size();
  };
  auto first = verifiedPage("s1");
  ASSERT_NE(first, nullptr);
  first->sendText(envelope("who", parse("{}")));
  ASSERT_TRUE(wait_until([&] { return seen() == 1; }));
  first->disconnect();
  ASSERT_TRUE(wait_until([&] { return !hasSession("s1"); }));
  auto second = verifiedPage("s1");
  ASSERT_NE(second, nullptr);
  second->sendText(envelope("who", parse("{}")));
  second->sendText(envelope("who", parse("{}")));
  ASSERT_TRUE(wait_until([&] { return seen() == 3; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(connections[0], 0u);
  EXPECT_NE(connections[1], connections[0]);
  EXPECT_EQ(connections[2], connections[1]) << "one connection, one number";
}

TEST_F(BrowserListener, AVerifiedPageWithNoMessagingIsClosedNotLeftHanging) {
  startListener();
  ASSERT_TRUE(listeningOn(port));
  provider->stop();  // the listener's endpoint has no taker any more
  auto client = page();
  ASSERT_NE(client, nullptr);
  client->sendText(ack("s1"));
  EXPECT_EQ(next(*client)["context"].asString(), "session-active");
  client->sendText(ackAckAck(Json::Value(Json::objectValue)));
  EXPECT_TRUE(next(*client).isNull()) << "closed";
  EXPECT_EQ(client->closeCode(), 1001);
  EXPECT_TRUE(wait_until([&] { return listener->connectionCount() == 0; }));
}

TEST_F(BrowserListener, WalksPastBusyPortsStoresThePortAndTakesItFirstNextTime) {
  BusyPort busy;
  const std::uint16_t freePort = static_cast<std::uint16_t>(closed_port());
  Json::Value range = parse(R"({"range": 1})");
  range["ports"].append(busy.port());
  range["ports"].append(freePort);
  startListener(range);
  ASSERT_TRUE(listeningOn(freePort));
  ASSERT_TRUE(wait_until([&] { return stored()["wsbrowser-port"].asInt() == freePort; }));
}

// A fresh install (no range configured) listens on the range the first
// link carries, within the link bounds, stores it marked as a link's, and
// listens there again at the next start; a later link may move it.
TEST_F(BrowserListener, AFreshInstallListensOnTheRangeALinkCarries) {
  LogCapture log;
  startListener(parse(R"({"origins": ["https://x.example"]})"));
  EXPECT_FALSE(listener->isListening()) << "nothing configured, no link yet";
  BusyPort busy, busy2;  // first: the ports picked below are none of theirs
  const std::uint16_t first = static_cast<std::uint16_t>(closed_port());
  const std::uint16_t second = static_cast<std::uint16_t>(closed_port());
  const std::string own = std::to_string(config->getApiPort());
  struct Case {
    std::string setting;
    std::string cause;  // in the one warning, after the common words
  };
  // clang-format off
  const Case refused[] = {
      {R"({"range": 1, "ports": [80]})",           "port 80 is below 1024, which a link may not name"},
      {R"({"range": 2, "ports": [1023]})",         "port 1023 is below 1024, which a link may not name"},
      {R"({"range": 33, "ports": [40000]})",       "it names 33 ports, more than the 32 a link may name"},
      {R"({"range": 20, "ports": [40000, 41000]})", "it names 40 ports, more than the 32 a link may name"},
      {R"({"range": 1, "ports": []})",             "it names no port"},
      {R"({"range": 9, "ports": [65530]})",        "port 65530 does not start a run of ports up to 65535"},
      {R"({"range": 1, "ports": [40000, "40001"]})", "port \"40001\" does not start a run of ports up to 65535"},
      {R"({"range": 0, "ports": [40000]})",        "\"range\" is not a number from 1 to 256"},
      {R"({"range": 1, "ports": 40000})",          "\"ports\" is not an array"},
      {R"({"ports": [40000]})",                    "it has no \"range\" and \"ports\""},
      {R"([40000])",                               "it is not an object"},
      {R"({"range": 1, "ports": [)" + own + "]}", "port " + own + " is Brevanto's own link port"},
      {R"({"range": 1, "ports": [)" + std::to_string(busy.port()) + "]}",
       "port " + std::to_string(busy.port()) + " of 127.0.0.1 is in use by another program"},
      {R"({"range": 1, "ports": [)" + std::to_string(busy.port()) + ", " +
           std::to_string(busy2.port()) + "]}",
       "every port of it on 127.0.0.1 is in use by another program"},
  };
  // clang-format on
  const std::string warning =
      "ignoring the port range of a link's request, the listener stays where it is: ";
  for (const Case& c : refused) {
    EXPECT_FALSE(listener->offerPortRange(parse(c.setting))) << c.setting;
    EXPECT_EQ(log.count(logger::WARN, warning + c.cause), 1u) << c.setting;
  }
  EXPECT_FALSE(listener->isListening());
  EXPECT_FALSE(stored()["wsbrowser-setting"].isMember("range")) << "nothing stored";

  Json::Value link = parse(R"({"range": 1, "serviceurl": "localhost"})");
  link["ports"].append(first);
  EXPECT_TRUE(listener->offerPortRange(link));
  EXPECT_TRUE(listeningOn(first));
  const Json::Value setting = stored()["wsbrowser-setting"];
  EXPECT_EQ(setting["ports"][0].asInt(), first);
  EXPECT_TRUE(setting["from-link"].asBool());
  EXPECT_EQ(setting["origins"][0].asString(), "https://x.example") << "kept as configured";
  EXPECT_TRUE(wait_until([&] { return stored()["wsbrowser-port"].asInt() == first; }));

  // The next start listens there at once; a later link still moves it.
  restartListener();
  EXPECT_TRUE(listeningOn(first));
  link["ports"][0] = second;
  EXPECT_TRUE(listener->offerPortRange(link));
  EXPECT_TRUE(listeningOn(second));
}

// A link's range whose every port another program listens on, or that
// holds the product's own link port, would leave the page without a
// listener, at this start and the next: refused whole, the listener stays
// where it was and nothing is stored. A busy port beside a usable one is
// walked past, as in a configured range.
TEST_F(BrowserListener, ALinksRangeWithAHeldPortLeavesTheListenerWhereItWas) {
  startListener(parse(R"({"origins": ["https://x.example"]})"));
  const std::uint16_t first = static_cast<std::uint16_t>(closed_port());
  Json::Value link = parse(R"({"range": 1})");
  link["ports"].append(first);
  ASSERT_TRUE(listener->offerPortRange(link));
  ASSERT_TRUE(listeningOn(first));
  ASSERT_TRUE(wait_until([&] { return stored()["wsbrowser-port"].asInt() == first; }));
  const Json::Value before = stored()["wsbrowser-setting"];
  BusyPort busy, busy2;
  const std::vector<std::vector<std::uint16_t>> ranges = {
      {busy.port()},
      {busy.port(), busy2.port()},
      {config->getApiPort()},
      {first, config->getApiPort()},
  };
  for (const auto& ports : ranges) {
    Json::Value offered = parse(R"({"range": 1})");
    for (const std::uint16_t p : ports) offered["ports"].append(p);
    SCOPED_TRACE(compact(offered));
    EXPECT_FALSE(listener->offerPortRange(offered));
    EXPECT_TRUE(listeningOn(first));
    EXPECT_EQ(stored()["wsbrowser-setting"], before) << "nothing stored";
  }
  // Its own port is not another program's: a range around it is taken.
  link["ports"].append(busy.port());
  EXPECT_TRUE(listener->offerPortRange(link));
  EXPECT_TRUE(listeningOn(first));
  // The next start listens where it did.
  restartListener();
  EXPECT_TRUE(listeningOn(first));
}

// A range of the configuration's own is never moved by a link; the host a
// page names stays a loopback name.
TEST_F(BrowserListener, ALinkNeverMovesAConfiguredListener) {
  startListener();
  ASSERT_TRUE(listeningOn(port));
  const Json::Value before = stored()["wsbrowser-setting"];
  Json::Value link = parse(R"({"range": 1})");
  link["ports"].append(static_cast<std::uint16_t>(closed_port()));
  EXPECT_FALSE(listener->offerPortRange(link));
  EXPECT_TRUE(listeningOn(port));
  EXPECT_EQ(stored()["wsbrowser-setting"], before);
  EXPECT_FALSE(listener->applyServiceUrl("www.example.com"));
  EXPECT_TRUE(listener->applyServiceUrl("127.0.0.1"));
}

TEST_F(BrowserListener, AConfiguredRangeThatCannotBeUsedIsNotReplacedByALink) {
  LogCapture log;
  startListener(parse(R"({"range": 3, "ports": [65535]})"));
  EXPECT_TRUE(!log.lines("ignoring the stored \"wsbrowser-setting\"").empty());
  Json::Value link = parse(R"({"range": 1})");
  link["ports"].append(static_cast<std::uint16_t>(closed_port()));
  EXPECT_FALSE(listener->offerPortRange(link));
  EXPECT_FALSE(listener->isListening());
}

TEST_F(BrowserListener, EveryPortBusyEndsTheWalkWithOneWarning) {
  LogCapture log;
  BusyPort a, b;
  Json::Value range = parse(R"({"range": 1})");
  range["ports"].append(a.port());
  range["ports"].append(b.port());
  startListener(range);
  ASSERT_TRUE(
      wait_until([&] { return !log.lines("Failed to listen to all WebSocket ports").empty(); }));
  // Ticks go by without another walk.
  EXPECT_FALSE(wait_until(
      [&] { return log.count(logger::WARN, "Failed to listen to all WebSocket ports") > 1; },
      6 * WSListener::kTick));
  EXPECT_FALSE(listener->isListening());
}

// After the handshake the connection hands on the document it read the text
// into: its reader is the only one a page's message meets in this program.
TEST(BrowserConnection, HandsOnTheDocumentItReadOnce) {
  auto holder = std::make_shared<int>(0);
  auto connection = std::make_shared<WSBrowserConnection>(
      [](WSBrowserConnection::Handle, const std::string&) { return true; }, holder);
  connection->handleMessage(R"({"provider":"websocket","sessionid":"s","apiVersion":"2"})");
  connection->handleMessage(R"({"originator":"o","messageid":"m","type":"request","context":"c",)"
                            R"("content":{"provider":"websocket","encryptionInfo":null}})");
  ASSERT_EQ(connection->state(), WSBrowserConnection::State::VERIFIED);
  struct Case {
    const char* text;
    bool json;
  } cases[] = {
      {R"({"type":"request","content":{"a":1}})", true},
      {"[1,2]", true},
      {"null", true},
      {"not json", false},
      {R"({"open":)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Json::Value> handed;
    bool called = false;
    connection->setMessageHandler([&](const std::string& text, const Json::Value* document) {
      called = true;
      EXPECT_EQ(text, c.text);
      if (document != nullptr) handed = *document;
    });
    connection->handleMessage(c.text);
    ASSERT_TRUE(called);
    ASSERT_EQ(handed.has_value(), c.json);
    if (c.json) EXPECT_EQ(*handed, parse(c.text));
  }
}
