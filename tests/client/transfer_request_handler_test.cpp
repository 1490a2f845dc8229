// "create_transfer" and "start_transfer" through the real remote command
// channel and a session of the user program, against a transfer manager of
// the test's own that keeps what it was asked.

#include "client/transfer_request_handler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/i_transfer_manager.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/transfer_event_bus.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_connection.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::LogCapture;
using brevanto::test::RecordingConnection;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::wait_until;

const std::string kPrefix = "com.brevanto.interactivetransfer.engine.";

// Creates transfers named "t-1", "t-2"…, keeps each task, and starts only
// what it created and did not start yet, as the real manager does.
class RecordingManager : public ITransferManager {
 public:
  void runTransfer(const std::string& transferId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled) throw std::runtime_error("Transfer Manager is not enabled");
    if (created_.erase(transferId) == 0) throw std::runtime_error("transfer not found");
    started_.push_back(transferId);
  }
  bool hasActiveTransfers() override { return false; }
  bool closeForShutdown() override { return true; }
  void cancelAllTransfers() override {}
  std::shared_ptr<TransferId> createUpload(RunTransferTask& task) override { return create(task); }
  std::shared_ptr<TransferId> createDownload(RunTransferTask& task) override {
    return create(task);
  }
  bool removeRequest(const std::string& transferId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_.erase(transferId) != 0;
  }

  std::vector<RunTransferTask> tasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_;
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::atomic<bool> enabled{true};

 private:
  std::shared_ptr<TransferId> create(const RunTransferTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled) throw std::runtime_error("Transfer Manager is not enabled");
    tasks_.push_back(task);
    auto id = std::make_shared<TransferId>("t-" + std::to_string(tasks_.size()));
    created_[id->str()] = task;
    return id;
  }

  std::mutex mutex_;
  std::vector<RunTransferTask> tasks_;
  std::map<std::string, RunTransferTask> created_;
  std::vector<std::string> started_;
};

// A request text: root members, and engine members under "transferConfig".
std::string request(const std::map<std::string, std::string>& root,
                    const std::map<std::string, std::string>& engine = {}) {
  Json::Value document(Json::objectValue);
  for (const auto& [key, value] : root) document[key] = value;
  for (const auto& [key, value] : engine) document["transferConfig"][kPrefix + key] = value;
  return Json::FastWriter().write(document);
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

class TransferRequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transferBus->initialize();
    ioc::Container::add<IAppTransferEventBroker>(transferBus);
    ioc::Container::add<ISessionController>(sessions);
    ioc::Container::add<IRemoteCmdChannel>(channel);
    ioc::Container::add<ITransferManager>(manager);
    handler.start();
    session = sessions->createSession(user, "BrevantoUser");
  }
  void TearDown() override {
    handler.stop();
    channel->stop();
    sessions->removeAllSessions();
    transferBus->stop();
    ioc::Container::clear();
  }

  // Sends the command as the user program does; its id.
  std::string send(const std::string& name, const std::string& payload) {
    const std::string id = "c-" + std::to_string(++sent_);
    Json::Value text;
    text["cmdid"] = id;
    text["cmdname"] = name;
    text["payload"] = payload;
    text["sessname"] = "BrevantoUser";
    auto command = std::make_shared<CommandRequest>(Json::FastWriter().write(text));
    command->setOriginSessionId(session->getId());
    channel->onRecvRequest(command);
    return id;
  }
  // Every answer so far, once the one to the last command sent is there:
  // commands are handled in arrival order.
  std::vector<CommandResponse> answers() {
    EXPECT_TRUE(wait_until([&] { return user->texts().size() >= sent_; }));
    std::vector<CommandResponse> all;
    for (std::size_t n = 0; n < user->texts().size(); ++n) all.emplace_back(user->payload(n));
    return all;
  }
  // Sends one command; its answer.
  CommandResponse command(const std::string& name, const std::string& payload) {
    send(name, payload);
    std::vector<CommandResponse> all = answers();
    EXPECT_EQ(all.size(), sent_);
    return all.back();
  }

  // Sessions register there for transfer events.
  std::shared_ptr<TransferZELKEventBus> transferBus = std::make_shared<TransferZELKEventBus>();
  std::shared_ptr<SessionController> sessions = std::make_shared<SessionController>();
  std::shared_ptr<RemoteCmdChannel> channel = std::make_shared<RemoteCmdChannel>();
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  std::shared_ptr<RecordingConnection> user = std::make_shared<RecordingConnection>();
  std::shared_ptr<ISession> session;
  TransferRequestHandler handler;
  std::size_t sent_ = 0;
};

