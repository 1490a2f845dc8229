// The user program's end of the local link against the real listener: the
// agent interface, its connector and the user-side command channel, with the
// server-side sessions, transfer event bus and command channel behind a small
// test listener.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/ws_cryptography.h"
#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/agent_command.h"
#include "framework/link/local_link_tls.h"
#include "framework/link/session_controller.h"
#include "framework/link/ws_listener.h"
#include "framework/process/app_environment.h"
#include "framework/process/event_json_converter.h"
#include "framework/process/transfer_event_bus.h"
#include "framework/process/zelk_topic.h"
#include "tests/support/listeners.h"
#include "tests/support/local_link_credentials.h"
#include "tests/support/log_capture.h"
#include "tests/support/product_certificate.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"
#include "user/shell/user_remote_cmd_channel.h"
#include "user/shell/ws_agent_interface.h"

using namespace brevanto::test;

namespace {

// A failed parse is not reported. When it leaves the value null, looking up "cmd" gives an empty
// string, which matches none of the commands onMessage knows.
Json::Value parse(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  Json::parseFromStream(builder, in, &root, &errors);
  return root;
}

// BrevantoClient's side of the link as far as the tests need it: sessions
// from "begin_session", remote commands to and from its command channel, and
// transfer events from its bus forwarded by the sessions.
class LinkServer : public WSListener {
 public:
  // The credential is kept by reference, so it must outlive the server; the suite's certificates
  // do, since they are deleted only after the last test.
  LinkServer(const TestCredential& credential, std::uint16_t port)
      : WSListener("LinkServer"), credential_(credential), port_(port) {}
  // The listener is stopped here and not left to the base class: its callbacks use this class's
  // members, which are already destroyed when the base destructor runs. The channel stops last
  // because onMessage feeds it.
  ~LinkServer() override {
    stop();
    cleanup();
    channel.stop();
  }

  RemoteCmdChannel channel;
  // Counts connections ever opened and is not lowered on close, so a value of 1 also shows that no
  // reconnect took place.
  std::atomic<int> opened{0};
  // "begin_session" commands to leave unanswered.
  std::atomic<int> ignoreBeginSessions{0};

  // Gives out a copy made under the lock, so a test can walk through it while further messages
  // arrive.
  std::vector<Json::Value> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Takes no lock of its own: received() does, and the mutex is not recursive.
  std::vector<Json::Value> receivedCommands(const std::string& cmd) {
    std::vector<Json::Value> found;
    for (const auto& message : received()) {
      if (message["cmd"].asString() == cmd) found.push_back(message);
    }
    return found;
  }
  void sendToClients(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, connection] : connections_) connection->sendText(text);
  }
  void closeClients() { closeAllConnections(); }

 protected:
  // Adapts one connection to the interface the session controller sends through. The server
  // pointer is not owned. `session` stays empty until a "begin_session" is answered, which is how
  // onClose knows whether there is a session to remove.
  class Connection : public IClientConnection {
   public:
    Connection(LinkServer* server, ConnectionHandle handle) : server_(server), handle_(std::move(handle)) {}
    bool sendJson(const Json::Value& value) override { return sendText(toWireText(value)); }
    bool sendText(const std::string& text) override { return server_->sendText(handle_, text); }
    ConnectionHandle handle() const { return handle_; }
    SessionId session;

   private:
    LinkServer* server_;
    ConnectionHandle handle_;
  };

  void onOpen(ConnectionHandle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle is a weak reference, so the address of the object behind it serves as the key; it
    // is the same in onOpen, onMessage and onClose for as long as that object lives.
    connections_[handle.lock().get()] = std::make_shared<Connection>(this, handle);
    ++opened;
  }
  // Takes the entry out under the lock but removes the session after releasing it, so nothing the
  // session controller does in return can block on this mutex. The local pointer keeps the
  // connection alive past the erase. A close for an unknown connection is ignored.
  void onClose(ConnectionHandle handle) override {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = connections_.find(handle.lock().get());
      if (found == connections_.end()) return;
      connection = found->second;
      connections_.erase(found);
    }
    if (!connection->session.empty()) ioc::Container::get<ISessionController>()->removeSession(connection->session);
  }
  void onMessage(ConnectionHandle handle, const std::string& payload) override {
    const Json::Value message = parse(payload);
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before it is acted on, so a test that has seen the effect of a message also finds
      // the message itself in received().
      received_.push_back(message);
      connection = connections_[handle.lock().get()];
    }
    const std::string cmd = message["cmd"].asString();
    if (cmd == "begin_session") {
      // fetch_sub returns the value before the subtraction. With the counter at 1, the first
      // request sees 1 and is dropped, the second sees 0 and is answered; later ones see negative
      // numbers and are answered too.
      if (ignoreBeginSessions.fetch_sub(1) > 0) return;
      auto session = ioc::Container::get<ISessionController>()->createSession(
          connection, message["params"]["session_name"].asString());
      // Stored before the answer goes out, because the client may send a command as soon as it
      // reads the answer, and that command is stamped with this id.
      connection->session = session->getId();
      Json::Value answer;
      answer["type"] = "session_event";
      answer["state"] = "begun";
      answer["_sid"] = session->getId();
      connection->sendJson(answer);
    } else if (cmd == "rmtcmd") {
      // The payload is a string that itself holds the JSON of the request, so it is parsed a
      // second time here. The id comes from the connection and not from the message's own "_sid".
      auto request = std::make_shared<CommandRequest>(message["params"]["payload"].asString());
      request->setOriginSessionId(connection->session);
      channel.onRecvRequest(request);
    } else if (cmd == "rmtresp") {
      // The other direction: this is the client's answer to a request the server's channel sent,
      // and it completes that request's callback.
      channel.onRecvResponse(std::make_shared<CommandResponse>(message["params"]["payload"].asString()));
    }
  }
  bool loadTLSCredentials(SSL_CTX* context) override {
    return local_link_tls::useCertificateAndKey(context, credential_.chain_pem, credential_.key_pem);
  }
  std::uint16_t getPort() override { return port_; }
  std::uint16_t getNextPort() override { return 0; }
  std::string getListenHost() override { return "127.0.0.1"; }
  // Holds the same mutex that onClose takes, so this relies on closeConnection not calling onClose
  // on the calling thread before it returns.
  void closeAllConnections() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, connection] : connections_) closeConnection(connection->handle());
  }
  void onTLSInitFailed() override {}

 private:
  const TestCredential& credential_;
  std::uint16_t port_;
  // Guards the two containers below, which the listener's callbacks change while test threads read
  // them.
  std::mutex mutex_;
  std::vector<Json::Value> received_;
  std::map<void*, std::shared_ptr<Connection>> connections_;
};

