// WebSocket sessions over a real TLS WebSocket on 127.0.0.1: the page (a
// WsTestClient) talks to a message provider through the session made from
// its verified connection, and takes over a push-service session (on the
// stand-in's push service) of the same id.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "foundation/format/json_forms.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/standin.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/ws_test_client.h"
#include "tests/user/messaging/page_socket_server.h"
#include "tests/user/messaging/provider_fixture.h"
#include "tests/user/messaging/push_page.h"
#include "user/messaging/message_encryptor.h"

namespace brevanto::test {
namespace {

// 32 bytes, base64.
constexpr char kSessionKey[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// `extra` is raw JSON put in after the last member, so it must be empty or start with a comma, as
// in ,"providerinfo":{...}.
std::string handshake(const std::string& sessionId, const std::string& extra = "") {
  return R"({"provider":"websocket","sessionid":")" + sessionId + R"(","apiVersion":"1")" + extra +
         "}";
}

// The message id is made from the originator, so two requests of one originator share an id. The
// content is an object here, not a string of JSON.
std::string request(const std::string& context, const std::string& originator,
                    const std::string& type = "request") {
  return R"({"originator":")" + originator + R"(","messageid":"m-)" + originator + R"(","type":")" +
         type + R"(","context":")" + context + R"(","content":{"n":1}})";
}

// A missing text gives a null value, on which member lookups find nothing. A reply that never came
// therefore fails an expectation instead of being dereferenced.
Json::Value parsed(const std::optional<std::string>& text) {
  Json::Value value;
  if (text) json_forms::read(*text, value);
  return value;
}

// Runs a provider behind a real socket server: each page connection the server verifies is handed
// to the provider, which makes a session of it. Requests for "upload" end up in `inbox`, and the
// tests send answers back through the provider.
class WebSocketSessionTest : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    // "upload" is the one context the fixture subscribes, which is what lets a test see that
    // requests for others are not delivered.
    provider->subscribe("upload", inbox.handler());
  }
  void TearDown() override {
    ProviderFixture::TearDown();
    // Ends the server while `inbox` still exists. Left to the destructor, `inbox` would go first,
    // as members are destroyed in reverse order of declaration.
    server.reset();
  }

  // A page whose handshake made session `id`.
  std::unique_ptr<WsTestClient> openPage(const std::string& id, const std::string& extra = "") {
    auto page = std::make_unique<WsTestClient>();
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. An empty
    // string means connected.
    EXPECT_EQ(page->connect(server->port(), {}, server->certFile()), "");
    page->sendText(handshake(id, extra));
    // The session is made on the server's side some time after the text is sent. Without this wait
    // a test could publish to a session that does not exist yet.
    EXPECT_TRUE(wait_until([&] { return provider->sessionService().hasWebSocketSession(id); }));
    return page;
  }

  // Addresses the message by session id, not by connection; the provider finds the page from it.
  MessagingService::SessionMessage answer(const std::string& id, const std::string& content) {
    messaging::message m;
    m.originator = "app";
    m.messageid = "r1";
    m.type = messaging::kResponse;
    m.context = "upload";
    m.content = content;
    return MessagingService::SessionMessage(m, id);
  }

  // The callback looks up `provider` at each connection and not when the server is built, so the
  // server can exist before the provider is set up.
  std::unique_ptr<PageSocketServer> server = std::make_unique<PageSocketServer>(
      [this](const std::shared_ptr<MessagingService::PageConnection>& c) {
        provider->onBrowserConnection(c);
      });
  Inbox inbox;
};