TEST_F(TransferRequestHandlerTest, TheCreateAnswerNamesTheNewTransferAndStartsItOnce) {
  // The request's own id names nothing: the manager's replaces it.
  const std::string upload =
      request({{"transferId", "the-requests-own"}, {"packageId", "pk-1"}}, {{"mode", "SEND"}});
  const CommandResponse created = command("create_transfer", upload);
  EXPECT_EQ(created.getStatus(), "ok");
  EXPECT_EQ(created.getCommandName(), "create_transfer");
  EXPECT_EQ(created.getCommandId(), "c-1");
  EXPECT_EQ(created.getSessionName(), "BrevantoUser");
  EXPECT_EQ(created.getPayload(), R"({"packageId":"pk-1","transferConfig":{")" + kPrefix +
                                      R"(mode":"SEND"},"transferId":"t-1"})"
                                      "\n");

  const CommandResponse started = command("start_transfer", created.getPayload());
  EXPECT_EQ(started.getStatus(), "ok");
  EXPECT_EQ(started.getPayload(), created.getPayload());
  EXPECT_EQ(manager->started(), std::vector<std::string>{"t-1"});

  // Started transfers are no longer among the created ones.
  const CommandResponse again = command("start_transfer", created.getPayload());
  EXPECT_EQ(again.getStatus(), "error");
  EXPECT_EQ(again.getPayload(), created.getPayload());
  EXPECT_EQ(manager->started(), std::vector<std::string>{"t-1"});
}

TEST_F(TransferRequestHandlerTest, EveryRequestThatCannotBeServedGetsOneErrorAnswer) {
  struct Case {
    const char* what;
    const char* name;
    std::string payload;
    // The answer's payload; the request's own when empty.
    std::string answered;
  } cases[] = {
      {"a start without a transfer id", "start_transfer", request({{"packageId", "pk-1"}}), ""},
      {"a start of a transfer nobody created", "start_transfer", request({{"transferId", "t-99"}}),
       ""},
      {"a start whose id is not text", "start_transfer", R"({"transferId":{"id":"t-1"}})", ""},
      {"a start that is no JSON", "start_transfer", "not json", ""},
      {"a start that is a JSON array", "start_transfer", R"(["transferId","t-1"])", ""},
      {"an empty start", "start_transfer", "", ""},
      {"a create that is no JSON", "create_transfer", R"({"transferConfig": {)", ""},
      {"a create that is a JSON array", "create_transfer", "[1,2]", ""},
      {"a create that is a JSON text", "create_transfer", R"("create")", ""},
      {"a create nested deeper than any request", "create_transfer",
       std::string(5000, '[') + std::string(5000, ']'), ""},
      {"an empty create", "create_transfer", "", ""},
  };
  for (const Case& c : cases) send(c.name, c.payload);
  const std::vector<CommandResponse> all = answers();
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE(cases[n].what);
    EXPECT_EQ(all[n].getCommandId(), "c-" + std::to_string(n + 1));
    EXPECT_EQ(all[n].getCommandName(), cases[n].name);
    EXPECT_EQ(all[n].getStatus(), "error");
    EXPECT_EQ(all[n].getPayload(), cases[n].payload);
  }
  EXPECT_TRUE(manager->tasks().empty());
  EXPECT_TRUE(manager->started().empty());
}

TEST_F(TransferRequestHandlerTest,
       ACreateWhileTheManagerIsStoppedIsRefusedAndKeepsTheRequestsOwnId) {
  ScopedLoggerLevel level("TransferRequestHandler", logger::ERROR);
  LogCapture log;
  manager->enabled = false;
  const CommandResponse refused =
      command("create_transfer", request({{"transferId", "mine"}}, {{"mode", "RECEIVE"}}));
  EXPECT_EQ(refused.getStatus(), "error");
  EXPECT_EQ(parse(refused.getPayload())["transferId"].asString(), "mine");
  EXPECT_EQ(log.count(logger::ERROR, "Cloud not create transfer: Transfer Manager is not enabled"),
            1u);

  EXPECT_EQ(command("start_transfer", request({{"transferId", "mine"}})).getStatus(), "error");
  EXPECT_EQ(log.count(logger::ERROR, "Error starting transfer:Transfer Manager is not enabled"),
            1u);
}

