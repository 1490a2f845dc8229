// Push-service sessions against the stand-in's push service: the page (a
// script on the stand-in's control API) and the message provider exchange
// messages through a session made from an interactive request.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "foundation/format/json_forms.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/standin.h"
#include "tests/support/trusted_ca.h"
#include "tests/user/messaging/provider_fixture.h"
#include "tests/user/messaging/push_page.h"

namespace brevanto::test {
namespace {

constexpr char kKey[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr char kPub[] = "app-out";  // the application publishes here
constexpr char kSub[] = "app-in";   // and listens here

// Both arguments are spliced in unescaped, so providerInfo has to be a complete JSON value. The
// offer brings its own trailing comma and can therefore be empty. The two tokens contain a space
// and a slash, which have to survive the encoding into a request and the decoding on the other
// side.
std::string payload(const std::string& sessionId, const std::string& providerInfo,
                    bool encrypted = false) {
  const std::string offer =
      encrypted ? R"("encryptionInfo":{"encryptionMode":["AES-256-CBC"],"symmetricKey":")" +
                      std::string(kKey) + "\"},"
                : "";
  return "{\"sessionid\":\"" + sessionId + "\"," + offer +
         R"("providers":[{"provider":"pubnub","pubchannel":"app-out","subchannel":"app-in",)"
         R"("pubtoken":"pt 1","subtoken":"st/1","providerinfo":)" +
         providerInfo + "}]}";
}

// Extra members have to start with a comma, as they follow the last fixed one directly.
std::string info(const std::string& extra = "") {
  return R"({"serviceurl":"ps.dovrane.example","pubkey":"pk","subkey":"sk","usessl":true)" + extra +
         "}";
}

class PushSessionTest : public ProviderFixture {
 protected:
  // The host policy and the handler are in place before a test opens a session: info() names a
  // host below the allowed entry, and the page's requests in these tests carry the context
  // "upload".
  void SetUp() override {
    trusted_ca();
    ProviderFixture::SetUp();
    provider->sessionService().setServiceHostPolicy({{"dovrane.example"}});
    provider->subscribe("upload", inbox.handler());
  }

  void TearDown() override {
    ProviderFixture::TearDown();
    standin.reset();
  }

  void startStandin(double pollSeconds = 20) {
    StandinOptions options;
    options.extra_arguments = {"--push-poll-seconds", std::to_string(pollSeconds)};
    standin = std::make_unique<Standin>(options);
    page = std::make_unique<PushPage>(*standin);
  }

  // Opens session `id` and waits until the service gave its subscribe loop
  // a time token (a long poll is logged once it is answered).
  void openSession(const std::string& id, const std::string& providerInfo = info(),
                   bool encrypted = false) {
    // Counted before the request goes out, so that polls already in the log are not taken for this
    // session's.
    const auto before = standin->requests("push.subscribe").size();
    provider->onInteractiveRequest(payload(id, providerInfo, encrypted));
    // A fatal failure in here ends this helper alone; the calling test goes on.
    ASSERT_TRUE(provider->sessionService().hasPubNubSession(id));
    ASSERT_GE(standin->wait_for_requests(before + 1, "push.subscribe").size(), before + 1);
  }

  // Whether the client is present on the application's subscribe channel.
  bool present(const std::string& uuid) const {
    const Json::Value answer = standin->control("GET", "/push/present");
    for (const auto& entry : answer["present"]) {
      if (entry["channel"].asString() == kSub && entry["uuid"].asString() == uuid) return true;
    }
    return false;
  }

  // The content is left plain, as encrypting and splitting are the session's work. The counter
  // gives each answer of a test its own message id, by which the page side groups parts.
  MessagingService::SessionMessage answer(const std::string& id, const std::string& content) {
    messaging::message m;
    m.originator = "app";
    m.messageid = "answer-" + std::to_string(++answers);
    m.type = messaging::kResponse;
    m.context = "upload";
    m.content = content;
    return MessagingService::SessionMessage(m, id);
  }