TEST_F(WebSocketSessionTest, RequestsReachTheirContextAndAnswersGoBack) {
  auto page = openPage("S1");
  // An event for the subscribed context, then a request for one nobody subscribed, and the
  // deliverable request last. As one connection keeps its order, the arrival of the last shows
  // that the first two were passed over and are not merely late.
  page->sendText(request("upload", "p1", "event"));
  page->sendText(request("fileselect", "p1"));
  page->sendText(request("upload", "p1"));
  ASSERT_TRUE(inbox.waitFor(1));
  const auto got = inbox.messages();
  ASSERT_EQ(got.size(), 1u) << "only the request of the subscribed context arrives";
  EXPECT_EQ(got[0].sessionId, "S1");
  EXPECT_EQ(got[0].type, "request");
  EXPECT_EQ(parsed(got[0].content)["n"].asInt(), 1) << got[0].content;

  provider->publish(answer("S1", R"({"ok":true})"));
  const auto text = page->receiveText();
  const Json::Value reply = parsed(text);
  ASSERT_TRUE(reply.isObject()) << text.value_or("(none)");
  EXPECT_EQ(reply["type"].asString(), "response");
  EXPECT_EQ(reply["context"].asString(), "upload");
  // The envelope's content is read through messaging::message, which gives it as text, and that
  // text is parsed a second time.
  EXPECT_TRUE(parsed(messaging::message(reply).content)["ok"].asBool());
}

TEST_F(WebSocketSessionTest, AnswersAreSplitByTheHandshakesPartSize) {
  struct Case {
    std::string extra;
    std::size_t partSize;
  };
  // The first handshake names no size and gets 500; the second asks for 4096 through
  // "providerinfo".
  const Case cases[] = {{"", 500}, {R"(,"providerinfo":{"maxsize":4096})", 4096}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partSize);
    // Each case has its own session id, as the session of the previous page may still be open, and
    // a second connection to an open session is refused.
    const std::string id = "split-" + std::to_string(n++);
    auto page = openPage(id, c.extra);
    const std::string content = R"({"data":")" + std::string(5000, 'x') + "\"}";
    provider->publish(answer(id, content));
    // The content is 5011 bytes: 11 parts of at most 500, or 2 of at most 4096. The division is
    // done in doubles because whole numbers would round 10.02 down to 10. Since the content is
    // ASCII, no part is cut short at a character boundary and the count is exact.
    const auto expected =
        static_cast<std::uint32_t>(std::ceil(double(content.size()) / double(c.partSize)));
    std::string whole;
    for (std::uint32_t part = 1; part <= expected; ++part) {
      const Json::Value frame = parsed(page->receiveText());
      ASSERT_EQ(frame["totalparts"].asUInt(), expected);
      // Frames of one connection arrive in the order sent, so the parts can be joined without
      // sorting.
      EXPECT_EQ(frame["currentpart"].asUInt(), part);
      // The limit holds for the content after unescaping. The frame around it is longer, with its
      // other members and escaped quotes.
      EXPECT_LE(frame["content"].asString().size(), c.partSize);
      whole += frame["content"].asString();
    }
    EXPECT_EQ(whole, content);
  }
}

TEST_F(WebSocketSessionTest, ContentIsEncryptedOnlyWhenThePageOfferedIt) {
  struct Case {
    std::string offer;
    bool encrypted;
  };
  const Case cases[] = {{R"(,"encryptionInfo":{"encryptionMode":["AES-256-CBC"],"symmetricKey":")" +
                             std::string(kSessionKey) + "\"}",
                         true},
                        {R"(,"encryptionInfo":{"encryptionMode":["NONE"]})", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    const std::string id = "enc-" + std::to_string(n++);
    auto page = openPage(id, c.offer);
    provider->publish(answer(id, R"({"secret":"s3"})"));
    const std::string text = page->receiveText().value_or("");
    // What the page is sent in the frame's content: the answer itself, or
    // its cipher text that no "secret" member of it shows through.
    const Json::Value content = parsed(parsed(text)["content"].asString());
    EXPECT_EQ(content.isMember("secret"), !c.encrypted) << text;
    EXPECT_EQ(content.isMember("cipherText"), c.encrypted) << text;
    // Searches the whole frame for the bare word, because inside the content string the quotes
    // around it are escaped.
    EXPECT_EQ(text.find("secret") == std::string::npos, c.encrypted) << text;
    if (!c.encrypted) continue;
    messaging::message received(parsed(text));
    // Uses the key the page offered in its handshake: both directions of the session are encrypted
    // with that one key.
    messaging::message_decryptor decryptor(kSessionKey);
    EXPECT_EQ(parsed(decryptor.decryptAes256Cbc(received).content)["secret"].asString(), "s3");

    // The page's encrypted requests are read too.
    messaging::message_encryptor encryptor(kSessionKey);
    // Only the content is encrypted; the envelope stays readable, so the context can still be used
    // to find the handler.
    messaging::message plain(parsed(request("upload", "enc-page")));
    page->sendText(json_forms::compact(encryptor.encryptAes256Cbc(plain).toJson()));
    ASSERT_TRUE(inbox.waitFor(1));
    // Index 0 is right because just one case gets this far and nothing was sent before it. A
    // second encrypted case would have to look at the newest message instead.
    EXPECT_EQ(parsed(inbox.messages()[0].content)["n"].asInt(), 1);
  }
}