// Stands in for the delegator that transfer events end up at. Only dispatchEvent records anything;
// the other methods give neutral answers.
class RecordingDelegator : public ITransferEventDelegator {
 public:
  void addTransferEventHandler(const std::string&, std::shared_ptr<TransferEventHandler>) override {}
  void removeTransferEventHandler(const std::string&) override {}
  bool isAutoDeliveryTransferRunning(const std::string&) override { return false; }
  std::string getJsId(const std::string&, const std::string&) override { return {}; }
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    // The cast tells the kinds apart by the event's real type, so the record shows both kind and
    // id: "progress t0" or "event t1".
    std::string kind = std::dynamic_pointer_cast<AppTransferProgressEvent>(event) ? "progress " : "event ";
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(kind + event->getTransferId().str());
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Keeps the state and id of each session event in order of arrival. The tests index into this
// list, so for a session that ends and is followed by another they expect begun, ended, begun at
// 0, 1 and 2.
class RecordingSessionHandler : public ISessionEventHandler {
 public:
  void handleSessionEvent(const SessionEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event.state, event.sessionId});
  }
  std::vector<std::pair<std::uint32_t, std::string>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::string>> events_;
};

// Runs both ends of the link in one process. Each test gets its own home, port, buses and agent,
// while the certificates are made once for the suite. A test decides itself when to call
// startServer and startAgent, since the order of the two is often what it examines.
class LocalLinkClient : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    certs = new ProductCertificates;
    // These three point into the object held by `certs`, so they need no delete of their own and
    // must not be used once it is gone.
    dir = &certs->dir;
    productCert = &certs->product;
    otherCert = &certs->other;
  }
  static void TearDownTestSuite() { delete certs; }

  void SetUp() override {
    port = static_cast<std::uint16_t>(closed_port());
    environment = AppEnvironment::create();
    config = link_port_config(*environment, port);
    // Without this check a configuration that did not take the port would only show up as a
    // session that never begins. A fatal failure here also keeps the test body from running.
    ASSERT_EQ(config->getApiPort(), port);
    writeCredentials(*productCert);
    bus->initialize();
    ioc::Container::add<IJsonConfig>(config);
    ioc::Container::add<IAppTransferEventBroker>(bus);
    ioc::Container::add<ISessionController>(sessions);
    ioc::Container::add<ITransferEventDelegator>(delegator);
    // The container gets the user program's channel. The server uses its own member instead, so
    // the two ends do not share one channel although they share the process.
    ioc::Container::add<IRemoteCmdChannel>(userChannel);
    ioc::Container::add<WSAgentInterface>(agent);
    // The agent gets a plain pointer. The handler is declared after the agent and so is destroyed
    // before it, which is why TearDown must remove it.
    agent->setSessionEventHandler(&sessionHandler);
    // A "begin_session" is asked again only where a test waits for that: a
    // slow answer on a loaded machine must not add one.
    agent->connector().setTiming({std::chrono::milliseconds(100), kWaitBound});
  }
  // The order matters. The agent goes first so that it does not try to reconnect while the server
  // shuts down. The server must go before the container is cleared, because its onClose looks up
  // the session controller there.
  void TearDown() override {
    agent->stop();
    agent->cleanup();
    agent->removeSessionEventHandler();
    userChannel->stop();
    server.reset();
    ioc::Container::clear();
    bus->stop();
  }

  // The credential files as the transfer client writes them.
  void writeCredentials(const TestCredential& credential) {
    write_link_credentials(*environment, *config, credential);
  }

  // `prepare` runs before the server listens: handlers it registers find
  // the first commands that come.
  void startServer(const TestCredential& credential = *productCert,
                   const std::function<void(LinkServer&)>& prepare = {}) {
    server = std::make_unique<LinkServer>(credential, port);
    // Works on the constructed but not yet started server, so no command can arrive before the
    // handlers are in place.
    if (prepare) prepare(*server);
    server->initialize();
    server->start();
    Utilities::ZELK::Topic<SystemReadyEvent>::getInstance().publish(SystemReadyEvent{});
    // The port is open when this returns, so an agent started afterwards can connect at its first
    // attempt. A failure here leaves only this helper; the caller notices through its own later
    // checks.
    ASSERT_TRUE(wait_until([&] { return server->isListening(); }));
  }
  void startAgent() {
    userChannel->initialize();
    // Long enough that a slow machine does not turn an answer into "timeout". Tests that want the
    // time-out set a shorter value after this call.
    userChannel->setCommandTimeout(std::chrono::seconds(20));
    agent->initialize();
    agent->start();
  }
  bool inSession() {
    // Only the connector's state is checked. It changes before the session handler is told, so a
    // test that needs the event has to wait for that separately.
    return wait_until([&] { return agent->connector().getState() == SESSION_IN_PROGRESS; });
  }

  static ProductCertificates* certs;
  static TempDir* dir;
  static TestCredential* productCert;
  static TestCredential* otherCert;

  // Declared first, so it is in place before the other members are built and goes after all of
  // them.
  TempHome home;
  // startServer reads this at each call, so a test can move the next server by assigning a new
  // value.
  std::uint16_t port = 0;
  std::shared_ptr<AppEnvironment> environment;
  std::shared_ptr<JsonConfig> config;
  std::shared_ptr<TransferZELKEventBus> bus = std::make_shared<TransferZELKEventBus>();
  std::shared_ptr<SessionController> sessions = std::make_shared<SessionController>();
  std::shared_ptr<RecordingDelegator> delegator = std::make_shared<RecordingDelegator>();
  std::shared_ptr<UserRemoteCmdChannel> userChannel = std::make_shared<UserRemoteCmdChannel>();
  std::shared_ptr<WSAgentInterface> agent = std::make_shared<WSAgentInterface>();
  RecordingSessionHandler sessionHandler;
  std::unique_ptr<LinkServer> server;
};