  // Declared before the page, which refers to it, so that the page is destroyed first.
  std::unique_ptr<Standin> standin;
  std::unique_ptr<PushPage> page;
  Inbox inbox;
  int answers = 0;
};

TEST_F(PushSessionTest, MessagesTravelBothWaysEncryptedAndSplit) {
  startStandin();
  // A limit of 40 is small enough that the encrypted answer has to be split.
  openSession("X", info(R"(,"heartbeat":60,"maxsize":40)"), true);

  // The session-active event goes out first, in plain form.
  auto out = page->waitForWhole(kPub, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].context, "session-active");
  EXPECT_NE(out[0].content.find("AES-256-CBC"), std::string::npos);

  // The page encrypts first and cuts afterwards, so no part can be read alone: the application has
  // to join the parts before it decrypts them.
  page->sendRequest(kSub, "upload", R"({"files":["/tmp/a b.txt"],"note":"ünïcode & more"})",
                    "page-1", kKey, 40);
  ASSERT_TRUE(inbox.waitFor(1));
  const auto in = inbox.messages()[0];
  EXPECT_EQ(in.sessionId, "X");
  EXPECT_EQ(in.originator, "page-1");
  Json::Value content;
  ASSERT_TRUE(json_forms::read(in.content, content)) << in.content;
  EXPECT_EQ(content["note"].asString(), "ünïcode & more");

  provider->publish(answer("X", R"({"status":"success","secret":"s3cr3t"})"));
  // The key can be given for the whole channel: assembling decrypts just the contents that hold
  // "cipherText", so the plain session-active event passes through unchanged.
  out = page->waitForWhole(kPub, 2, kKey);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[1].content.find("s3cr3t"), std::string::npos);
  const auto envelopes = page->raw(kPub);
  ASSERT_GT(envelopes.size(), 2u) << "the answer is split";
  // Envelope 0 belongs to the plain session-active event, so the size and secrecy checks start
  // after it.
  for (std::size_t i = 1; i < envelopes.size(); ++i) {
    EXPECT_LE(envelopes[i]["content"].asString().size(), 40u);
    EXPECT_EQ(json_forms::compact(envelopes[i]).find("s3cr3t"), std::string::npos);
  }

  // Each channel is its own client, with its own token.
  const auto subscribes = standin->requests("push.subscribe");
  const auto publishes = standin->requests("push.publish");
  ASSERT_FALSE(publishes.empty());
  EXPECT_EQ(subscribes.back().param("auth"), "st/1");
  EXPECT_EQ(subscribes.back().param("heartbeat"), "60");
  EXPECT_EQ(publishes.back().param("auth"), "pt 1");
  EXPECT_NE(subscribes.back().param("uuid"), publishes.back().param("uuid"));
  EXPECT_EQ(publishes.back().param("pnsdk").rfind("Brevanto-Cpp-", 0), 0u);
}

TEST_F(PushSessionTest, HeartbeatsGoOutAtTheirInterval) {
  startStandin();
  // Taken before the session opens, so that the time measured below covers both intervals in full.
  const auto opened = std::chrono::steady_clock::now();
  openSession("H", info(R"(,"heartbeat":6)"));  // every 2 s
  const auto beats = standin->wait_for_requests(2, "push.heartbeat", std::chrono::seconds(10));
  ASSERT_GE(beats.size(), 2u);
  // Two beats of 2 s (6 / 2 - 1) need about 4 s, which also shows that the first one waits for a
  // whole interval and does not go out at once.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(3900));
  EXPECT_GE(standin_millis(beats[1]) - standin_millis(beats[0]), 1800);
  EXPECT_NE(beats[0].path.find("/channel/app-in/heartbeat"), std::string::npos);
  EXPECT_EQ(beats[0].param("heartbeat"), "6");
}