TEST_F(WebSocketSessionTest, TextThatIsNoEnvelopeEndsTheConnectionAndTheSession) {
  auto page = openPage("S2");
  page->sendText("not json at all");
  // The dropped text gets no answer, so a request that still arrives is what proves the connection
  // survived it.
  page->sendText(request("upload", "p1"));
  ASSERT_TRUE(inbox.waitFor(1)) << "text that is no JSON is dropped, the connection goes on";

  // Valid JSON, but its "messageid" is a number and it has no originator. Unlike text that does
  // not parse, this ends the connection.
  page->sendText(R"({"messageid":5,"type":"request","context":"upload"})");
  EXPECT_FALSE(page->receiveText().has_value());
  // 1008 is the WebSocket close code for a policy violation, so the page can tell this from a
  // normal close.
  EXPECT_EQ(page->closeCode(), 1008);
  EXPECT_TRUE(sessionGone("S2"));
  // The timeout comes over the bus after the session is gone, so it has to be waited for.
  ASSERT_TRUE(wait_until([&] { return sessionTimeouts().size() == 1; }));
  EXPECT_EQ(sessionTimeouts()[0].getParam("sessionid"), "S2");
  // Still just the request from "p1": the rejected text reached no handler.
  EXPECT_EQ(inbox.messages().size(), 1u);
}

TEST_F(WebSocketSessionTest, ClosedPageTimesOutOnceWithItsOriginators) {
  auto page = openPage("S3");
  page->sendText(request("upload", "page-b"));
  page->sendText(request("upload", "page-a"));
  page->sendText(request("upload", "page-b"));
  // All three must be in before the page leaves, or the session might end before it has noted both
  // originators.
  ASSERT_TRUE(inbox.waitFor(3));
  page->disconnect();
  EXPECT_TRUE(sessionGone("S3"));
  ASSERT_TRUE(wait_until([&] { return !sessionTimeouts().empty(); }));
  // Lets the bus finish what is queued, so that a second timeout for the same session would show
  // up in the count.
  ASSERT_TRUE(drain_bus(*bus));
  const auto timeouts = sessionTimeouts();
  ASSERT_EQ(timeouts.size(), 1u);
  // Three requests, two names: "page-b" sent twice but is listed once, and the names are in
  // alphabetical order, not in order of arrival.
  EXPECT_EQ(timeouts[0].getParam("originatorset"), "page-a,page-b");
  EXPECT_EQ(timeouts[0].getParam("sessionid"), "S3");
  // The session's list of originators goes with it, so a later session of the same id starts with
  // none.
  EXPECT_TRUE(provider->getSessionOriginators("S3").empty());
}

TEST_F(WebSocketSessionTest, SecondConnectionOfAnOpenSessionIsRefused) {
  auto first = openPage("S4");
  WsTestClient second;
  ASSERT_EQ(second.connect(server->port(), {}, server->certFile()), "");
  second.sendText(handshake("S4"));
  // The page is told the reason as plain text, not as an envelope, and then the connection is
  // closed.
  EXPECT_EQ(second.receiveText().value_or(""),
            "Failed to start websocket session: S4, error: Duplicate websocket session\n");
  EXPECT_FALSE(second.receiveText().has_value());

  // The refusal must leave the first page's session working, which a request through it shows.
  first->sendText(request("upload", "p1"));
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.messages()[0].sessionId, "S4");
}