ProductCertificates* LocalLinkClient::certs = nullptr;
TempDir* LocalLinkClient::dir = nullptr;
TestCredential* LocalLinkClient::productCert = nullptr;
TestCredential* LocalLinkClient::otherCert = nullptr;

}  // namespace

TEST_F(LocalLinkClient, BeginsASessionAndCarriesRemoteCommandsBothWays) {
  startServer();
  startAgent();
  ASSERT_TRUE(inSession());
  // A second request here would mean that the client asked again although it had its answer.
  const auto begun = server->receivedCommands("begin_session");
  ASSERT_EQ(begun.size(), 1u);
  // The keys come out in alphabetical order and the text ends in a newline. "_sid" is empty
  // because this agent has had no session before; after a lost session it would carry the old id.
  EXPECT_EQ(toWireText(begun[0]),
            "{\"_sid\":\"\",\"cmd\":\"begin_session\",\"params\":{\"session_name\":\"BrevantoUser\"},\"type\":\"cmd\"}\n");
  // The state moves on before the handler hears of the session.
  ASSERT_TRUE(wait_until([&] { return !sessionHandler.events().empty(); }));
  const auto sessionEvents = sessionHandler.events();
  ASSERT_EQ(sessionEvents.size(), 1u);
  EXPECT_EQ(sessionEvents[0].first, SessionEvent::begun);
  const std::string sessionId = sessionEvents[0].second;
  EXPECT_EQ(agent->getSessionId(), sessionId);

  // create_transfer from the user program, answered by the transfer client.
  server->channel.registerCommandHandler("create_transfer", [&](std::shared_ptr<CommandRequest> request) {
    auto response = std::make_shared<CommandResponse>(request);
    response->setStatus("ok");
    response->setPayload("{\"transfer_id\":\"t-1\"}");
    server->channel.sendResponse(response);
  });
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName("create_transfer");
  request->setPayload("{\"direction\":\"upload\",\"key\":\"secret-value\"}");
  Latch answered;
  std::shared_ptr<CommandResponse> response;
  userChannel->sendRequest(request, [&](std::shared_ptr<CommandResponse> r) {
    // The response is stored before the latch opens, so the test thread reads it only after it has
    // been written.
    response = r;
    answered.open();
  });
  ASSERT_TRUE(answered.wait());
  EXPECT_EQ(response->getStatus(), "ok");
  EXPECT_EQ(response->getPayload(), "{\"transfer_id\":\"t-1\"}");
  const auto commands = server->receivedCommands("rmtcmd");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["_sid"].asString(), sessionId);
  // The test never set a session name on the request, so the user program's side must have filled
  // it in on the way out.
  EXPECT_EQ(CommandRequest(commands[0]["params"]["payload"].asString()).getSessionName(), "BrevantoUser");

  // maintenance_shutdown from the transfer client, answered by a handler here.
  userChannel->registerCommandHandler("maintenance_shutdown", [&](std::shared_ptr<CommandRequest> r) {
    auto answer = std::make_shared<CommandResponse>(r);
    answer->setStatus("ok");
    userChannel->sendResponse(answer);
  });
  // startAgent sets the time-out of the user's channel only, so the server's channel needs its own
  // before it sends.
  server->channel.setCommandTimeout(std::chrono::seconds(20));
  auto shutdown = std::make_shared<CommandRequest>();
  shutdown->setCommandName("maintenance_shutdown");
  Latch acknowledged;
  std::string status;
  server->channel.sendRequest(shutdown, [&](std::shared_ptr<CommandResponse> r) {
    status = r->getStatus();
    acknowledged.open();
  });
  ASSERT_TRUE(acknowledged.wait());
  EXPECT_EQ(status, "ok");
  ASSERT_EQ(server->receivedCommands("rmtresp").size(), 1u);
  // The answer carries the id of the request it belongs to, which shows that the response built
  // from the request kept it.
  EXPECT_EQ(CommandResponse(server->receivedCommands("rmtresp")[0]["params"]["payload"].asString()).getCommandId(),
            shutdown->getCommandId());
}

