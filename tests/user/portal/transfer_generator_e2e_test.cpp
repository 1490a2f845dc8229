// Transfers ordered by the user program's generator from the real
// BrevantoClient over its real local link, carried out against
// brevanto-transfer-server: the user side (command channel, agent interface,
// event delegator) runs in this process as BrevantoUser runs it. Uploads and
// downloads run with every event reaching the transfer's handler in order
// and once; creates answered "error", late or without a transfer id, and
// starts that fail, leave no handler behind; a withdrawn create starts
// nothing, and a create carries the proxy of the moment.
//
// Each test runs in a network and mount namespace of its own, in which the
// system's trusted roots are the test server's CA.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "foundation/config/json_config.h"
#include "framework/process/event_notifier.h"
#include "net/proxy/proxy_service.h"
#include "requests/api_transfer_request.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"
#include "tests/support/running_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_request_config.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/user_link.h"
#include "tests/support/wait.h"
#include "tests/user/portal/recording_handler.h"
#include "user/portal/base_transfer_generator.h"
#include "user/portal/transfer_event_delegator.h"
#include "user/shell/user_remote_cmd_channel.h"
#include "user/shell/ws_agent_interface.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;
using portal_test::RecordingHandler;

const std::string kPrefix = TransferConfigProperties::kEnginePrefix;
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const std::string kEndpoint = "https://demo.dovrane.example/REST/v4.0/portal/demo/manifest";

// The delegator of the user program, keeping every event the link hands it.
class WatchedDelegator : public TransferEventDelegator {
 public:
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived_[event->getTransferId().str()].push_back(event);
    }
    TransferEventDelegator::dispatchEvent(event);
  }
  std::vector<std::shared_ptr<AppTransferEventIdentifier>> arrived(const std::string& transferId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_[transferId];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<AppTransferEventIdentifier>>> arrived_;
};

// A generator as the browser transfer API's: a recording handler per
// transfer, entered under the transfer's id; `beforeStart` runs once the
// handler is in, before "start_transfer" is sent.
class TestGenerator : public BaseTransferGenerator {
 public:
  std::function<void(const std::string& transferId)> beforeStart;

  std::shared_ptr<RecordingHandler> handler(const std::string& transferId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handlers_[transferId];
  }
  int registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handlers_.size());
  }

 protected:
  void registerEventHandler(const std::string& transferId,
                            std::shared_ptr<TransferRequest> request) override {
    auto handler = std::static_pointer_cast<RecordingHandler>(createEventHandler(request));
    ioc::Container::get<ITransferEventDelegator>()->addTransferEventHandler(transferId, handler);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_[transferId] = handler;
    }
    if (beforeStart) beforeStart(transferId);
  }
  std::shared_ptr<TransferEventHandler> createEventHandler(
      std::shared_ptr<TransferRequest> request) override {
    const auto api = std::dynamic_pointer_cast<ApiTransferRequest>(request);
    RecordingHandler::Identity identity;
    identity.externalId = api->getJsId();
    identity.originator = api->getOriginator();
    identity.pageSession = api->getPageSession();
    return std::make_shared<RecordingHandler>(request, identity);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingHandler>> handlers_;
};

// The command channel of the user program, keeping the ids of the commands
// it sends.
class WatchedChannel : public UserRemoteCmdChannel {
 public:
  std::vector<std::shared_ptr<CommandRequest>> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 protected:
  void sendRequestMessage(std::shared_ptr<CommandRequest> request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(request);
    }
    UserRemoteCmdChannel::sendRequestMessage(request);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<CommandRequest>> sent_;
};

// The proxy service of a machine whose settings name one proxy.
class FixedProxy : public ProxyService {
 public:
  std::shared_ptr<Proxy::Proxy> getProxy() override {
    auto proxy = std::make_shared<Proxy::Proxy>();
    proxy->setHost(L"proxy.dovrane.example");
    proxy->setPort(3128);
    proxy->setType(Proxy::Proxy::manual);
    return proxy;
  }
};