// A push-service session on the stand-in's push service, whose subscribe
// channel shows which page's session holds an id: requests reach the
// application only through the channel of the session that holds it.
TEST_F(WebSocketSessionTest, ABrowserConnectionTakesOverAPushSessionNeverTheReverse) {
  trusted_ca();
  Standin standin;
  PushPage push(standin);
  // The session requests below name a service host under this domain, so the policy has to admit
  // it before a session is requested.
  provider->sessionService().setServiceHostPolicy({{"dovrane.example"}});
  // Requests differ only in the subscribe channel. The same channel stands for the same page
  // asking again, another one for a different page wanting the same id.
  auto pushRequest = [&](const std::string& channel) {
    return R"({"sessionid":"D","providers":[{"provider":"pubnub","pubchannel":"out","subchannel":")" +
           channel +
           R"(","providerinfo":{"serviceurl":"ps.dovrane.example","pubkey":"pk","subkey":"sk","usessl":true}}]})";
  };
  // The session made listens: its first subscribe was answered with a time
  // token (the stand-in logs a subscribe once it answers it), so a request
  // published now reaches it.
  auto opened = [&](const std::string& request) {
    // The log keeps the subscribes of earlier sessions, so one more than before is what shows the
    // new session listening.
    const std::size_t before = standin.requests("push.subscribe").size();
    provider->onInteractiveRequest(request);
    return standin.wait_for_requests(before + 1, "push.subscribe").size() >= before + 1;
  };
  // Sent into `channel`, the request with this originator reaches the inbox.
  auto arrives = [&](const std::string& channel, const std::string& originator) {
    push.sendRequest(channel, "upload", R"({"n":1})", originator);
    // The inbox is never emptied, so each call needs an originator not used before; otherwise an
    // older message would satisfy the wait at once.
    return wait_until([&] {
      for (const auto& m : inbox.messages())
        if (m.originator == originator) return m.sessionId == "D";
      return false;
    });
  };
  ASSERT_TRUE(opened(pushRequest("in")));
  ASSERT_TRUE(provider->sessionService().hasPubNubSession("D"));
  ASSERT_TRUE(arrives("in", "first"));

  // Another page's request for an id in use is refused: the session still
  // listens where the first page put it. The same page's replaces it.
  provider->onInteractiveRequest(pushRequest("elsewhere"));
  EXPECT_TRUE(provider->sessionService().hasPubNubSession("D"));
  // Nothing is waited for here. The two requests that arrive through "in" afterwards give a stray
  // one time to show up before the loop looks for it.
  push.sendRequest("elsewhere", "upload", R"({"n":1})", "into-elsewhere");
  EXPECT_TRUE(arrives("in", "after-another-page"));
  ASSERT_TRUE(opened(pushRequest("in")));
  EXPECT_TRUE(provider->sessionService().hasPubNubSession("D"));
  EXPECT_TRUE(arrives("in", "after-the-same-page"));
  for (const auto& m : inbox.messages()) EXPECT_NE(m.originator, "into-elsewhere");

  // A browser connection takes the id although the push session still holds it, the opposite of
  // what a second push page gets.
  auto page = openPage("D");
  EXPECT_TRUE(provider->sessionService().hasWebSocketSession("D"));
  // The same request replaced the session a moment ago; now that a browser connection holds the
  // id, it changes nothing.
  provider->onInteractiveRequest(pushRequest("in"));
  EXPECT_TRUE(provider->sessionService().hasWebSocketSession("D"));

  // Earlier steps left messages in the inbox, so the wait counts from here and the newest message
  // is the one examined.
  const std::size_t before = inbox.messages().size();
  page->sendText(request("upload", "p1"));
  ASSERT_TRUE(inbox.waitFor(before + 1));
  EXPECT_EQ(inbox.messages().back().sessionId, "D");
  EXPECT_EQ(inbox.messages().back().originator, "p1");
}

}  // namespace
}  // namespace brevanto::test
