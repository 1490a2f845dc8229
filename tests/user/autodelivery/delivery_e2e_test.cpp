// Auto-delivery end to end: the user side as BrevantoUser runs it (command
// bus, task scheduler, portal calls, command channel, agent interface,
// event delegator, the auto-delivery module), the portal stand-in with one
// DOWNLOAD and one UPLOAD subscription, the real BrevantoClient and
// brevanto-transfer-server. Stored tokens start both subscriptions; new
// portal files are downloaded period after period and recorded in the
// exclusion list; files handed to the upload subscription are uploaded;
// the portal hears of every transfer in order; a pass whose BrevantoClient
// died ends, and the next pass runs; BrevantoClient writes no download into
// a folder picked for another subscription.
//
// Each test runs in a network and mount namespace of its own, in which the
// system's trusted roots are the transfer server's CA.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "framework/process/task_scheduler.h"
#include "net/httpclient/http_client.h"
#include "net/proxy/proxy_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"
#include "tests/support/running_client.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/user_link.h"
#include "tests/support/wait.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/autodelivery/hot_folder_generator.h"
#include "user/portal/chosen_folders.h"
#include "user/portal/dv_rest_client.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// One scheduler second: a 60-second period passes in 1.2 s.
constexpr std::chrono::milliseconds kSecond{20};
constexpr auto kLong = std::chrono::seconds(60);

// The portal's status of a transfer call, from the stand-in's log.
std::string statusOf(const StandinRequest& request) {
  const Json::Value body = request.json();
  if (body.isMember("status")) return body["status"].asString();
  return body["body"]["status"].asString();
}

// The auto-delivery loggers, at DEBUG while a test runs.
constexpr const char* kLoggers[] = {"AutoDeliveryAdapter",
                                    "AutoDeliveryInitLocal",
                                    "AutoDeliveryInitHelper",
                                    "AutoDeliveryDownload",
                                    "AutoDeliveryUpload",
                                    "AutoDeliveryTransferEventHandler",
                                    "HotFolderGenerator",
                                    "DVTransferConfigRestCall",
                                    "DovraneSvcRestCall",
                                    "HttpClient",
                                    "DVDownloadTransferConfigRestCall",
                                    "DVRestRequestBuilder"};

// The user program with its own check of a subscription's folder undone:
// what BrevantoClient then does shows its own check.
class AdapterHoldingNothing : public AutoDeliveryAdapter {
 public:
  using AutoDeliveryAdapter::AutoDeliveryAdapter;

 protected:
  std::string holdReason(const DVUserSubscription&) override { return {}; }
};

class DeliveryE2eTest : public ::testing::Test {
 protected:
  DeliveryE2eTest() {
    for (const char* name : kLoggers)
      levels_.push_back(std::make_unique<ScopedLoggerLevel>(name, logger::DEBUG));
  }

  // What happened, for a failure's message.
  std::string describe() const {
    std::string text;
    for (const auto& entry : capture_.entries()) text += entry.line + "\n";
    if (standin_) {
      for (const auto& request : standin_->requests())
        text +=
            request.route + " " + request.path + " " + request.answer["status"].toStyledString();
    }
    return text;
  }

  void TearDown() override {
    if (adapter_) adapter_->stop();
    disconnect_user_link(channel_, delegator_, agent_);
    if (scheduler_) scheduler_->stop();
    if (http_) {
      http_->stop();
      http_->cleanup();
    }
    if (bus_) bus_->stop();
    ioc::Container::clear();
  }

