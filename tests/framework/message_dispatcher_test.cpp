/*
 * Drives the message dispatcher with JSON text and commands and checks what comes out on either
 * side. A subclass swaps the link for in-memory lists: incoming text goes through onMessage() or
 * dispatch() to handlers that note it, and commands go through sendCommand() to a list of sent
 * documents. startSender() sets the worker threads going and stopSender() sends what is still
 * queued before ending them. A latch can hold a handler while more work piles up behind it, so the
 * order checks do not depend on lucky timing.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/process_names.h"
#include "framework/link/agent_command.h"
#include "framework/link/ws_connector_message_dispatcher.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::open_at_thread_end;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::wait_until;

namespace {

// A dispatcher whose link is a list: handlers note the messages, sends are kept.
class ListDispatcher : public WSConnectorMessageDispatcher {
 public:
  // The three types share one handler body, which looks at special members first: "block" waits
  // for the latch, "throw" fails before anything is recorded. Otherwise the message is noted as
  // type and "n", so {"type":"transfer_event","n":"2"} becomes "transfer_event:2". Capturing
  // `type` by value is enough, as it points to a string literal.
  ListDispatcher() {
    for (const char* type : {"transfer_event", "transfer_progress_event", "session_event"}) {
      handlers[type] = [this, type](const Json::Value& message) {
        if (message.isMember("block")) blocker.wait();
        if (message.isMember("throw")) throw std::runtime_error("handler failed");
        record(std::string(type) + ":" + message["n"].asString());
      };
    }
  }
  // The threads have to end here and not in the base destructor: by then mutex_, the lists and the
  // overrides below would be gone while a handler or a send could still use them. Tests that
  // stopped the dispatcher themselves make this a second stop.
  ~ListDispatcher() override { stopSender(); }

  // Public so that posted tasks write to the same list as the handlers; one list gives one common
  // order to compare.
  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    handled_.push_back(what);
  }

  // Returns a copy made under the lock, so a test can poll it while the receive thread is still
  // appending.
  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }
  std::vector<Json::Value> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Holds handlers whose message has a "block" member. A test that queues such a message must open
  // it before anything behind that message can run.
  Latch blocker;
  // Opens when the sender thread has found the queue disabled.
  Latch senderEnded;

 protected:
  // Runs on the sender thread while tests read sent(), hence the lock. It reports success for each
  // document, so no test here sees a failed send.
  bool sendMessage(const Json::Value& document) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(document);
    return true;
  }
  // Passes the base result on unchanged. The null command is the signal that a stop has got past
  // the command queue, which one test needs to post a task in the middle of a stop.
  std::shared_ptr<AgentCommand> nextCommand() override {
    auto command = WSConnectorMessageDispatcher::nextCommand();
    if (!command) senderEnded.open();
    return command;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> handled_;
  std::vector<Json::Value> sent_;
};

}  // namespace

TEST(AgentCommandWire, CommandsAreWrittenCompactlySortedWithAllFourMembersAndALineFeed) {
  JsonConverter<AgentCommand> converter;
  AgentCommand begin("begin_session");
  begin.setParam(link_words::kSessionName, process_names::kUser);
  Json::Value document;
  converter.toJson(begin, document);
  EXPECT_EQ(toWireText(document),
            R"({"_sid":"","cmd":"begin_session","params":{"session_name":"BrevantoUser"},"type":"cmd"})"
            "\n");
  // Members that were not set are still written: the session id as an empty string and the
  // parameters as null, not as an empty object.
  Json::Value bare;
  converter.toJson(AgentCommand("end_session"), bare);
  EXPECT_EQ(toWireText(bare), "{\"_sid\":\"\",\"cmd\":\"end_session\",\"params\":null,\"type\":\"cmd\"}\n");
  AgentCommand rmtcmd("rmtcmd");
  // The payload is JSON text carried as a string. Its quotes and line feeds must come out escaped,
  // which leaves the closing line feed as the only raw one.
  rmtcmd.setParam("payload", "{\n   \"cmdid\" : \"a\"\n}\n");
  rmtcmd.sid = "s1";
  Json::Value wrapped;
  converter.toJson(rmtcmd, wrapped);
  EXPECT_EQ(toWireText(wrapped),
            R"({"_sid":"s1","cmd":"rmtcmd","params":{"payload":"{\n   \"cmdid\" : \"a\"\n}\n"},"type":"cmd"})"
            "\n");
}

TEST(MessageDispatcher, BadMessagesAreLoggedAndDropped) {
  ScopedLoggerLevel level("WSConnectorMessageDispatcher", logger::TRACE);
  // `line` is the start or the whole of the expected log text. Text that is not JSON is logged by
  // its size, 8 bytes for "not json", while an array or a bare `true` parses but has no type. The
  // last text lacks its closing brace, so it fails to parse, and its password must not reach the
  // log.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"not json",
       "Failed to handle websocket message: invalid message: <8 bytes that are not JSON>"},
      {R"({"n":1})", "Failed to handle websocket message: no type key in message: {\"n\":1}"},
      {"[1]", "Failed to handle websocket message: no type key in message: [1]"},
      {"true", "Failed to handle websocket message: no type key in message: true"},
      {R"({"type":"rmtcmd"})",
       "Failed to handle websocket message: did not find the message handler for: rmtcmd"},
      {R"({"type":"session_event","throw":1})",
       "Failed to handle websocket message: handler failed"},
      {R"({"type":"x","password":"hunter2")",
       "Failed to handle websocket message: invalid message: "},
  };
  ListDispatcher dispatcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture capture;
    // Called without startSender(): the message is handled on this thread, so the log line is
    // there when the call returns.
    dispatcher.onMessage(c.text);
    EXPECT_EQ(capture.count(logger::TRACE, c.line), 1u);
    EXPECT_FALSE(capture.contains("hunter2"));
  }
  EXPECT_TRUE(dispatcher.handled().empty());
}

TEST(MessageDispatcher, ASlowHandlerCannotReorderLaterMessages) {
  ListDispatcher dispatcher;
  dispatcher.startSender();
  dispatcher.dispatch(R"({"type":"transfer_progress_event","n":"1","block":1})");
  // Message 1 keeps the receive thread waiting while these 49 and the final event are queued, 51
  // in all.
  for (int n = 2; n <= 50; ++n) {
    dispatcher.dispatch(R"({"type":"transfer_progress_event","n":")" + std::to_string(n) + "\"}");
  }
  dispatcher.dispatch(R"({"type":"transfer_event","n":"done"})");
  dispatcher.blocker.open();
  // Fatal on failure, because the loop below indexes the first 50 entries.
  ASSERT_TRUE(wait_until([&] { return dispatcher.handled().size() == 51; }));
  auto handled = dispatcher.handled();
  for (int n = 1; n <= 50; ++n) EXPECT_EQ(handled[n - 1], "transfer_progress_event:" + std::to_string(n));
  EXPECT_EQ(handled.back(), "transfer_event:done");
}

TEST(MessageDispatcher, APostedTaskRunsAfterTheMessagesQueuedBeforeIt) {
  ListDispatcher dispatcher;
  dispatcher.startSender();
  dispatcher.dispatch(R"({"type":"session_event","n":"1","block":1})");
  dispatcher.dispatch(R"({"type":"transfer_event","n":"2"})");
  // Written before record() takes its lock, so the test thread may read it once handled() has
  // shown the task's entry.
  std::thread::id ranOn;
  dispatcher.post([&] {
    ranOn = std::this_thread::get_id();
    dispatcher.record("task");
  });
  dispatcher.dispatch(R"({"type":"transfer_event","n":"3"})");
  dispatcher.blocker.open();
  ASSERT_TRUE(wait_until([&] { return dispatcher.handled().size() == 4; }));
  EXPECT_EQ(dispatcher.handled(),
            (std::vector<std::string>{"session_event:1", "transfer_event:2", "task", "transfer_event:3"}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(MessageDispatcher, APostedTaskIsNeverLostAroundTheReceiveThreadsLife) {
  const struct {
    const char* shows;
    // Brings the dispatcher into the state in which the task is posted; `onCaller` tells whether
    // post() must then run it on the calling thread.
    std::function<void(ListDispatcher&, std::thread&)> before;
    bool onCaller;
  } cases[] = {
      {"before the threads start it runs at once", [](ListDispatcher&, std::thread&) {}, true},
      {"after the stop it runs at once",
       [](ListDispatcher& d, std::thread&) {
         d.startSender();
         d.stopSender();
       },
       true},
      {"during the stop the busy receive thread still takes it, in order",
       [](ListDispatcher& d, std::thread& stopper) {
         d.startSender();
         d.dispatch(R"({"type":"session_event","n":"held","block":1})");
         stopper = std::thread([&d] { d.stopSender(); });
         // The handler is still held, so once the sender has ended the stop is under way but
         // cannot have finished. The assertion leaves just this lambda, not the test.
         ASSERT_TRUE(d.senderEnded.wait());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    ListDispatcher dispatcher;
    std::thread stopper;
    c.before(dispatcher, stopper);
    Latch ran;
    std::thread::id ranOn;
    dispatcher.post([&] {
      ranOn = std::this_thread::get_id();
      dispatcher.record("task");
      ran.open();
    });
    // Settled as soon as post() returns: either it ran the task itself, or the receive thread is
    // still held by the blocked message.
    EXPECT_EQ(ran.is_open(), c.onCaller);
    dispatcher.blocker.open();
    EXPECT_TRUE(ran.wait());
    // A std::thread destroyed while joinable ends the program.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(ranOn == std::this_thread::get_id(), c.onCaller);
    EXPECT_EQ(dispatcher.handled().back(), "task");
  }
}

TEST(MessageDispatcher, AnOversizedFrameIsRefusedBeforeParsing) {
  LogCapture capture;
  ListDispatcher dispatcher;
  dispatcher.startSender();
  // One byte over the limit. The message behind it shows that the dispatcher carries on, and
  // waiting for that message ensures the refusal has been logged.
  dispatcher.dispatch(std::string(kMaxLinkMessageBytes + 1, ' '));
  dispatcher.dispatch(R"({"type":"session_event","n":"after"})");
  ASSERT_TRUE(wait_until([&] { return dispatcher.handled().size() == 1; }));
  EXPECT_EQ(capture.count(logger::ERROR, "is too large"), 1u);
}

TEST(MessageDispatcher, CommandsLeaveInQueueOrderStampedWithTheSessionIdOfTheirSending) {
  ListDispatcher dispatcher;
  // Expected to leave with "s-1" although no id was set yet, which proves the id is applied at
  // sending and not at queueing.
  dispatcher.sendCommand(AgentCommand("begin_session"));  // queued before the session began
  dispatcher.setSessionId("s-1");
  dispatcher.startSender();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&dispatcher, t] {
      // Names such as "2:17" give the thread and its running number. Order is promised within one
      // thread only, and 1 + 4 * 50 makes 201 documents.
      for (int i = 0; i < 50; ++i) dispatcher.sendCommand(AgentCommand(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& s : senders) s.join();
  dispatcher.stopSender();  // drains the queue first
  auto sent = dispatcher.sent();
  ASSERT_EQ(sent.size(), 201u);
  EXPECT_EQ(sent[0]["cmd"].asString(), "begin_session");
  std::vector<int> last(4, -1);
  for (const auto& document : sent) {
    EXPECT_EQ(document["_sid"].asString(), "s-1");
    const std::string cmd = document["cmd"].asString();
    if (cmd == "begin_session") continue;
    const int thread = std::stoi(cmd.substr(0, 1));
    const int index = std::stoi(cmd.substr(2));
    // For "2:17" the previous index seen from thread 2 must be 16; starting at -1 lets index 0
    // pass.
    EXPECT_EQ(index, last[thread] + 1) << cmd;
    last[thread] = index;
  }
  dispatcher.sendCommand(AgentCommand("after_stop"));
  EXPECT_EQ(dispatcher.sent().size(), 201u);
}

// A task on the receive thread can hold the last reference to the
// dispatcher's owner (a close it queued, a handler that looked the module
// up). Let go there, the dispatcher ends on that thread once the task
// returns, after what was queued behind the task, and the thread ends
// instead of joining itself.
TEST(MessageDispatcher, ItsLastOwnerLetGoInAQueuedTaskEndsItOnTheReceiveThreadAfterTheQueue) {
  auto dispatcher = std::make_shared<ListDispatcher>();
  const std::weak_ptr<ListDispatcher> watched = dispatcher;
  dispatcher->startSender();
  Latch holding, letGo;
  auto receiverEnded = std::make_shared<Latch>();
  std::atomic<int> behind{0};
  // The copy in `last` makes the running task an owner of the dispatcher that runs it. The
  // end-of-thread latch is shared, as it is opened after the task itself is gone.
  dispatcher->post([&, last = dispatcher, receiverEnded] {
    open_at_thread_end(receiverEnded);
    holding.open();
    letGo.wait();
  });
  dispatcher->post([&] { ++behind; });
  // The task must be running before the test gives up its own reference, or the dispatcher would
  // not be held by a task in progress.
  ASSERT_TRUE(holding.wait());
  dispatcher.reset();  // the task's copy is the last one now
  letGo.open();
  ASSERT_TRUE(receiverEnded->wait()) << "the receive thread did not end";
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(behind.load(), 1);
}