TEST_F(PushSessionTest, OnlyThePagesOwnLeaveEndsTheSession) {
  startStandin();
  openSession("P");
  // The page's client joins first; the leave and the timeout that follow come from a uuid that has
  // not joined.
  page->presence(kSub, "page-client", "join");
  page->presence(kSub, "someone-else", "leave");
  page->presence(kSub, "someone-else", "timeout");
  // Presence and requests are delivered in order: once this request is
  // in, the foreign events have been handled.
  page->sendRequest(kSub, "upload", "{}", "page-1");
  ASSERT_TRUE(inbox.waitFor(1));
  // An empty list of timeouts proves something only after the events already on the bus have been
  // delivered.
  ASSERT_TRUE(drain_bus(*bus));
  EXPECT_TRUE(sessionTimeouts().empty());
  EXPECT_TRUE(provider->sessionService().hasPubNubSession("P"));

  // A timeout ends the session just as a leave does. The second event must not report the loss
  // again.
  page->presence(kSub, "page-client", "timeout");
  page->presence(kSub, "page-client", "leave");  // the same loss again
  EXPECT_TRUE(sessionGone("P"));
  ASSERT_TRUE(wait_until([&] { return !sessionTimeouts().empty(); }));
  // Drained once more after the first report, so that a duplicate would have arrived before the
  // count is checked.
  ASSERT_TRUE(drain_bus(*bus));
  ASSERT_EQ(sessionTimeouts().size(), 1u);
  // The report names the originator of the page's request, "page-1", and not the presence uuid
  // "page-client".
  EXPECT_EQ(sessionTimeouts()[0].getParam("originatorset"), "page-1");
  EXPECT_EQ(sessionTimeouts()[0].getParam("sessionid"), "P");
}

TEST_F(PushSessionTest, QuitSendsOneLeaveAndEndsTheSubscribeLoop) {
  startStandin(30);  // a poll in progress would hold for half a minute
  openSession("Q");
  const auto started = std::chrono::steady_clock::now();
  provider->leaveAllSessions();
  // Five seconds are far below the poll's thirty: leaving has to break off the open poll and not
  // wait for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto leaves = standin->wait_for_requests(1, "push.leave");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_NE(leaves[0].path.find("/channel/app-in/leave"), std::string::npos);

  // A subscribe would make the client present again.
  const std::string client = leaves[0].param("uuid");
  EXPECT_FALSE(present(client));
  // A message would end a poll that is still open and make a running loop subscribe again, which
  // is what the next check would see.
  page->sendRequest(kSub, "upload", "{}", "page-1");
  // When all is well this takes the full 1.5 s, since the condition has to stay false throughout.
  EXPECT_FALSE(wait_until([&] { return present(client); }, std::chrono::milliseconds(1500)));
  EXPECT_EQ(standin->requests("push.leave").size(), 1u);
  EXPECT_TRUE(inbox.messages().empty());
}

TEST_F(PushSessionTest, FailingServiceIsAskedAgainLaterAndNoMessageIsLost) {
  startStandin(1);
  // Set before the session opens, so that its subscribe loop runs with these short pauses from the
  // start.
  provider->sessionService().setPushTiming(
      {std::chrono::milliseconds(200), std::chrono::milliseconds(800), 3, 2});
  openSession("F");
  const auto before = standin->requests("push.subscribe");
  // The answers are used up in this order by the next polls: a refusal, a service fault, a closed
  // connection and a late answer.
  standin->script("push.subscribe", {standin_status(403, "{\"error\":true}"), standin_status(500),
                                     standin_close(), standin_delay(4)});
  // Waits until the failures have begun, so that the three requests are published while the client
  // is in trouble.
  ASSERT_GE(standin->wait_for_requests(before.size() + 2, "push.subscribe").size(),
            before.size() + 2);
  for (int i = 0; i < 3; ++i)
    page->sendRequest(kSub, "upload", "{\"n\":" + std::to_string(i) + "}", "page-1");

  ASSERT_TRUE(inbox.waitFor(3));
  std::set<std::string> ids;
  for (const auto& m : inbox.messages()) ids.insert(m.messageid);
  // Three different ids among exactly three messages: none was lost and none was delivered twice.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(inbox.messages().size(), 3u);

  // After each failure: a pause that grows, and the last good time token.
  const auto polls = standin->requests("push.subscribe");
  ASSERT_GE(polls.size(), before.size() + 5);
  // The token is the last element of the path: ".../0/170" gives "170".
  auto tokenOf = [&](std::size_t i) { return polls[i].path.substr(polls[i].path.rfind('/') + 1); };
  // The index allows for the poll that was already open when the script was set. The first failing
  // poll is the one after it, and its token is the last good one.
  const std::string token = tokenOf(before.size() + 1);
  // A subscribe loop starts from token 0, so equal tokens would prove little if it had not moved
  // on by then.
  EXPECT_NE(token, "0");
  for (std::size_t i = before.size() + 2; i < before.size() + 5; ++i)
    EXPECT_EQ(tokenOf(i), token) << i;
  const long long gap1 =
      standin_millis(polls[before.size() + 2]) - standin_millis(polls[before.size() + 1]);
  const long long gap2 =
      standin_millis(polls[before.size() + 3]) - standin_millis(polls[before.size() + 2]);
  EXPECT_GE(gap1, 150);
  // The bound lies above the 200 ms set at the start, so a pause that did not grow would normally
  // fall short of it.
  EXPECT_GE(gap2, 300);
}