  // `prepare` runs once the server and the stand-in are there.
  void start(const std::function<void()>& prepare = {}) {
    TransferServerOptions options;
    options.log_level = "info";
    server_ = std::make_unique<TransferServerFixture>(options);
    ASSERT_EQ(replace_file_in_namespace(kSystemBundle, TempDir::read(server_->ca_file())), "");
    standin_ = std::make_unique<Standin>();
    StandinTransferServer transfer;
    transfer.host = "localhost";
    transfer.port = server_->port();
    transfer.user = "alice";
    transfer.password = "alice-password";
    standin_->set_transfer_server(transfer);
    Json::Value document(Json::objectValue);
    document["rest-server"] = standin_->domain();
    client_ = std::make_unique<RunningClient>(
        [&](const AppEnvironment&) {
          // Outside Downloads and the whitelist: only the user's choice in
          // the subscription's chooser lets the client write there.
          downloads_ = work_.path() / "inbox";
          fs::create_directories(downloads_);
        },
        document);
    client_->awaitCredentials();
    // The portal is reached directly, not through the client's dead proxy.
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    config_ = std::make_shared<JsonConfig>(AppEnvironment::create()->getConfigFilePath());
    ASSERT_TRUE(config_->load());
    ioc::Container::add<IJsonConfig>(config_);

    uploads_ = work_.path() / "outbox";
    fs::create_directories(uploads_);
    server_files_ = server_->storage_root() / "alice";
    fs::create_directories(server_files_ / "feed");
    std::ofstream(server_files_ / "feed" / "a.txt") << "first portal file";
    subscribe("ad-download", downloads_, "feed");
    subscribe("ad-upload", uploads_, "");
    // The user picked both folders in their choosers on this machine.
    ChosenFolders().addDeliveryFolder("ad-download", downloads_.string(), "DOWNLOAD");
    ChosenFolders().addDeliveryFolder("ad-upload", uploads_.string(), "UPLOAD");
    if (prepare) prepare();
    config_->addToken("ad-download", "tok-ad-download");
    config_->addToken("ad-upload", "tok-ad-upload");

    // Made here, so its thread (and the generators' it makes) is in the
    // test's network namespace.
    bus_ = std::make_shared<EventNotifier>();
    ioc::Container::add<IEventNotifier>(bus_);
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    http_ = std::make_shared<HttpClient>(rest::http_client_pools(1, 4),
                                         std::make_shared<HttpRequestTracker>());
    ioc::Container::add<IHttpClientAdapter>(http_);
    ioc::Container::add<IDVRestClient>(std::make_shared<DVRestClient>());
    scheduler_ = std::make_shared<TaskScheduler>(kSecond);
    ioc::Container::add<TaskScheduler>(scheduler_);
    scheduler_->start();
    channel_ = std::make_shared<UserRemoteCmdChannel>();
    delegator_ = std::make_shared<TransferEventDelegator>();
    agent_ = std::make_shared<WSAgentInterface>();
    ASSERT_TRUE(connect_user_link(channel_, delegator_, agent_));

    AutoDeliveryTiming timing;
    timing.createAnswerWait = std::chrono::seconds(20);
    adapter_ = userHolds_ ? std::make_shared<AutoDeliveryAdapter>(timing, makeQueue_)
                          : std::make_shared<AdapterHoldingNothing>(timing, makeQueue_);
    ioc::Container::add<AutoDeliveryAdapter>(adapter_);
    adapter_->start();
  }

  void subscribe(const std::string& id, const fs::path& folder, const std::string& remote) {
    Json::Value fields;
    fields["folder"] = folder.string();
    fields["token"] = "tok-" + id;
    fields["transferFrequency"] = 60;
    if (!remote.empty()) fields["remotePath"] = remote;
    standin_->update_subscription(id, fields);
  }

  // The upload subscription's queue, once its first pass has made it.
  std::shared_ptr<HotFolderQueue> uploadQueue() {
    std::shared_ptr<HotFolderQueue> queue;
    EXPECT_TRUE(wait_until(
        [&] {
          const auto upload =
              std::dynamic_pointer_cast<AutoDeliveryUpload>(adapter_->getGenerator("ad-upload"));
          queue = upload ? upload->hotFolder() : nullptr;
          return queue && queue->isWatching();
        },
        kLong));
    return queue;
  }

  // The monitor's watches are set up on its own thread: probes dropped into
  // the folder tell when drops are seen.
  bool dropsAreSeen() {
    int probes = 0;
    return wait_until(
        [&] {
          std::ofstream(uploads_ / ("probe-" + std::to_string(++probes))) << "p";
          return capture_.contains("new files for transfer.");
        },
        kLong);
  }