TEST_F(LocalLinkClient, TransferEventsReachTheDelegatorInTheOrderTheyWerePublished) {
  startServer();
  startAgent();
  ASSERT_TRUE(inSession());
  // Events are forwarded by sessions, so the first one must not be published before the server
  // side has the session under this name.
  ASSERT_TRUE(wait_until([&] { return !sessions->findSessionsByName("BrevantoUser").empty(); }));
  constexpr int kEvents = 300;
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) {
    const TransferId id("t" + std::to_string(i));
    // Of the 300 events every third is a progress event: t0, t3 and so on, 100 in all, with 200
    // transfer events between them. The two kinds are published through different calls, so mixing
    // them shows that they keep one common order and not just an order per kind.
    if (i % 3 == 0) {
      bus->publishProgressEvent(std::make_shared<AppTransferProgressEvent>(id));
      expected.push_back("progress " + id.str());
    } else {
      bus->publishTransferEvent(std::make_shared<AppTransferEvent>(id, kCategoryStatus));
      expected.push_back("event " + id.str());
    }
  }
  // The wait is on the number only; the comparison after it checks the order, and on a failure
  // prints both lists.
  ASSERT_TRUE(wait_until([&] { return delegator->seen().size() == expected.size(); }));
  EXPECT_EQ(delegator->seen(), expected);
}

TEST_F(LocalLinkClient, AStoppedServerEndsTheSessionAndTheNextServerGivesANewOne) {
  startServer();
  startAgent();
  ASSERT_TRUE(inSession());
  const std::string first = agent->getSessionId();
  // Destroying the server closes its connections, which the client should see as the end of its
  // session.
  server.reset();
  ASSERT_TRUE(wait_until([&] { return sessionHandler.events().size() == 2; }));
  // The braces give the state the same type as in the recorded pair, so that the two pairs can be
  // compared.
  EXPECT_EQ(sessionHandler.events()[1], std::make_pair(std::uint32_t{SessionEvent::ended}, first));
  EXPECT_NE(agent->connector().getState(), SESSION_IN_PROGRESS);

  startServer();
  ASSERT_TRUE(wait_until([&] { return sessionHandler.events().size() == 3; }));
  const auto again = sessionHandler.events()[2];
  EXPECT_EQ(again.first, SessionEvent::begun);
  // The session controller outlives the first server, being registered in the container, so a new
  // id shows a new session and not the old one resumed.
  EXPECT_NE(again.second, first);
  EXPECT_EQ(agent->getSessionId(), again.second);
  // The new "begin_session" names the session that ended.
  ASSERT_EQ(server->receivedCommands("begin_session").size(), 1u);
  EXPECT_EQ(server->receivedCommands("begin_session")[0]["_sid"].asString(), first);
}