TEST_F(TransferRequestHandlerTest,
       TheTaskCarriesTheDirectionTheParsedRequestAndAnUploadsMonitorFolderOnly) {
  struct Case {
    const char* what;
    std::string payload;
    bool download;
    const char* monitorFolder;
  } cases[] = {
      {"an upload", request({{"monitorFolder", "/home/u/watched"}}, {{"mode", "SEND"}}), false,
       "/home/u/watched"},
      {"a download", request({{"monitorFolder", "/home/u/watched"}}, {{"mode", "RECEIVE"}}), true,
       ""},
      {"no mode is a download", request({{"monitorFolder", "/home/u/watched"}}), true, ""},
      // The proxy a request names stays in its document and nowhere else.
      {"an upload naming a proxy",
       request(
           {},
           {{"mode", "SEND"}, {"http.proxy_host", "proxy.example"}, {"http.proxy_port", "3128"}}),
       false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(command("create_transfer", c.payload).getStatus(), "ok");
  const std::vector<RunTransferTask> tasks = manager->tasks();
  ASSERT_EQ(tasks.size(), std::size(cases));
  for (std::size_t n = 0; n < tasks.size(); ++n) {
    SCOPED_TRACE(cases[n].what);
    EXPECT_EQ(tasks[n].download, cases[n].download);
    EXPECT_EQ(tasks[n].monitorFolder(), cases[n].monitorFolder);
    ASSERT_NE(tasks[n].request, nullptr);
    EXPECT_EQ(tasks[n].request->getRoot(), parse(cases[n].payload));
  }
}

TEST_F(TransferRequestHandlerTest, SecretsOfTheRequestAreMaskedInTheAnswersLogLine) {
  ScopedLoggerLevel level("TransferRequestHandler", logger::DEBUG);
  LogCapture log;
  const std::string payload =
      request({{"key", "root-key-value"}}, {{"mode", "SEND"},
                                            {"password", "alice-password"},
                                            {"process_manifest_token", "bearer-value"}});
  const CommandResponse created = command("create_transfer", payload);
  const CommandResponse failed =
      command("start_transfer", "not json \"password\": \"broken-secret\"");
  for (const char* secret : {"root-key-value", "alice-password", "bearer-value", "broken-secret"}) {
    EXPECT_FALSE(log.contains(secret)) << secret;
  }
  EXPECT_EQ(log.count(logger::DEBUG, "Sending Response for Command, ID c-1 payload "), 1u);
  EXPECT_EQ(log.count(logger::DEBUG, "Sending Response for Command, ID c-2 payload "), 1u);
  // The answers themselves carry the request as it came.
  EXPECT_EQ(parse(created.getPayload())["transferConfig"][kPrefix + "password"].asString(),
            "alice-password");
  EXPECT_EQ(failed.getStatus(), "error");
}

TEST_F(TransferRequestHandlerTest, NoAnswerComesAfterStopAndRemoveRequestReachesTheManager) {
  const CommandResponse created = command("create_transfer", request({}, {{"mode", "SEND"}}));
  const std::string id = parse(created.getPayload())["transferId"].asString();
  EXPECT_TRUE(handler.removeRequest(id));
  EXPECT_FALSE(handler.removeRequest(id));
  EXPECT_EQ(command("start_transfer", created.getPayload()).getStatus(), "error");

  handler.stop();
  send("create_transfer", request({}, {{"mode", "SEND"}}));
  // Commands run in arrival order: once a later one ran, the create had its turn.
  brevanto::test::Latch later;
  channel->registerCommandHandler("later", [&](std::shared_ptr<CommandRequest>) { later.open(); });
  send("later", "");
  ASSERT_TRUE(later.wait());
  EXPECT_EQ(user->texts().size(), 2u);
  EXPECT_EQ(manager->tasks().size(), 1u);
}

}  // namespace