  // BrevantoUser again: its auto-delivery stops, `whileStopped` runs and a
  // new one starts.
  void restartAdapter(const std::function<void()>& whileStopped = {}) {
    adapter_->stop();
    adapter_.reset();
    if (whileStopped) whileStopped();
    AutoDeliveryTiming timing;
    timing.createAnswerWait = std::chrono::seconds(20);
    adapter_ = std::make_shared<AutoDeliveryAdapter>(timing, makeQueue_);
    ioc::Container::add<AutoDeliveryAdapter>(adapter_);
    adapter_->start();
  }

  // The names of the files the upload packages since the first `from` named,
  // sorted; none of them a sync.
  std::vector<std::string> sentSince(std::size_t from) {
    std::vector<std::string> sent;
    const auto packages = standin_->requests("portal.package");
    for (std::size_t i = from; i < packages.size(); ++i) {
      Json::Value body = packages[i].json();
      if (body.isMember("body")) body = body["body"];
      EXPECT_FALSE(body["isSync"].asBool()) << "no second sync";
      for (const auto& file : body["files"])
        sent.push_back(fs::path(file["fileName"].asString()).filename().string());
    }
    std::sort(sent.begin(), sent.end());
    return sent;
  }

  // Drops `name` into the watched folder and waits until it is on the
  // server and every transfer so far has been reported.
  void dropAndAwait(const std::string& name) {
    std::ofstream(uploads_ / name) << name;
    ASSERT_TRUE(wait_until([&] { return !find_file(server_files_, name).empty(); }, kLong))
        << describe();
    ASSERT_TRUE(wait_until(
        [&] {
          return standin_->requests("portal.transfer_manifest").size() >=
                 standin_->requests("portal.transfer_id").size();
        },
        kLong));
  }

  // The portal calls about one transfer, in the order they came.
  std::vector<std::string> reportsOf(const std::string& dvId) {
    std::vector<std::string> seen;
    for (const auto& request : standin_->requests()) {
      if (request.path.find("/transfer/" + dvId) == std::string::npos) continue;
      if (request.route == "portal.transfer_manifest") {
        seen.push_back("manifest");
      } else if (request.route == "portal.transfer_status" ||
                 request.route == "portal.file_progress") {
        const std::string status = statusOf(request);
        if (seen.empty() || seen.back() != status) seen.push_back(status);
      }
    }
    return seen;
  }

  LogCapture capture_;
  std::vector<std::unique_ptr<ScopedLoggerLevel>> levels_;
  TempDir work_;
  std::unique_ptr<TransferServerFixture> server_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<RunningClient> client_;
  fs::path downloads_;
  fs::path uploads_;
  fs::path server_files_;
  std::shared_ptr<JsonConfig> config_;
  std::shared_ptr<EventNotifier> bus_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<TaskScheduler> scheduler_;
  std::shared_ptr<UserRemoteCmdChannel> channel_;
  std::shared_ptr<TransferEventDelegator> delegator_;
  std::shared_ptr<WSAgentInterface> agent_;
  std::shared_ptr<AutoDeliveryAdapter> adapter_;
  AutoDeliveryUpload::QueueFactory makeQueue_;
  bool userHolds_ = true;
};