TEST_F(LocalLinkClient, MessagesReceivedBeforeACloseAreHandledBeforeIt) {
  // No second "begin_session" while the receive thread is held below.
  agent->connector().setTiming({std::chrono::milliseconds(100), std::chrono::seconds(60)});
  startServer();
  // The first request goes unanswered so that the test can send a made-up answer with an id it
  // knows; the request on the next connection is answered in the normal way.
  server->ignoreBeginSessions = 1;
  // A browser launch request holds the receive thread, so that the answer
  // behind it is still queued when the server closes the connection.
  auto held = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  agent->setInteractiveRequestHandler([held, release](const std::string&) {
    held->open();
    release->wait();
  });
  ScopedLoggerLevel level("WSConnector", logger::TRACE);
  LogCapture capture;
  startAgent();
  // Once the request has arrived the connection is known to be open, so the two messages below
  // have somewhere to go.
  ASSERT_TRUE(wait_until([&] { return server->receivedCommands("begin_session").size() == 1; }));
  Json::Value hold;
  hold["type"] = "interactive_request";
  hold["payload"] = SSLhelper::base64().encode("{}");
  Json::Value begun;
  begun["type"] = "session_event";
  begun["state"] = "begun";
  begun["_sid"] = "held-1";
  server->sendToClients(toWireText(hold));
  server->sendToClients(toWireText(begun));
  // From here the receive thread sits in the handler, and the "begun" answer sent after the
  // request has to wait its turn.
  ASSERT_TRUE(held->wait());
  server->closeClients();
  // The client has noticed the close while the answer is still unhandled. Releasing the handler
  // any earlier would not test the order of the two.
  ASSERT_TRUE(wait_until([&] { return capture.contains("connection closed: "); }));
  release->open();

  // The session began on the connection it was answered on, and its end
  // names it; the next connection gets a session of its own.
  ASSERT_TRUE(wait_until([&] { return sessionHandler.events().size() >= 2; }));
  EXPECT_EQ(sessionHandler.events()[0], std::make_pair(std::uint32_t{SessionEvent::begun}, std::string("held-1")));
  EXPECT_EQ(sessionHandler.events()[1], std::make_pair(std::uint32_t{SessionEvent::ended}, std::string("held-1")));
  ASSERT_TRUE(wait_until([&] { return sessionHandler.events().size() == 3; }));
  const auto events = sessionHandler.events();
  EXPECT_EQ(events[2].first, SessionEvent::begun);
  EXPECT_NE(events[2].second, "held-1");
  EXPECT_TRUE(inSession());
  const auto asked = server->receivedCommands("begin_session");
  // One request per connection: the unanswered first one and the one after the reconnect, which
  // names the made-up session as its predecessor.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["_sid"].asString(), "held-1");
}

// A page may ask for a transfer as BrevantoUser starts, or while
// BrevantoClient restarts: the request waits for the session rather than
// being lost to a link that is not up and answered "timeout" much later.
TEST_F(LocalLinkClient, RemoteCommandsAskedForBeforeTheSessionWaitForItAndTimedOutOnesNeverLeave) {
  const auto serve = [&] {
    startServer(*productCert, [](LinkServer& link) {
      for (const char* name : {"create_transfer", "query_transfer"}) {
        link.channel.registerCommandHandler(name, [&link](std::shared_ptr<CommandRequest> request) {
          auto response = std::make_shared<CommandResponse>(request);
          response->setStatus("ok");
          response->setPayload(request->getPayload());
          link.channel.sendResponse(response);
        });
      }
    });
  };
  // The answer callback keeps a reference to this object, so it must stay where it is until the
  // answer or the time-out has come.
  struct Asked {
    std::shared_ptr<CommandRequest> request = std::make_shared<CommandRequest>();
    Latch answered;
    std::string status;
    std::string payload;
  };
  const auto ask = [&](Asked& asked, const std::string& name, const std::string& mark) {
    asked.request->setCommandName(name);
    asked.request->setPayload("{\"mark\":\"" + mark + "\"}");
    userChannel->sendRequest(asked.request, [&asked](std::shared_ptr<CommandResponse> r) {
      asked.status = r->getStatus();
      asked.payload = r->getPayload();
      asked.answered.open();
    });
  };
  // Turns the server's record into one line per message, in order of arrival: "begin_session", or
  // the mark and session of a command, such as "first on" and the id. The mark lies two levels
  // deep, in the payload of a request that is itself the payload of the message.
  const auto marksSent = [&] {
    std::vector<std::string> marks;
    for (const auto& message : server->received()) {
      if (message["cmd"] == "begin_session") marks.push_back("begin_session");
      if (message["cmd"] != "rmtcmd") continue;
      Json::Value payload;
      json_forms::read(CommandRequest(message["params"]["payload"].asString()).getPayload(), payload);
      marks.push_back(payload["mark"].asString() + " on " + message["_sid"].asString());
    }
    return marks;
  };

  startAgent();
  // There is no server yet, so this request can only end by its time-out; 300 ms keeps that short.
  userChannel->setCommandTimeout(std::chrono::milliseconds(300));
  Asked late;
  ask(late, "create_transfer", "late");
  ASSERT_TRUE(late.answered.wait());
  EXPECT_EQ(late.status, "timeout");
  // Raised again before the next two requests, which have to outlast the start of the server.
  userChannel->setCommandTimeout(std::chrono::seconds(20));
  Asked first, second;
  ask(first, "create_transfer", "first");
  ask(second, "query_transfer", "second");
  serve();
  ASSERT_TRUE(first.answered.wait());
  ASSERT_TRUE(second.answered.wait());
  EXPECT_EQ(first.status + " " + first.payload, "ok {\"mark\":\"first\"}");
  EXPECT_EQ(second.status + " " + second.payload, "ok {\"mark\":\"second\"}");
  const std::string session = agent->getSessionId();
  // In the order asked, after the session began and in it; the one its
  // time-out answered never reached BrevantoClient.
  EXPECT_EQ(marksSent(), (std::vector<std::string>{"begin_session", "first on " + session,
                                                   "second on " + session}));

  // Between two sessions: the ended one's link is gone, the next one carries it.
  server.reset();
  // Waiting for the "ended" event makes sure the next request is asked while there is no session,
  // and not in the last moments of the old one.
  ASSERT_TRUE(wait_until([&] { return sessionHandler.events().size() == 2; }));
  Asked between;
  ask(between, "create_transfer", "between");
  serve();
  ASSERT_TRUE(between.answered.wait());
  EXPECT_EQ(between.status, "ok");
  // The new server's record holds nothing of the earlier commands, so this also shows that none of
  // them was sent a second time.
  EXPECT_EQ(marksSent(), (std::vector<std::string>{"begin_session",
                                                   "between on " + agent->getSessionId()}));
}