// The answer a generate call ended with.
struct Outcome {
  Latch done;
  std::shared_ptr<CommandResponse> answer;
  std::atomic<int> calls{0};
  BaseTransferGenerator::Callback callback() {
    return [this](std::shared_ptr<CommandResponse> a) {
      answer = std::move(a);
      ++calls;
      done.open();
    };
  }
};

class TransferGeneratorE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    disconnect_user_link(channel_, delegator_, agent_);
    ioc::Container::clear();
  }

  // In the test's namespace: the server, the roots BrevantoClient trusts, the
  // client with a download folder it allows, and the user side connected.
  void start() {
    TransferServerOptions options;
    options.log_level = "info";
    server_ = std::make_unique<TransferServerFixture>(options);
    ASSERT_EQ(replace_file_in_namespace(kSystemBundle, TempDir::read(server_->ca_file())), "");
    client_ = std::make_unique<RunningClient>([&](const AppEnvironment& environment) {
      downloads_ = fs::path(environment.getDownloadsFolder().toString()) / "dl";
      fs::create_directories(downloads_);
    });
    client_->awaitCredentials();
    // The same home as the client's: its configuration and credentials.
    auto config = std::make_shared<JsonConfig>(AppEnvironment::create()->getConfigFilePath());
    ASSERT_TRUE(config->load());
    ioc::Container::add<IJsonConfig>(config);
    ioc::Container::add<IEventNotifier>(bus_);
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    channel_ = std::make_shared<WatchedChannel>();
    delegator_ = std::make_shared<WatchedDelegator>();
    agent_ = std::make_shared<WSAgentInterface>();
    ASSERT_TRUE(connect_user_link(channel_, delegator_, agent_));
  }

  // A browser transfer's request as the page hands it over.
  std::shared_ptr<ApiTransferRequest> request(
      bool upload, const std::string& files, const std::string& destination,
      const std::string& jsId, const std::map<std::string, std::string>& engine = {}) const {
    Json::Value root;
    root["transferConfig"] = transfer_config(server_->port(), upload, files, destination, engine);
    root["transferConfig"][kPrefix + "jsId"] = jsId;
    return std::make_shared<ApiTransferRequest>("page-1", "session-" + jsId,
                                                Json::FastWriter().write(root));
  }

  // Waits for the outcome and the transfer's last event (metadata or the
  // post-transfer event), and checks that the handler got exactly what the
  // link brought for its transfer, in order.
  std::shared_ptr<RecordingHandler> followToTheEnd(TestGenerator& generator, Outcome& outcome,
                                                   bool manifest) {
    EXPECT_TRUE(outcome.done.wait());
    EXPECT_EQ(outcome.answer->getStatus(), "ok") << outcome.answer->getPayload();
    const std::string id = BaseTransferGenerator::getTransferId(*outcome.answer);
    EXPECT_EQ(id.size(), 36u) << outcome.answer->getPayload();
    auto handler = generator.handler(id);
    if (!handler) {
      ADD_FAILURE() << "no handler for " << id;
      return nullptr;
    }
    const std::string last = manifest ? "handleFinalMetadataEvent" : "handlePostTransferEvent";
    EXPECT_TRUE(wait_until([&] {
      const auto operations = handler->operations();
      return !operations.empty() && operations.back() == last;
    })) << describe(*handler);
    // Whatever came after the last one has reached the handler too.
    EXPECT_TRUE(
        wait_until([&] { return handler->received().size() == delegator_->arrived(id).size(); }));
    EXPECT_EQ(handler->received(), delegator_->arrived(id))
        << "each event once, in the order it came";
    return handler;
  }

  static std::string describe(const RecordingHandler& handler) {
    std::string text;
    for (const auto& seen : handler.seen())
      text += seen.operation + " " + std::to_string(seen.code) + "\n";
    return text;
  }
  static long count(const RecordingHandler& handler, const std::string& operation) {
    const auto operations = handler.operations();
    return std::count(operations.begin(), operations.end(), operation);
  }

  TempDir work_;
  std::unique_ptr<TransferServerFixture> server_;
  std::unique_ptr<RunningClient> client_;
  fs::path downloads_;
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  std::shared_ptr<WatchedChannel> channel_;
  std::shared_ptr<WatchedDelegator> delegator_;
  std::shared_ptr<WSAgentInterface> agent_;
  std::shared_ptr<TestGenerator> generator_ = std::make_shared<TestGenerator>();
};

}  // namespace