TEST_F(DeliveryE2eTest, StoredSubscriptionsDownloadNewPortalFilesAndUploadWhatTheyAreHanded) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  start();

  // The first pass fetches what the portal holds and records it.
  fs::path first;
  ASSERT_TRUE(wait_until([&] { return !(first = find_file(downloads_, "a.txt")).empty(); }, kLong))
      << describe();
  EXPECT_EQ(TempDir::read(first), "first portal file");
  const fs::path list =
      fs::path(AppEnvironment::create()->getExclusionFolder().toString()) / "ad-download.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(list); }, kLong));
  EXPECT_NE(TempDir::read(list).find("a.txt"), std::string::npos) << TempDir::read(list);
  const auto firstStamp = fs::last_write_time(first);

  // A later period brings only the new file.
  std::ofstream(server_files_ / "feed" / "c.txt") << "second portal file";
  fs::path second;
  ASSERT_TRUE(
      wait_until([&] { return !(second = find_file(downloads_, "c.txt")).empty(); }, kLong));
  ASSERT_TRUE(
      wait_until([&] { return TempDir::read(list).find("c.txt") != std::string::npos; }, kLong));
  EXPECT_NE(TempDir::read(list).find("a.txt"), std::string::npos) << "still listed";
  EXPECT_EQ(fs::last_write_time(first), firstStamp) << "not fetched again";

  // The upload subscription takes what it is handed.
  const auto queue = uploadQueue();
  ASSERT_TRUE(queue);
  const fs::path handed = uploads_ / "b.bin";
  std::ofstream(handed) << patterned_bytes(50000);
  queue->offer({fileops::FilePath(handed.string())});
  fs::path arrived;
  ASSERT_TRUE(
      wait_until([&] { return !(arrived = find_file(server_files_, "b.bin")).empty(); }, kLong));
  ASSERT_TRUE(wait_until([&] { return fs::file_size(arrived) == 50000u; }, kLong));

  // Every transfer was reported in order, its manifest last.
  ASSERT_TRUE(wait_until([&] { return standin_->requests("portal.transfer_manifest").size() >= 3; },
                         kLong));
  const auto manifests = standin_->requests("portal.transfer_manifest");
  for (const auto& manifest : manifests) {
    const std::string path = manifest.path;
    const std::string dvId = path.substr(path.find("/transfer/") + 10,
                                         path.rfind("/stat") - path.find("/transfer/") - 10);
    const auto reports = reportsOf(dvId);
    ASSERT_GE(reports.size(), 3u) << dvId;
    EXPECT_EQ(reports.front(), "STARTING") << dvId;
    EXPECT_EQ(reports[reports.size() - 2], "COMPLETED") << dvId;
    EXPECT_EQ(reports.back(), "manifest") << dvId;
    for (std::size_t i = 1; i + 2 < reports.size(); ++i) EXPECT_EQ(reports[i], "IN PROGRESS");
  }
  for (const auto& request : standin_->requests())
    EXPECT_NE(request.route, "unmatched") << request.path;
}

// With the adapter's hold undone, the subscription's own pass still asks
// for no download into the folder the user picked for another: it has no
// grant for it (BrevantoClient refuses one it would be given: its own test).
TEST_F(DeliveryE2eTest, NoDownloadIsOrderedIntoAFolderPickedForAnotherSubscription) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  userHolds_ = false;
  start([&] { subscribe("ad-download", uploads_, "feed"); });
  const std::string refused = "No download: nothing allowed or picked here takes " + uploads_.string();
  ASSERT_TRUE(wait_until([&] { return capture_.contains(refused); }, kLong)) << describe();
  // Its pass ends, and the next one refuses again.
  ASSERT_TRUE(wait_until(
      [&] {
        std::size_t seen = 0;
        for (const auto& entry : capture_.entries())
          if (entry.line.find(refused) != std::string::npos) ++seen;
        return seen >= 2;
      },
      kLong))
      << describe();
  EXPECT_TRUE(standin_->requests("portal.share_download").empty()) << "the portal is not asked";
  EXPECT_TRUE(find_file(uploads_, "a.txt").empty()) << "nothing was written there";
  EXPECT_EQ(client_->logText().find("A download transfer has been created"), std::string::npos);
}