TEST_F(LocalLinkClient, AnUnansweredBeginSessionIsSentAgain) {
  startServer();
  // Set before the agent starts, so the very first request is the one that is dropped.
  server->ignoreBeginSessions = 1;
  agent->connector().setTiming({std::chrono::milliseconds(100), std::chrono::milliseconds(300)});
  startAgent();
  ASSERT_TRUE(inSession());
  // Asked again on the same connection; a slow second answer may draw a third.
  EXPECT_GE(server->receivedCommands("begin_session").size(), 2u);
  // Still one connection, so the second request came from the 300 ms answer wait running out and
  // not from a reconnect.
  EXPECT_EQ(server->opened.load(), 1);
}

TEST_F(LocalLinkClient, WithoutAServerAttemptsFollowTheRetryInterval) {
  ScopedLoggerLevel level("WSConnector", logger::TRACE);
  LogCapture capture;
  // Taken before the agent starts, so the measured time can only be longer than the span of the
  // attempts, never shorter.
  const auto began = std::chrono::steady_clock::now();
  startAgent();
  ASSERT_TRUE(wait_until([&] { return capture.count(logger::TRACE, "connection failed: ") >= 4; }));
  const auto elapsed = std::chrono::steady_clock::now() - began;
  // The first attempt at once, then one retry interval before each other.
  EXPECT_GE(elapsed, 3 * agent->connector().getTiming().retryInterval);
  EXPECT_EQ(agent->connector().getUri(), "ws://127.0.0.1:" + std::to_string(port));
  // A server that appears is found on the next attempt.
  startServer();
  EXPECT_TRUE(inSession());
}

// BrevantoClient, started beside the user program, may listen only after the
// first attempt failed: within the start period it is found long before the
// retry interval (a minute here) has passed.
TEST_F(LocalLinkClient, AServerThatComesUpDuringTheStartPeriodIsFoundWithoutTheRetryInterval) {
  WSConnector::Timing timing;
  // With this value the next ordinary attempt would come a minute after the first, later than the
  // usual wait lasts, so a session can only come from the 50 ms start interval.
  timing.retryInterval = std::chrono::seconds(60);
  timing.sessionAnswerWait = std::chrono::milliseconds(300);
  timing.startPeriod = std::chrono::seconds(60);
  timing.startRetryInterval = std::chrono::milliseconds(50);
  agent->connector().setTiming(timing);
  startAgent();
  // The server is started only after an attempt has failed; otherwise the first attempt might
  // succeed and no retry would be tested.
  ASSERT_TRUE(wait_until([&] { return agent->connector().getState() == FAILED_NOT_CONNECTED; }));
  startServer();
  EXPECT_TRUE(inSession());
}