TEST_F(TransferGeneratorE2eTest, AnUploadAndADownloadRunWithEveryEventReachingTheirHandlerOnce) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  const fs::path tree = work_ / "tree";
  work_.write("tree/docs/a.bin", patterned_bytes(70000));
  work_.write("tree/c.bin", "");

  // The handler is in the table before the start is sent.
  std::string registeredBeforeStart;
  generator_->beforeStart = [&](const std::string& id) {
    registeredBeforeStart = delegator_->getJsId("page-1", "session-7") == id ? id : "";
  };
  Outcome up;
  generator_->generate(request(true, tree.string(), "/up", "7",
                               {{"generate_manifest", "true"},
                                {"process_manifest_endpoint", kEndpoint},
                                {"process_manifest_token", "t-1"}}),
                       up.callback());
  const auto uploader = followToTheEnd(*generator_, up, true);
  ASSERT_TRUE(uploader);
  const std::string upId = BaseTransferGenerator::getTransferId(*up.answer);
  EXPECT_EQ(registeredBeforeStart, upId);
  EXPECT_EQ(tree_digest(server_->storage_root() / "alice" / "up" / "tree"), tree_digest(tree));
  const auto operations = uploader->operations();
  EXPECT_EQ(operations.front(), "handleStatusEvent") << describe(*uploader);
  EXPECT_EQ(count(*uploader, "handleTransferStartedEvent"), 1) << describe(*uploader);
  EXPECT_EQ(count(*uploader, "handlePreTransferEvent"), 1) << describe(*uploader);
  EXPECT_EQ(count(*uploader, "handlePostTransferEvent"), 1) << describe(*uploader);
  EXPECT_EQ(count(*uploader, "handleFinalMetadataEvent"), 1) << describe(*uploader);
  EXPECT_GE(count(*uploader, "handleProgressEvent"), 1) << describe(*uploader);
  // Its manifest, completed with what only the user program knows.
  ASSERT_TRUE(uploader->manifest());
  ManifestObject manifest(uploader->manifest()->getPath());
  ASSERT_TRUE(manifest.load());
  EXPECT_EQ(manifest.getManifest()["transferId"].asString(), "7");
  EXPECT_EQ(manifest.getManifestEndpoint(), kEndpoint);
  EXPECT_EQ(manifest.getManifestToken(), "t-1");
  EXPECT_TRUE(manifest.isCompleted());
  EXPECT_EQ(generator_->registrations(), 1);

  generator_->beforeStart = nullptr;
  Outcome down;
  generator_->generate(request(false, "up/tree", downloads_.string(), "8"), down.callback());
  const auto downloader = followToTheEnd(*generator_, down, false);
  ASSERT_TRUE(downloader);
  EXPECT_EQ(tree_digest(downloads_ / "up" / "tree"), tree_digest(tree));
  EXPECT_EQ(count(*downloader, "handlePostTransferEvent"), 1) << describe(*downloader);
  EXPECT_EQ(count(*downloader, "handleFinalMetadataEvent"), 0) << "no manifest was asked for";
  EXPECT_EQ(up.calls, 1);
  EXPECT_EQ(down.calls, 1);
}

