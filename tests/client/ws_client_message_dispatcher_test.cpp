/*
 * Drives the dispatcher with JSON command texts, as if they had arrived on a connection, and
 * checks what it sends back or passes on. Recording connections stand in for sockets: a
 * begin_session message turns one into a named session, and later commands are judged by the texts
 * each connection collected. The fixture puts a real event bus, session controller and command
 * channel into the shared container, which is the dispatcher's only visible link to them. The last
 * test needs none of this and checks only how a message is masked for the log.
 */
#include "client/ws_client_connection.h"
#include "client/ws_client_message_dispatcher.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/transfer_event_bus.h"
#include "tests/support/recording_connection.h"
#include "tests/support/wait.h"

using brevanto::test::RecordingConnection;
using brevanto::test::wait_until;

namespace {

// A connection whose sends fail while `failing` is set.
class FlakyConnection : public RecordingConnection {
 public:
  // The flag is tested first, so a refused text never reaches the recording base class and texts()
  // holds no trace of it.
  bool sendText(const std::string& text) override {
    return !failing && RecordingConnection::sendText(text);
  }
  std::atomic<bool> failing{false};
};

Json::Value parseSent(const std::string& text) {
  Json::Value root;
  Json::Reader().parse(text, root);
  return root;
}

// The request is pasted in unescaped, so it must not contain quotes or backslashes. "one" gives
// "params":"one", a plain string where begin_session has an object.
std::string launchRequest(const std::string& request) {
  return R"({"type":"cmd","cmd":"interactive_request","params":")" + request + R"("})";
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    bus->initialize();
    ioc::Container::add<IAppTransferEventBroker>(bus);
    ioc::Container::add<ISessionController>(sessions);
    ioc::Container::add<IRemoteCmdChannel>(channel);
  }
  // The container is static and outlives the fixture, so without the clear the next test would
  // start with this one's services still registered.
  void TearDown() override {
    channel->stop();
    sessions->removeAllSessions();
    bus->stop();
    ioc::Container::clear();
  }
  // Each call opens another session under the same name, so two calls give two separate receivers
  // for one request.
  std::shared_ptr<FlakyConnection> userSession() {
    auto connection = std::make_shared<FlakyConnection>();
    dispatcher.handleMessage(
        connection,
        R"({"type":"cmd","cmd":"begin_session","params":{"session_name":"BrevantoUser"}})");
    return connection;
  }
  // The type (and reason) of the launcher's last acknowledgement.
  std::string acknowledged() {
    // Needs at least one text already sent to the launcher. A refusal reads "type: reason"; a
    // success has no payload and gives the type alone.
    const Json::Value ack = parseSent(launcher->texts().back());
    return ack["type"].asString() +
           (ack.isMember("payload") ? ": " + ack["payload"].asString() : "");
  }

  std::shared_ptr<TransferZELKEventBus> bus = std::make_shared<TransferZELKEventBus>();
  std::shared_ptr<SessionController> sessions = std::make_shared<SessionController>();
  std::shared_ptr<RemoteCmdChannel> channel = std::make_shared<RemoteCmdChannel>();
  // It never begins a session, so requests from it are handled without one.
  std::shared_ptr<RecordingConnection> launcher = std::make_shared<RecordingConnection>();
  // Constructed with the fixture, before SetUp registers the services, so a lookup in its
  // constructor would find none of them.
  WSClientMessageDispatcher dispatcher;
};

}  // namespace

TEST_F(Dispatcher,
       ALaunchRequestIsAcknowledgedOnlyWhenEveryUserSessionGotItAndARepeatFillsTheGaps) {
  auto first = userSession();
  auto second = userSession();
  // Sessions are found in id order: whichever comes first, one send fails.
  for (auto* failing : {first.get(), second.get()}) {
    SCOPED_TRACE(failing == first.get() ? "first failing" : "second failing");
    // The second pass needs a new text: both sessions already have "one" by then, so sending it
    // again would count as a repetition.
    const std::string request = failing == first.get() ? "one" : "two";
    failing->failing = true;
    dispatcher.handleMessage(launcher, launchRequest(request));
    EXPECT_EQ(acknowledged(), "interactive_request_failed: Failed to send message to BrevantoUser");
    failing->failing = false;
    // Counted after the failed round, so the healthy session's copy is already included and a
    // repetition to both would show as before + 2.
    const std::size_t before = first->texts().size() + second->texts().size();
    dispatcher.handleMessage(launcher, launchRequest(request));
    EXPECT_EQ(acknowledged(), "interactive_request_ok");
    // Only the session it had missed gets the repetition.
    EXPECT_EQ(first->texts().size() + second->texts().size(), before + 1);
    EXPECT_EQ(parseSent(failing->texts().back())["payload"].asString(), request);
  }
}