// Uses a connector of its own, because the fixture replaces the timing in SetUp and would hide the
// values it starts with.
TEST(UserConnector, StartsWithAStartPeriodAndKeepsTheRetryInterval) {
  WSUserConnector connector;
  const WSConnector::Timing timing = connector.getTiming();
  EXPECT_EQ(timing.startPeriod, WSUserConnector::kStartPeriod);
  EXPECT_LT(timing.startRetryInterval, timing.retryInterval);
  EXPECT_EQ(timing.retryInterval, WSConnector::Timing().retryInterval);
}

TEST_F(LocalLinkClient, APortTheTransferClientMovedToIsFoundInTheConfiguration) {
  startAgent();
  ASSERT_TRUE(wait_until([&] { return agent->connector().getState() == FAILED_NOT_CONNECTED; }));
  // The transfer client found its port held and listens at another, which
  // it stores in the configuration file.
  port = static_cast<std::uint16_t>(closed_port());
  startServer();
  // The port is written through a second configuration object, so the one in the container is not
  // told of it directly and the connector has to find the change by way of the file.
  JsonConfig client(environment->getConfigFilePath());
  ASSERT_TRUE(client.load());
  ASSERT_TRUE(client.setApiPort(port));
  EXPECT_TRUE(inSession());
  EXPECT_EQ(agent->connector().getUri(), "ws://127.0.0.1:" + std::to_string(port));
}