TEST_F(TransferGeneratorE2eTest, ACreateThatFailsTimesOutOrNamesNoTransferRegistersNothing) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  LogCapture capture;

  // Refused by BrevantoClient: a destination folder it does not allow.
  Outcome refused;
  generator_->generate(request(false, "up/tree", "/root/not-allowed", "1"), refused.callback());
  ASSERT_TRUE(refused.done.wait());
  EXPECT_EQ(refused.answer->getStatus(), "error");
  EXPECT_EQ(capture.count(logger::ERROR, "Create transfer failed: "), 1u);
  EXPECT_FALSE(capture.contains("alice-password")) << "secrets masked";

  // BrevantoClient does not answer in time.
  channel_->setCommandTimeout(std::chrono::seconds(2));
  ASSERT_EQ(kill(client_->pid(), SIGSTOP), 0);
  Outcome late;
  generator_->generate(request(true, (work_ / "x").string(), "/late", "2"), late.callback());
  ASSERT_TRUE(late.done.wait());
  EXPECT_EQ(late.answer->getStatus(), "timeout");

  // An "ok" that names no transfer: answered here, before BrevantoClient's own.
  Outcome unnamed;
  generator_->generate(request(true, (work_ / "x").string(), "/unnamed", "3"), unnamed.callback());
  ASSERT_TRUE(wait_until([&] { return channel_->sent().size() == 3; }));
  auto ok = std::make_shared<CommandResponse>(channel_->sent().back());
  ok->setStatus("ok");
  ok->setPayload("{\"transferConfig\":{}}\n");
  channel_->onRecvResponse(ok);
  ASSERT_TRUE(unnamed.done.wait());
  EXPECT_EQ(unnamed.answer->getStatus(), "error");
  ASSERT_EQ(kill(client_->pid(), SIGCONT), 0);

  EXPECT_EQ(generator_->registrations(), 0);
  EXPECT_EQ(refused.calls + late.calls + unnamed.calls, 3);
  for (const auto& command : channel_->sent())
    EXPECT_EQ(command->getCommandName(), "create_transfer");
  EXPECT_EQ(capture.count(logger::ERROR, "Create transfer failed: "), 3u);
}

TEST_F(TransferGeneratorE2eTest, AStartThatFailsOrTimesOutWithdrawsTheHandler) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  LogCapture capture;
  const fs::path source = work_.write("src/one.bin", patterned_bytes(4000));

  // Someone started the transfer first: BrevantoClient refuses the second start.
  generator_->beforeStart = [&](const std::string& id) {
    TransferInitiator other;
    Latch started;
    other.startTransfer("{\"transferId\":\"" + id + "\"}\n",
                        [&](std::shared_ptr<CommandResponse> answer) {
                          EXPECT_EQ(answer->getStatus(), "ok");
                          started.open();
                        });
    EXPECT_TRUE(started.wait());
  };
  Outcome refused;
  generator_->generate(request(true, source.string(), "/twice", "1"), refused.callback());
  ASSERT_TRUE(refused.done.wait());
  EXPECT_EQ(refused.answer->getStatus(), "error");
  const std::string refusedId = BaseTransferGenerator::getTransferId(*refused.answer);
  EXPECT_EQ(refusedId.size(), 36u);
  EXPECT_EQ(delegator_->getJsId("page-1", "session-1"), "") << "withdrawn";

  // BrevantoClient stops answering once the transfer is created. The short
  // time-out is for the start alone: a create slowed by a loaded machine
  // must not end the attempt before the start is sent.
  generator_->beforeStart = [&](const std::string&) {
    channel_->setCommandTimeout(std::chrono::seconds(2));
    ASSERT_EQ(kill(client_->pid(), SIGSTOP), 0);
  };
  Outcome late;
  generator_->generate(request(true, source.string(), "/late", "2"), late.callback());
  ASSERT_TRUE(late.done.wait());
  ASSERT_EQ(kill(client_->pid(), SIGCONT), 0);
  EXPECT_EQ(late.answer->getStatus(), "timeout");
  EXPECT_EQ(BaseTransferGenerator::getTransferId(*late.answer).size(), 36u)
      << "the time-out carries the request";
  EXPECT_EQ(delegator_->getJsId("page-1", "session-2"), "") << "withdrawn";

  EXPECT_EQ(generator_->registrations(), 2);
  EXPECT_EQ(capture.count(logger::ERROR, "Start transfer failed: "), 2u);
  EXPECT_FALSE(capture.contains("alice-password")) << "secrets masked";
  EXPECT_EQ(refused.calls + late.calls, 2);
}