TEST_F(DeliveryE2eTest, APassWhoseClientDiedEndsAndTheNextRuns) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  // Large enough to be under way when its start reaches the portal.
  start([&] {
    fs::create_directories(server_files_ / "big");
    std::ofstream(server_files_ / "big" / "big.bin").close();
    fs::resize_file(server_files_ / "big" / "big.bin", std::uintmax_t{512} << 20);
    subscribe("ad-download", downloads_, "big");
  });
  ASSERT_FALSE(standin_->wait_for_requests(1, "portal.transfer_status", kLong).empty())
      << describe();
  ASSERT_EQ(kill(client_->pid(), SIGKILL), 0);
  const std::size_t asked = standin_->requests("portal.share_download").size();

  // Its silent checks over, the pass ends and the next one asks again.
  EXPECT_TRUE(
      wait_until([&] { return standin_->requests("portal.share_download").size() > asked; }, kLong))
      << describe();
  EXPECT_TRUE(capture_.contains("checks; ending the pass"));
  EXPECT_FALSE(delegator_->isAutoDeliveryTransferRunning("ad-download"));
  EXPECT_TRUE(find_file(downloads_, "big.bin").empty() ||
              fs::file_size(find_file(downloads_, "big.bin")) < (std::uintmax_t{512} << 20));
}

TEST_F(DeliveryE2eTest, FilesDroppedIntoTheWatchedFolderAreUploadedOnceEach) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  makeQueue_ = [] { return std::make_shared<HotFolderGenerator>(); };
  start();
  ASSERT_TRUE(uploadQueue()) << describe();
  ASSERT_TRUE(dropsAreSeen()) << describe();

  const std::vector<std::string> names = {"one.txt", "two.bin", "nested/three.txt"};
  for (const auto& name : names) {
    fs::create_directories((uploads_ / name).parent_path());
    std::ofstream(uploads_ / name) << patterned_bytes(20000) << name;
  }
  for (const auto& name : names) {
    const std::string base = fs::path(name).filename();
    ASSERT_TRUE(wait_until([&] { return !find_file(server_files_, base).empty(); }, kLong))
        << name << "\n"
        << describe();
    const fs::path arrived = find_file(server_files_, base);
    ASSERT_TRUE(wait_until([&] { return TempDir::read(arrived).size() == 20000 + name.size(); },
                           kLong));
  }
  // A last file after them: once it is up, whatever the earlier ones caused
  // is over.
  std::ofstream(uploads_ / "last.txt") << "last";
  ASSERT_TRUE(wait_until([&] { return !find_file(server_files_, "last.txt").empty(); }, kLong));
  ASSERT_TRUE(wait_until(
      [&] {
        return standin_->requests("portal.transfer_manifest").size() >=
               standin_->requests("portal.transfer_id").size();
      },
      kLong));

  std::size_t handed = 0;
  for (const auto& name : names) {
    const std::string line = "File: \"" + (uploads_ / name).string() + "\"";
    std::size_t seen = 0;
    for (const auto& entry : capture_.entries())
      if (entry.line.find(line) != std::string::npos) ++seen;
    EXPECT_EQ(seen, 1u) << name << " handed to an upload " << seen << " times";
    handed += seen;
    std::size_t copies = 0;
    for (fs::recursive_directory_iterator it(server_files_), end; it != end; ++it)
      if (it->path().filename().string().find(fs::path(name).stem().string()) == 0) ++copies;
    EXPECT_EQ(copies, 1u) << name << " on the server " << copies << " times";
  }
  EXPECT_EQ(handed, names.size());
}

TEST_F(DeliveryE2eTest, AfterARestartOnlyFilesNewToTheWatchedFolderAreUploaded) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  makeQueue_ = [] { return std::make_shared<HotFolderGenerator>(); };
  start([&] {
    std::ofstream(uploads_ / "old-1.txt") << patterned_bytes(3000);
    fs::create_directories(uploads_ / "sub");
    std::ofstream(uploads_ / "sub" / "old-2.txt") << patterned_bytes(4000);
  });
  // The first start syncs what is there.
  ASSERT_TRUE(wait_until([&] { return !find_file(server_files_, "old-2.txt").empty(); }, kLong))
      << describe();
  const fs::path record =
      fs::path(AppEnvironment::create()->getDataFolder().toString()) / "Delivered" / "ad-upload.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, kLong)) << "its manifest came";
  const auto packagesBefore = standin_->requests("portal.package").size();

  restartAdapter([&] { std::ofstream(uploads_ / "while-stopped.txt") << patterned_bytes(5000); });

  ASSERT_TRUE(
      wait_until([&] { return !find_file(server_files_, "while-stopped.txt").empty(); }, kLong))
      << describe();
  ASSERT_TRUE(uploadQueue());
  dropAndAwait("after.txt");

  // After the restart: the two new files, never the synced ones.
  EXPECT_EQ(sentSince(packagesBefore), (std::vector<std::string>{"after.txt", "while-stopped.txt"}))
      << describe();
}