TEST_F(PushSessionTest, PublishIsTriedAgainAfterAServiceFaultButNotAfterARefusal) {
  startStandin();
  LogCapture capture;
  openSession("R");
  // Waits for the session-active event, so that its publish is already part of the count taken
  // next.
  page->waitForWhole(kPub, 1);
  const auto before = standin->requests("push.publish").size();

  standin->script("push.publish", {standin_status(500)});
  provider->publish(answer("R", R"({"n":1})"));
  EXPECT_EQ(page->waitForWhole(kPub, 2).size(), 2u);
  // One answer, two requests: the one that met the 500 and its repetition.
  EXPECT_EQ(standin->requests("push.publish").size(), before + 2);

  standin->script("push.publish", {standin_status(403, "{\"message\":\"Forbidden\"}")});
  provider->publish(answer("R", R"({"n":2})"));
  // The refused publish adds a single request, as asking again would not change a 403.
  EXPECT_EQ(standin->requests("push.publish").size(), before + 3);
  EXPECT_TRUE(wait_until([&] { return capture.count(logger::ERROR, "error type: 1") == 1; }));
  EXPECT_EQ(page->raw(kPub).size(), 2u);
}

// A link's session that its own request makes impossible is the page's
// input, not a fault of the program: a warning naming the cause, no error.
// Refused encryption is told to the page; a host the configuration does not
// allow is never reached.
TEST_F(PushSessionTest, ASessionRefusedForItsRequestIsAWarningThatNamesTheCause) {
  startStandin();
  ScopedLoggerLevel providerLevel("MsgProvider", logger::WARN);
  ScopedLoggerLevel sessionsLevel("MessagingSessionService", logger::WARN);
  struct Case {
    std::string id;
    std::string offer;  // "encryptionInfo"
    std::string info;
    const char* warning;
    bool toldToThePage;
  };
  const Case cases[] = {
      {"E", R"({"encryptionMode":["ROT13"]})", info(),
       "Refused a link's session: encryption mode \"ROT13\" is not supported", true},
      {"H", "null", R"({"serviceurl":"ps.elsewhere.example","usessl":true})",
       "PubNub session refused: the \"pubnub\" settings of the link's request cannot be used: "
       "Messaging service host not allowed: ps.elsewhere.example",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new capture for each row keeps the counts free of the other row's log lines.
    LogCapture capture;
    const auto polls = standin->requests("push.subscribe").size();
    const std::string request =
        R"({"sessionid":")" + c.id + R"(","encryptionInfo":)" + c.offer +
        R"(,"providers":[{"provider":"pubnub","pubchannel":"app-out","subchannel":"app-in",)"
        R"("providerinfo":)" +
        c.info + "}]}";
    provider->onInteractiveRequest(request);
    EXPECT_FALSE(provider->sessionService().hasSession(c.id));
    EXPECT_EQ(capture.count(logger::WARN, c.warning), 1u);
    EXPECT_EQ(capture.count(logger::ERROR), 0u);
    if (c.toldToThePage) {
      // Read without a key, since no encryption was agreed. The channel keeps what was published
      // and is read from its start, so a further row that is told to the page would have to wait
      // for more than one message.
      const auto out = page->waitForWhole(kPub, 1);
      ASSERT_EQ(out.size(), 1u);
      Json::Value content;
      ASSERT_TRUE(json_forms::read(out[0].content, content)) << out[0].content;
      EXPECT_EQ(content["status"], "fail") << out[0].content;
      EXPECT_NE(json_forms::compact(content).find("ROT13"), std::string::npos) << out[0].content;
    } else {
      // The host was turned down before a subscribe went out, so the count has not moved.
      EXPECT_EQ(standin->requests("push.subscribe").size(), polls);
    }
  }
}

}  // namespace
}  // namespace brevanto::test