TEST_F(TransferGeneratorE2eTest, AStartWithoutAnAnswerIsCancelledAndItsHandlerSeesTheEnd) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  LogCapture capture;
  // Large enough to be under way when the cancel comes.
  const fs::path source = work_.write("src/large.bin", patterned_bytes(64 << 20));

  // BrevantoClient sleeps once the transfer is created, and wakes after the
  // start's time-out: the start may run all the same. The time-out is for
  // the start alone, as above.
  generator_->beforeStart = [&](const std::string&) {
    channel_->setCommandTimeout(std::chrono::seconds(3));
    ASSERT_EQ(kill(client_->pid(), SIGSTOP), 0);
  };
  Outcome late;
  generator_->generate(request(true, source.string(), "/late", "1"), late.callback());
  const auto cancels = [&] {
    std::vector<std::shared_ptr<CommandRequest>> found;
    for (const auto& command : channel_->sent())
      if (command->getCommandName() == "cancel_transfer") found.push_back(command);
    return found;
  };
  const bool cancelled = wait_until([&] { return !cancels().empty(); });
  ASSERT_EQ(kill(client_->pid(), SIGCONT), 0);
  ASSERT_TRUE(cancelled) << "a start without an answer is cancelled";

  ASSERT_TRUE(late.done.wait());
  EXPECT_EQ(late.answer->getStatus(), "timeout");
  const std::string id = BaseTransferGenerator::getTransferId(*late.answer);
  Json::Value payload;
  ASSERT_TRUE(Json::Reader().parse(cancels().front()->getPayload(), payload));
  EXPECT_EQ(payload["transferId"].asString(), id);
  // Cancelled while it ran: its handler stays and sees its end.
  const auto handler = generator_->handler(id);
  ASSERT_TRUE(handler);
  EXPECT_TRUE(wait_until([&] { return count(*handler, "handlePostTransferEvent") == 1; }))
      << describe(*handler);
  EXPECT_EQ(late.calls, 1);
}

// A create whose callback was withdrawn while BrevantoClient held it: its
// "ok" registers no handler, sends no start and reaches no caller. The next
// create, answered after it in the same order, runs; once it has, the
// withdrawn one's answer has come and gone.
TEST_F(TransferGeneratorE2eTest, AWithdrawnCreateStartsNothingWhenItsOkComes) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  const fs::path source = work_.write("src/one.bin", patterned_bytes(4000));
  ASSERT_EQ(kill(client_->pid(), SIGSTOP), 0);
  Outcome withdrawn;
  generator_->generate(request(true, source.string(), "/withdrawn", "1"), withdrawn.callback());
  ASSERT_TRUE(wait_until([&] { return channel_->sent().size() == 1; }));
  generator_->cancelPendingCommand();
  Outcome next;
  generator_->generate(request(true, source.string(), "/next", "2"), next.callback());
  ASSERT_EQ(kill(client_->pid(), SIGCONT), 0);
  ASSERT_TRUE(followToTheEnd(*generator_, next, false));

  EXPECT_EQ(generator_->registrations(), 1) << "only the next one's handler";
  long starts = 0;
  for (const auto& command : channel_->sent()) starts += command->getCommandName() == "start_transfer";
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(withdrawn.calls, 0);
  EXPECT_EQ(next.calls, 1);
}

// The create carries the proxy the machine's settings give at that moment:
// only the program sets it.
TEST_F(TransferGeneratorE2eTest, TheCreateCarriesTheProxyOfTheMoment) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();
  ioc::Container::add<ProxyService>(std::make_shared<FixedProxy>());
  ASSERT_EQ(kill(client_->pid(), SIGSTOP), 0);
  Outcome proxied;
  generator_->generate(request(true, (work_ / "x").string(), "/proxied", "1"), proxied.callback());
  ASSERT_TRUE(wait_until([&] { return channel_->sent().size() == 1; }));
  generator_->cancelPendingCommand();
  ASSERT_EQ(kill(client_->pid(), SIGCONT), 0);

  const auto create = channel_->sent().front();
  EXPECT_EQ(create->getCommandName(), "create_transfer");
  const TransferConfigProperties payload(create->getPayload());
  EXPECT_EQ(payload.getProxyHost(), "proxy.dovrane.example") << create->getPayload();
  EXPECT_EQ(payload.getProxyPort(), "3128");
  EXPECT_EQ(payload.getProxyProtocol(), "http");
}