// File names as bytes, in a suite of their own: each suite runs within one
// bound.
class DeliveryNamesE2eTest : public DeliveryE2eTest {};

// A name is bytes: one that is no UTF-8, synced once, is known after a
// restart as any other, and stands for no other file. Beside it lies the
// file whose name its bytes would read back as were they stored as they
// are (a code point above U+10FFFF comes back as U+10000): that file is
// not taken for it, nor sent again.
TEST_F(DeliveryNamesE2eTest, AFileWhoseNameIsNoUtf8IsNotSentAgainAfterARestart) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  makeQueue_ = [] { return std::make_shared<HotFolderGenerator>(); };
  const std::string aboveUnicode = "\xf4\x90\x80\x80.txt";
  const std::string readBackAs = "\xf0\x90\x80\x80.txt";
  start([&] {
    std::ofstream(uploads_ / aboveUnicode) << patterned_bytes(3000);
    std::ofstream(uploads_ / readBackAs) << patterned_bytes(1000);
    std::ofstream(uploads_ / "plain.txt") << patterned_bytes(2000);
  });
  const fs::path record =
      fs::path(AppEnvironment::create()->getDataFolder().toString()) / "Delivered" / "ad-upload.json";
  ASSERT_TRUE(wait_until([&] { return TempDir::read(record).find("plain.txt") != std::string::npos; },
                         kLong))
      << describe();
  ASSERT_TRUE(uploadQueue());
  const auto packagesBefore = standin_->requests("portal.package").size();

  restartAdapter();
  ASSERT_TRUE(uploadQueue());
  dropAndAwait("after.txt");
  EXPECT_EQ(sentSince(packagesBefore), (std::vector<std::string>{"after.txt"})) << describe();
}

// A new file whose name is no UTF-8 is told once and left in the folder,
// unsent and not taken as sent: under a name the portal can carry it goes.
TEST_F(DeliveryNamesE2eTest, ANewFileWhoseNameIsNoUtf8IsToldAndGoesOnceRenamed) {
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  makeQueue_ = [] { return std::make_shared<HotFolderGenerator>(); };
  start();
  ASSERT_TRUE(uploadQueue()) << describe();
  ASSERT_TRUE(dropsAreSeen()) << describe();
  dropAndAwait("before.txt");
  const auto packagesBefore = standin_->requests("portal.package").size();
  const std::string latin1 = "new\xe9.txt";
  std::ofstream(uploads_ / latin1) << patterned_bytes(3000);
  ASSERT_TRUE(wait_until([&] { return capture_.contains("new%E9.txt: its name is not UTF-8"); },
                         kLong))
      << describe();
  dropAndAwait("after.txt");
  // Files that came while the folder's first sync ran (the probes, and
  // before.txt with them) may go again in a package of their own, with
  // nothing left to move; the name that is no UTF-8 is the case here.
  std::vector<std::string> sent = sentSince(packagesBefore);
  std::erase_if(sent, [](const std::string& name) {
    return name == "before.txt" || name.starts_with("probe-");
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"after.txt"})) << describe();
  EXPECT_TRUE(find_file(server_files_, latin1).empty());
  EXPECT_EQ(capture_.lines("new%E9.txt: its name is not UTF-8").size(), 1u) << "told once";

  fs::rename(uploads_ / latin1, uploads_ / "renamed.txt");
  ASSERT_TRUE(wait_until([&] { return !find_file(server_files_, "renamed.txt").empty(); }, kLong))
      << describe();
  EXPECT_EQ(TempDir::read(find_file(server_files_, "renamed.txt")), patterned_bytes(3000));
}

}  // namespace
}  // namespace brevanto::test
