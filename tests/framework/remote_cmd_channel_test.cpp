/*
 * Exercises the command channel between processes in both directions. An outgoing request is
 * written to the user session's connection and remembered by its command id until a response with
 * that id, or a timeout, calls its callback. An incoming request goes to the handler registered
 * for its command name, and the handler's response travels back on the session the request came
 * from. Recording connections keep the sent text, from which the tests build the peer's answers.
 * Callbacks and handlers run on other threads, so results are waited for.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/transfer_event_bus.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_connection.h"
#include "tests/support/wait.h"

using brevanto::test::LogCapture;
using brevanto::test::RecordingConnection;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::wait_until;

namespace {

// Collects what the callbacks receive and the thread each ran on, both under the same index. The
// callbacks keep a pointer to this object, so it must live until the last of them has been called
// or dropped by the channel.
struct Answers {
  std::mutex mutex;
  std::vector<std::shared_ptr<CommandResponse>> responses;
  std::vector<std::thread::id> threads;
  IRemoteCmdChannel::ResponseCallback callback() {
    return [this](std::shared_ptr<CommandResponse> response) {
      std::lock_guard<std::mutex> lock(mutex);
      responses.push_back(response);
      threads.push_back(std::this_thread::get_id());
    };
  }
  // Takes the lock because callbacks may still be arriving. Tests read the vectors directly only
  // after this has shown the number they expect.
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return responses.size();
  }
};

// The transfer client's channel with its link sessions, whose connections
// record what the channel sends.
class CommandChannel : public ::testing::Test {
 protected:
  // The channel is a fixture member and already exists at this point, so it can find the bus and
  // the sessions in the registry only when it is used.
  void SetUp() override {
    bus = std::make_shared<TransferZELKEventBus>();
    bus->initialize();
    ioc::Container::add<IAppTransferEventBroker>(bus);
    sessions = std::make_shared<SessionController>();
    ioc::Container::add<ISessionController>(sessions);
  }
  void TearDown() override {
    // Stopped first, so that no callback or handler is at work while the sessions, the bus and the
    // registry are taken down. Some tests have already stopped it, which makes this a second stop.
    channel.stop();
    sessions->removeAllSessions();
    bus->stop();
    ioc::Container::clear();
  }
  // Requests are sent on a session of this name; without one the channel logs an error and the
  // request can only time out.
  std::shared_ptr<ISession> userSession(const std::shared_ptr<RecordingConnection>& connection) {
    return sessions->createSession(connection, "BrevantoUser");
  }
  // Sets neither id nor session name: the id comes with the new request, and the session name is
  // filled in on sending.
  std::shared_ptr<CommandRequest> request(const std::string& name, const std::string& payload) {
    auto r = std::make_shared<CommandRequest>();
    r->setCommandName(name);
    r->setPayload(payload);
    return r;
  }
  // The peer's answer to the n-th request sent on `connection`.
  std::shared_ptr<CommandResponse> answer(RecordingConnection& connection, std::size_t n, const std::string& status) {
    // Built from the recorded text, with n counted from 0, so the answer carries the id that
    // really went out. Turning the response into text and back gives the channel what it would get
    // from the link.
    auto received = std::make_shared<CommandRequest>(connection.payload(n));
    auto response = std::make_shared<CommandResponse>(received);
    response->setStatus(status);
    return std::make_shared<CommandResponse>(response->toString());
  }

  std::shared_ptr<TransferZELKEventBus> bus;
  std::shared_ptr<SessionController> sessions;
  // Declared last and so destroyed first, before the bus and the sessions.
  RemoteCmdChannel channel;
};

}  // namespace

TEST_F(CommandChannel, AnAnsweredRequestReachesItsCallbackOnceOnAnotherThread) {
  auto connection = std::make_shared<RecordingConnection>();
  auto session = userSession(connection);
  Answers answers;
  auto sent = request("create_transfer", R"({"key":"secret-key"})");
  channel.sendRequest(sent, answers.callback());
  ASSERT_EQ(connection->texts().size(), 1u);
  Json::Value message;
  // The request is wrapped twice: the link message is JSON, and its payload is a string that holds
  // the request's own JSON.
  Json::Reader().parse(connection->texts()[0], message);
  EXPECT_EQ(message["type"].asString(), "rmtcmd");
  CommandRequest onTheWire(message["payload"].asString());
  EXPECT_EQ(onTheWire.getCommandId(), sent->getCommandId());
  // The test never set this name, so it shows that sending filled it in.
  EXPECT_EQ(onTheWire.getSessionName(), "BrevantoUser");
  channel.onRecvResponse(answer(*connection, 0, "ok"));
  ASSERT_TRUE(wait_until([&] { return answers.count() == 1; }));
  EXPECT_EQ(answers.responses[0]->getStatus(), "ok");
  EXPECT_EQ(answers.responses[0]->getCommandId(), sent->getCommandId());
  EXPECT_NE(answers.threads[0], std::this_thread::get_id());
}

TEST_F(CommandChannel, AnUnansweredRequestTimesOutOnceAndALateAnswerIsDropped) {
  ScopedLoggerLevel level("CmdChannel", logger::TRACE);
  LogCapture capture;
  auto connection = std::make_shared<RecordingConnection>();
  auto session = userSession(connection);
  // Short, so the test does not wait long; it must be set before the request is sent.
  channel.setCommandTimeout(std::chrono::milliseconds(50));
  Answers answers;
  auto sent = request("start_transfer", "the payload");
  channel.sendRequest(sent, answers.callback());
  ASSERT_TRUE(wait_until([&] { return answers.count() == 1; }));
  // The channel makes this response itself from the request, so id, name, session and even the
  // payload are the request's own.
  auto timedOut = answers.responses[0];
  EXPECT_EQ(timedOut->getStatus(), "timeout");
  EXPECT_EQ(timedOut->getCommandId(), sent->getCommandId());
  EXPECT_EQ(timedOut->getCommandName(), "start_transfer");
  EXPECT_EQ(timedOut->getSessionName(), "BrevantoUser");
  EXPECT_EQ(timedOut->getPayload(), "the payload");
  // The timeout has already used up the entry for this id. The answer finds no callback, which
  // leaves a debug line and no second call.
  channel.onRecvResponse(answer(*connection, 0, "ok"));
  EXPECT_EQ(capture.count(logger::DEBUG, "Did not find callback for command [id:" + sent->getCommandId()), 1u);
  EXPECT_EQ(answers.count(), 1u);
}

TEST_F(CommandChannel, TheSameRequestSentTwiceIsAnsweredOnceAndTheSecondAnswerDropped) {
  auto connection = std::make_shared<RecordingConnection>();
  auto session = userSession(connection);
  Answers answers;
  auto sent = request("set_bandwidth", "10");
  channel.sendRequest(sent, answers.callback());
  // The same object has the same command id, so two texts go out but only one callback is due. The
  // first answer takes it and the second finds nothing.
  channel.sendRequest(sent, answers.callback());
  ASSERT_EQ(connection->texts().size(), 2u);
  channel.onRecvResponse(answer(*connection, 0, "ok"));
  channel.onRecvResponse(answer(*connection, 1, "ok"));
  ASSERT_TRUE(wait_until([&] { return answers.count() == 1; }));
  channel.stop();  // joins the callback threads: nothing more can arrive
  EXPECT_EQ(answers.count(), 1u);
}

TEST_F(CommandChannel, WithoutAUserSessionTheRequestIsLoggedWithoutItsPayloadAndTimesOut) {
  LogCapture capture;
  // No session was created in this test, so nothing can be sent. The caller still gets an answer,
  // because the timeout applies to unsent requests too.
  channel.setCommandTimeout(std::chrono::milliseconds(20));
  Answers answers;
  channel.sendRequest(request("shutdown", R"({"password":"hunter2"})"), answers.callback());
  ASSERT_TRUE(wait_until([&] { return answers.count() == 1; }));
  EXPECT_EQ(answers.responses[0]->getStatus(), "timeout");
  EXPECT_EQ(capture.count(logger::ERROR, "No \"BrevantoUser\" sessions available. Cannot send message"), 1u);
  EXPECT_FALSE(capture.contains("hunter2"));
}

TEST_F(CommandChannel, AResponseGoesBackOnTheSessionItsRequestCameOnWhateverNameItCarries) {
  auto first = std::make_shared<RecordingConnection>();
  auto second = std::make_shared<RecordingConnection>();
  auto s1 = userSession(first);
  // Both sessions have the same name, so a choice by name could not tell them apart.
  auto s2 = userSession(second);
  std::atomic<int> handled{0};
  channel.registerCommandHandler("network_changed", [&](std::shared_ptr<CommandRequest> r) {
    // Building the response from the request hands on its id and the session it came on.
    auto response = std::make_shared<CommandResponse>(r);
    response->setStatus("ok");
    ++handled;
    channel.sendResponse(response);
  });
  auto received = std::make_shared<CommandRequest>(std::string(
      R"({"cmdid":"c1","cmdname":"network_changed","payload":"","sessname":"BrevantoWatchdog"})"));
  // Names the receiving session, as the link would for a real request. The name in the text is
  // that of neither session, so only this id can lead the response to the second connection.
  received->setOriginSessionId(s2->getId());
  channel.onRecvRequest(received);
  ASSERT_TRUE(wait_until([&] { return second->texts().size() == 1; }));
  EXPECT_TRUE(first->texts().empty());
  CommandResponse sent(second->payload(0));
  EXPECT_EQ(sent.getCommandId(), "c1");
  EXPECT_EQ(sent.getStatus(), "ok");
}

TEST_F(CommandChannel, HandlersKeepTheFirstRegistrationAndOneThatThrowsIsLogged) {
  LogCapture capture;
  std::atomic<int> first{0};
  channel.registerCommandHandler("cancel_transfer", [&](std::shared_ptr<CommandRequest>) {
    ++first;
    throw std::runtime_error("handler failed");
  });
  // The name is already taken, so this handler must never run; FAIL() would report it if it did.
  channel.registerCommandHandler("cancel_transfer", [](std::shared_ptr<CommandRequest>) { FAIL(); });
  channel.registerCommandHandler("", [](std::shared_ptr<CommandRequest>) {});
  auto r = std::make_shared<CommandRequest>(std::string(R"({"cmdid":"1","cmdname":"cancel_transfer"})"));
  channel.onRecvRequest(r);
  // Repeating the request shows two things: the exception did not end the handling of requests,
  // and an incoming id seen before is handled again.
  channel.onRecvRequest(r);
  ASSERT_TRUE(wait_until([&] { return capture.count(logger::ERROR, "handler failed") == 2; }));
  EXPECT_EQ(first.load(), 2);
  // From here the same request finds no handler, so the counter must stay at 2.
  channel.unregisterCommandHandler("cancel_transfer");
  channel.onRecvRequest(r);
  channel.stop();
  EXPECT_EQ(first.load(), 2);
}

TEST_F(CommandChannel, RequestsAreHandledInArrivalOrderBehindASlowHandler) {
  brevanto::test::Latch release;
  std::mutex mutex;
  std::vector<std::string> order;
  auto handler = [&](std::shared_ptr<CommandRequest> r) {
    // Holds the first request until all 20 have been handed in. onRecvRequest() must return
    // without waiting for the handler, or the loop below would not get past its first round.
    if (r->getCommandId() == "0") release.wait();
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(r->getCommandId());
  };
  channel.registerCommandHandler("cancel_transfer", handler);
  channel.registerCommandHandler("set_bandwidth", handler);
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    // Alternating names show that arrival order holds across different handlers and not merely
    // within one of them.
    const char* name = i % 2 == 0 ? "cancel_transfer" : "set_bandwidth";
    channel.onRecvRequest(std::make_shared<CommandRequest>(
        "{\"cmdid\":\"" + std::to_string(i) + "\",\"cmdname\":\"" + name + "\"}"));
    sent.push_back(std::to_string(i));
  }
  release.open();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 20;
  }));
  EXPECT_EQ(order, sent);
}

TEST_F(CommandChannel, StopDropsPendingCommandsWithoutCallingThem) {
  auto connection = std::make_shared<RecordingConnection>();
  auto session = userSession(connection);
  Answers answers;
  channel.sendRequest(request("create_transfer", ""), answers.callback());
  // The first request is still unanswered here. Neither its answer, nor a timeout, nor the request
  // sent after the stop may reach the callback.
  channel.stop();
  channel.onRecvResponse(answer(*connection, 0, "ok"));
  channel.sendRequest(request("create_transfer", ""), answers.callback());
  EXPECT_EQ(answers.count(), 0u);
}

TEST_F(CommandChannel, ManyCommandsFromManyThreadsAreEachAnsweredExactlyOnce) {
  auto connection = std::make_shared<RecordingConnection>();
  auto session = userSession(connection);
  channel.setCommandTimeout(std::chrono::milliseconds(200));
  Answers answers;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // 4 threads with 25 requests each give 100 recorded texts, in whatever order the threads got
      // through.
      for (int i = 0; i < 25; ++i) channel.sendRequest(request("create_transfer", ""), answers.callback());
    });
  }
  for (auto& s : senders) s.join();
  // Half are answered, the rest time out.
  for (std::size_t n = 0; n < 100; n += 2) channel.onRecvResponse(answer(*connection, n, "ok"));
  ASSERT_TRUE(wait_until([&] { return answers.count() == 100; }));
  channel.stop();
  std::set<std::string> ids;
  for (auto& r : answers.responses) ids.insert(r->getCommandId());
  // Each request has its own id, so 100 different ids mean that no request was left without an
  // answer.
  EXPECT_EQ(ids.size(), 100u);
}