TEST_F(Dispatcher, AResponseIsTakenOnlyFromASessionItsCommandWentTo) {
  auto user = userSession();
  auto watchdog = std::make_shared<RecordingConnection>();
  dispatcher.handleMessage(
      watchdog,
      R"({"type":"cmd","cmd":"begin_session","params":{"session_name":"BrevantoWatchdog"}})");
  std::atomic<int> answers{0};
  std::string payload;
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName("maintenance_shutdown");
  // The payload is stored before the counter rises, so whoever sees the count at 1 can read the
  // payload.
  channel->sendRequest(request, [&](std::shared_ptr<CommandResponse> response) {
    payload = response->getPayload();
    ++answers;
  });
  // Every answer claims to come from BrevantoUser, whoever sends it, so only the connection can
  // tell them apart. The response is written to text first and then embedded as a string, which
  // makes it JSON inside JSON.
  auto answer = [&](const std::shared_ptr<RecordingConnection>& from, const std::string& text) {
    Json::Value response;
    response["cmdid"] = request->getCommandId();
    response["cmdname"] = "maintenance_shutdown";
    response["payload"] = text;
    response["sessname"] = "BrevantoUser";
    response["status"] = "ok";
    Json::Value message;
    message["type"] = "cmd";
    message["cmd"] = "rmtresp";
    message["params"]["payload"] = Json::FastWriter().write(response);
    dispatcher.handleMessage(from, Json::FastWriter().write(message));
  };
  // The two answers to be ignored go first; if either were taken, the count or the payload checked
  // below would differ.
  answer(std::make_shared<RecordingConnection>(), "no session");
  answer(watchdog, "not asked");
  answer(user, "asked");
  ASSERT_TRUE(wait_until([&] { return answers.load() == 1; }));
  // The callback refers to locals of this test, so the channel is stopped while they still exist
  // instead of being left to TearDown.
  channel->stop();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(payload, "asked");
}

TEST(ClientConnectionLog, AMessageIsLoggedWithItsSecretsMaskedAndAConfigurationOnlyByItsSafeMembers) {
  // The expected texts list members alphabetically because JsonCpp sorts object members by name.
  // In the last case both keys appear masked though the message has neither, so the mask does not
  // reveal whether a key was set.
  struct Case {
    const char* what;
    const char* message;
    const char* logged;
  } cases[] = {
      {"a message without configuration is logged whole", R"({"type":"session_event","_sid":"s"})",
       R"({"_sid":"s","type":"session_event"})"},
      {"but not its secrets", R"({"type":"x","params":{"password":"hunter2","key":"k"}})",
       R"({"params":{"key":"******","password":"******"},"type":"x"})"},
      {"a configuration shows its hot folder without keys, its log level, invalid parameters and type",
       R"({"type":"config","config":{"log-level":"debug","hot-folder":{"folder":"/f","server":"s",)"
       R"("bucket":"b","access-key":"AK","secret-key":"SK","token":"t"},"other":1},"invalid_params":{"a":"1"},)"
       R"("payload":"left out"})",
       R"({"config":{"hot-folder":{"access-key":"******","bucket":"b","folder":"/f","secret-key":"******",)"
       R"("server":"s"},"log-level":"debug"},"invalid_params":{"a":"1"},"type":"config"})"},
      {"missing members read as empty", R"({"config":{}})",
       R"({"config":{"hot-folder":{"access-key":"******","bucket":"","folder":"","secret-key":"******",)"
       R"("server":""},"log-level":""},"invalid_params":{},"type":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WSClientConnection::maskForLog(parseSent(c.message)), c.logged) << c.what;
  }
}