TEST_F(LocalLinkClient, CredentialsThatAreCorruptForeignOrOpenToOthersAreRefusedAndKept) {
  const struct {
    const char* shows;
    std::function<void(LocalLinkClient&)> spoil;
    const char* logged;
  } cases[] = {
      {"a changed byte in the sealed certificate",
       [](LocalLinkClient& t) {
         // Flipped, not set: a byte that already held the new value would
         // leave the file as it was.
         std::fstream file(t.environment->getSslCertFile().toString(), std::ios::in | std::ios::out | std::ios::binary);
         file.seekg(20);
         const char was = static_cast<char>(file.get());
         // The second seek is needed because get() moved the position to 21, and because a file
         // stream must be repositioned between reading and writing. A byte 0x41, for example,
         // becomes 0xBE.
         file.seekp(20);
         file.put(static_cast<char>(~was));
       },
       "does not decrypt"},
      {"another self-signed certificate", [](LocalLinkClient& t) { t.writeCredentials(*otherCert); }, nullptr},
      {"a key file others may read",
       [](LocalLinkClient& t) { chmod(t.environment->getSslKeyFile().toString().c_str(), 0644); }, "readable by other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    ScopedLoggerLevel level("WSConnector", logger::TRACE);
    LogCapture capture;
    // Each case starts from good files, so the damage of one does not carry over into the next.
    writeCredentials(*productCert);
    c.spoil(*this);
    // Read after the damage and compared at the end: the client must neither repair, replace nor
    // delete files it refuses.
    const std::string cert = TempDir::read(environment->getSslCertFile().toString());
    const std::string key = TempDir::read(environment->getSslKeyFile().toString());
    startServer();
    // Each case gets a new client. The fixture's agent is never started in this test, so the
    // attempts in the log all come from this one.
    auto client = std::make_shared<WSAgentInterface>();
    client->connector().setTiming({std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
    client->initialize();
    client->start();
    // Each attempt fails: in the handshake, or before it for unusable files.
    ASSERT_TRUE(wait_until([&] {
      // The two messages stand for the two places an attempt can fail. Three in all show that the
      // refusal holds over retries.
      return capture.count(logger::TRACE, "connection failed: ") + capture.count(logger::ERROR, "onTLSInit") >= 3;
    }));
    EXPECT_EQ(server->opened.load(), 0);
    EXPECT_NE(client->connector().getState(), SESSION_IN_PROGRESS);
    if (c.logged != nullptr) {
      EXPECT_GE(capture.count(logger::ERROR, std::string("Exception thrown in onTLSInit: ")), 1u);
      EXPECT_TRUE(capture.contains(c.logged));
    }
    client->stop();
    client->cleanup();
    server.reset();
    // Checked after client and server are gone, so nothing they did while shutting down is missed.
    EXPECT_EQ(TempDir::read(environment->getSslCertFile().toString()), cert);
    EXPECT_EQ(TempDir::read(environment->getSslKeyFile().toString()), key);
  }
}

TEST_F(LocalLinkClient, BrowserLaunchRequestsAreDecodedAndCappedBeforeTheHandler) {
  startServer();
  startAgent();
  ASSERT_TRUE(inSession());
  std::mutex mutex;
  std::vector<std::string> handled;
  agent->setInteractiveRequestHandler([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    handled.push_back(text);
  });
  ScopedLoggerLevel level("WSAgentInterface", logger::DEBUG);
  LogCapture capture;
  const SSLhelper::base64 base64;
  auto send = [&](const std::string& payload) {
    Json::Value message;
    message["type"] = "interactive_request";
    message["payload"] = payload;
    server->sendToClients(toWireText(message));
  };
  send("%%% not base64 %%%");
  // Valid base64, but too long. Three extra bytes add a whole group of four characters, so the
  // text is over the limit in its encoded form as well as in its decoded one.
  send(base64.encode(std::string(WSAgentInterface::kMaxInteractiveRequestBytes + 3, 'x')));
  // Sent last on purpose: messages are handled in order, so when this one reaches the handler the
  // two before it have been dealt with and the counts below are final.
  send(base64.encode("{\"msg\":\"first\"}"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !handled.empty();
  }));
  EXPECT_EQ(handled, std::vector<std::string>{"{\"msg\":\"first\"}"});
  EXPECT_EQ(capture.count(logger::DEBUG, "cannot decode the message."), 1u);
  EXPECT_EQ(capture.count(logger::DEBUG, "is too large"), 1u);
  // Removed: the next request reaches no one.
  agent->removeInteractiveRequestHandler();
  send(base64.encode("{\"msg\":\"second\"}"));
  // A marker: once this text has been reported as undecodable, bringing the count to 2, the valid
  // request sent before it has been handled too, and the handler's list can be checked without
  // waiting for something that should not happen.
  send("%%%");
  ASSERT_TRUE(wait_until([&] { return capture.count(logger::DEBUG, "cannot decode the message.") == 2; }));
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(LocalLinkClient, APythonWebsocketsServerGetsTheSessionAndItsEventsArriveInOrder) {
  Json::Value first;
  Json::Value second;
  JsonConverter<AppTransferEvent>().toJson(std::make_shared<AppTransferEvent>(TransferId("py-t1"), kCategoryEvent),
                                           first);
  JsonConverter<AppTransferProgressEvent>().toJson(std::make_shared<AppTransferProgressEvent>(TransferId("py-t2")),
                                                   second);
  // A server independent of the product's own code. It demands a client certificate, and the
  // partial-chain flag lets it trust the given certificate without a root above it. The spare
  // parameter takes the path that older websockets releases pass. It sends the answer and both
  // events at once and closes, so the client has to handle them all ahead of the close.
  const auto script = dir->write("server.py", R"PY(
import asyncio, json, ssl, sys, websockets
port, chain, key, cert, first, second = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
async def serve(ws, *unused):
    message = json.loads(await asyncio.wait_for(ws.recv(), 20))
    if message.get("cmd") != "begin_session" or message["params"]["session_name"] != "BrevantoUser":
        print("unexpected:", message)
        return
    await ws.send(json.dumps({"type": "session_event", "state": "begun", "_sid": "py-1"}))
    await ws.send(first)
    await ws.send(second)
    await ws.close()
    done.set_result(True)
async def main():
    global done
    done = asyncio.get_running_loop().create_future()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(chain, key)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(cert)
    context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
    async with websockets.serve(serve, "127.0.0.1", port, ssl=context):
        await asyncio.wait_for(done, 60)
    print("served")
asyncio.run(main())
)PY");
  // The JSON goes in single quotes because it is full of double quotes. Error output is joined to
  // the normal output, so a Python traceback ends up in `output`.
  const std::string command = "/usr/bin/python3 " + script.string() + " " + std::to_string(port) + " " +
                              productCert->chain_file.string() + " " + productCert->key_file.string() + " " +
                              productCert->cert_file.string() + " '" + toWireText(first) + "' '" +
                              toWireText(second) + "' 2>&1";
  std::string output;
  // The command blocks until the script ends, so it needs its own thread. `output` may be read
  // only after the join.
  std::thread python([&] { output = run_command(command).second; });
  // The agent may well be ahead of the interpreter; its retries every 100 ms bridge the gap.
  startAgent();
  // The interpreter's start and the server's closing handshake both count
  // here; on a crowded machine they took longer than the usual bound. The
  // server script gives up after 60 s, and so does this wait.
  const bool ended =
      wait_until([&] { return sessionHandler.events().size() >= 2; }, std::chrono::seconds(60));
  // Joined before the assertion, because returning from the test with a thread still joinable
  // would terminate the whole program.
  python.join();
  ASSERT_TRUE(ended) << output;
  EXPECT_EQ(output, "served\n");
  EXPECT_EQ(sessionHandler.events()[0], std::make_pair(std::uint32_t{SessionEvent::begun}, std::string("py-1")));
  EXPECT_EQ(sessionHandler.events()[1], std::make_pair(std::uint32_t{SessionEvent::ended}, std::string("py-1")));
  // Session events and transfer events reach different recorders, so the end of the session does
  // not by itself show that both transfer events have arrived.
  EXPECT_TRUE(wait_until([&] { return delegator->seen().size() == 2; }));
  EXPECT_EQ(delegator->seen(), (std::vector<std::string>{"event py-t1", "progress py-t2"}));
}
