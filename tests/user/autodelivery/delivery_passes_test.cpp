// Upload and download passes over hours of a clock the test moves, against
// the portal stand-in and a scripted BrevantoClient end of the remote
// commands: a watched folder that is looked through again (the network
// back, events the system dropped, the subscription or the whole program
// started again) sends only what is new or changed, and what a transfer
// that did not complete left unsent; a transfer that is slow but alive
// stays the pass's; a download that did not complete is asked for again
// at the next pass; answers that come after the upload stopped waiting
// start nothing that runs; a batch for a folder that is away waits.

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder_event_source.h"
#include "tests/support/log_capture.h"
#include "tests/user/autodelivery/delivery_fixture.h"
#include "tests/user/autodelivery/scripted_client.h"
#include "user/portal/chosen_folders.h"
#include "user/autodelivery/auto_delivery_download.h"
#include "user/autodelivery/auto_delivery_upload.h"
#include "user/autodelivery/hot_folder_generator.h"
#include "user/autodelivery/linux_file_monitor.h"
#include "user/portal/transfer_event_delegator.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using Type = UserCommandType;

// What the tests learn of and do to the monitors' sources.
struct Sources {
  std::atomic<bool> drop{false};  // the next events say that events were dropped
  std::atomic<int> watching{0};   // sources that have begun to wait: watches in place
};

// The inotify source, into whose next events a test can slip the kernel's
// "events were dropped" (IN_Q_OVERFLOW).
class DroppingSource : public platform::FolderEventSource {
 public:
  DroppingSource(std::shared_ptr<Sources> sources,
                 std::unique_ptr<platform::FolderEventSource> inner)
      : sources_(std::move(sources)), inner_(std::move(inner)) {}
  int addWatch(const std::string& folder, std::uint32_t mask) override {
    return inner_->addWatch(folder, mask);
  }
  void removeWatch(int watch) override { inner_->removeWatch(watch); }
  Wait wait(std::vector<platform::FolderEvent>& events, int timeoutMs) override {
    if (!waited_) {
      waited_ = true;
      ++sources_->watching;
    }
    const Wait waited = inner_->wait(events, timeoutMs);
    if (waited == Wait::events && sources_->drop.exchange(false)) {
      platform::FolderEvent dropped;
      dropped.watch = -1;
      dropped.mask = IN_Q_OVERFLOW;
      events.insert(events.begin(), dropped);
    }
    return waited;
  }
  void wake() override { inner_->wake(); }

 private:
  std::shared_ptr<Sources> sources_;
  std::unique_ptr<platform::FolderEventSource> inner_;
  bool waited_ = false;
};

// The hot folder generator with its folder seen on NFS (mount-table file)
// and a monitor whose next events can say that events were dropped.
class TestHotFolder : public HotFolderGenerator {
 public:
  TestHotFolder(std::string table, std::shared_ptr<Sources> sources)
      : table_(std::move(table)), sources_(std::move(sources)) {}

 protected:
  std::shared_ptr<FileMonitor> makeMonitor(
      const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool) override {
    return std::make_shared<LinuxFileMonitor>(pool, [sources = sources_] {
      return std::unique_ptr<platform::FolderEventSource>(
          std::make_unique<DroppingSource>(sources, platform::openInotifySource()));
    });
  }
  std::shared_ptr<NetworkFolderListener> makeNetworkListener(
      const std::string& folder,
      const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool) override {
    return std::make_shared<LinuxNetworkFolderListener>(fileops::FilePath(folder), pool, table_);
  }

 private:
  const std::string table_;
  std::shared_ptr<Sources> sources_;
};

class PassesTest : public DeliveryFixture {
 protected:
  PassesTest() {
    for (const char* name : {"AutoDeliveryUpload", "AutoDeliveryDownload", "HotFolderGenerator",
                             "AutoDeliveryTransferGenerator", "BaseTransferGenerator"})
      levels_.push_back(std::make_unique<ScopedLoggerLevel>(name, logger::DEBUG));
    ioc::Container::add<IRemoteCmdChannel>(std::static_pointer_cast<IRemoteCmdChannel>(client_));
    ioc::Container::add<ITransferEventDelegator>(
        std::static_pointer_cast<ITransferEventDelegator>(delegator_));
  }
  void TearDown() override {
    for (const auto& generator : generators_) generator->shutdownNow();
    generators_.clear();
    client_->stop();
  }

  std::shared_ptr<DVUserSubscription> subscription(const std::string& id,
                                                   const std::string& direction,
                                                   const fs::path& folder) const {
    auto subscription = std::make_shared<DVUserSubscription>();
    subscription->setToken(direction == "UPLOAD" ? "tok-ad-upload" : "tok-ad-download");
    subscription->setEmailAddress("dana@dovrane.example");
    subscription->setAutoDeliveryId(id);
    auto portal = subscription->getPortalSubscription();
    portal->setPortalId("portal-1001");
    portal->setPortalUrl("demo");
    portal->setPortalFolder(direction == "UPLOAD" ? "/Outbox" : "/Inbox");
    portal->setMemberFolderPath("/members/dana");
    portal->setFolder(folder.string());
    portal->setTransferDirection(direction);
    portal->setTransferFrequency(60);
    // The user picked the folder for it on this machine.
    ChosenFolders().addDeliveryFolder(id, folder.string(), direction);
    return subscription;
  }
  // An upload on the real watching chain, as the program makes it.
  std::shared_ptr<AutoDeliveryUpload> watchingUpload(const std::string& id, const fs::path& folder,
                                                     AutoDeliveryTiming timing = {}) {
    const std::string table =
        tables_
            .write("mountinfo-" + id, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 0:40 / " +
                                          fs::canonical(folder).string() +
                                          " rw - nfs4 filer:/export rw\n")
            .string();
    auto upload = std::make_shared<AutoDeliveryUpload>(
        subscription(id, "UPLOAD", folder), timing,
        [table, sources = sources_] { return std::make_shared<TestHotFolder>(table, sources); });
    upload->setAnalyticsReporter(std::make_shared<ActionRecorder>());
    generators_.push_back(upload);
    return upload;
  }

  // Starts the upload and waits until its monitor watches (a new one, when
  // the start makes one).
  void startWatching(AutoDeliveryUpload& upload) {
    const int before = sources_->watching;
    upload.start();
    EXPECT_TRUE(advanceUntil([&] { return sources_->watching > before; })) << "watching";
  }
  // Moves the clock on, a second at a time, until `condition` holds.
  bool advanceUntil(const std::function<bool()>& condition) {
    return wait_until([&] {
      clock_->advance(std::chrono::seconds(1));
      return condition();
    });
  }
  // The names each upload configuration asked for ("sync:" for a sync).
  std::vector<std::string> packages() const {
    std::vector<std::string> sent;
    for (const auto& request : standin_.requests("portal.package")) {
      Json::Value body = request.json();
      if (body.isMember("body")) body = body["body"];
      std::string names = body["isSync"].asBool() ? "sync:" : "";
      std::vector<std::string> files;
      for (const auto& file : body["files"])
        files.push_back(fs::path(file["fileName"].asString()).filename().string());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) names += file + " ";
      sent.push_back(names);
    }
    return sent;
  }
  bool packageSent(const std::string& names) {
    return advanceUntil([&] {
      const auto sent = packages();
      return std::find(sent.begin(), sent.end(), names) != sent.end();
    });
  }
  // The id of the next transfer started, in the order they were.
  std::string nextTransfer(bool advancing = true) {
    const auto seen = [&] { return client_->transfersOf("start_transfer").size() > startsSeen_; };
    const bool started = advancing ? advanceUntil(seen) : wait_until(seen);
    EXPECT_TRUE(started) << "no transfer started";
    return started ? client_->transfersOf("start_transfer")[startsSeen_++] : std::string();
  }
  // The end of a transfer, as its event handler reports it.
  void complete(const AutoDeliveryTransferGenerator& generator, const std::string& transferId,
                bool completed = true) {
    UserCommandMessage done(Type::TRANSFER_COMPLETED);
    done.setParam(user_command_params::kTransferId, transferId);
    done.setParam(user_command_params::kRequesterId, generator.getId());
    done.setParam(user_command_params::kTransferCompleted, completed ? "true" : "false");
    bus_->notify(done);
    commands_.drained();
  }
  std::size_t monitorDone() {
    std::size_t n = 0;
    for (const auto type : commands_.types()) n += type == Type::AUTO_DELIVERY_MONITOR_DONE;
    return n;
  }
  void network(const char* connected) {
    UserCommandMessage change(Type::NETWORK_CONNECTIVITY_CHANGED);
    change.setParam(user_command_params::kNetworkIsConnected, connected);
    bus_->notify(change);
    commands_.drained();
  }

  std::vector<std::unique_ptr<ScopedLoggerLevel>> levels_;
  TempDir tables_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<TransferEventDelegator> delegator_ = std::make_shared<TransferEventDelegator>();
  std::shared_ptr<Sources> sources_ = std::make_shared<Sources>();
  std::vector<std::shared_ptr<AutoDeliveryTransferGenerator>> generators_;
  std::size_t startsSeen_ = 0;
};

TEST_F(PassesTest, ALookThroughTheWholeFolderSendsOnlyWhatIsNew) {
  struct Case {
    const char* shows;
    // Takes the folder away from the upload; "between.txt" is written then.
    std::function<void(std::shared_ptr<AutoDeliveryUpload>&)> away;
    // Gives it back; the upload looks through the whole folder.
    std::function<void(std::shared_ptr<AutoDeliveryUpload>&)> back;
  };
  const Case cases[] = {
      {"the network away and back", [&](auto&) { network("false"); },
       [&](auto&) { network("true"); }},
      {"events the system dropped", [&](auto&) { sources_->drop = true; }, [](auto&) {}},
      {"the subscription stopped and started again", [](auto& upload) { upload->shutdownLater(); },
       [&](auto& upload) { startWatching(*upload); }},
      {"the program stopped and started again", [](auto& upload) { upload->shutdownNow(); },
       [&](auto& upload) {
         upload = watchingUpload(upload->subscription()->getAutoDeliveryId(),
                                 upload->subscription()->getPortalSubscription()->getFolder());
         startWatching(*upload);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    const std::string id = "ad-upload-" + std::to_string(++n);
    const fs::path folder = local(id);
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "old-1.txt") << "there before";
    std::ofstream(folder / "sub" / "old-2.txt") << "there before too";
    auto upload = watchingUpload(id, folder);

    // The first start sends the folder as a sync.
    startWatching(*upload);
    ASSERT_TRUE(packageSent("sync:" + id + " "));
    complete(*upload, nextTransfer());
    EXPECT_TRUE(fs::exists(DeliveredFiles::fileOf(id).toString())) << "recorded";
    upload->start();
    // A file dropped in goes on its own.
    std::ofstream(folder / "new.txt") << "new";
    ASSERT_TRUE(packageSent("new.txt "));
    complete(*upload, nextTransfer());
    upload->start();

    c.away(upload);
    std::ofstream(folder / "between.txt") << "made meanwhile";
    c.back(upload);
    ASSERT_TRUE(packageSent("between.txt "))
        << "only the new file, alone: " << ::testing::PrintToString(packages());
    complete(*upload, nextTransfer());
    upload->start();

    std::ofstream(folder / "new.txt") << "changed";
    ASSERT_TRUE(advanceUntil([&] { return packages().size() == 4u; }))
        << "a changed file again: " << ::testing::PrintToString(packages()) << " sent "
        << ::testing::PrintToString(client_->names()) << " started "
        << ::testing::PrintToString(client_->transfersOf("start_transfer")) << " seen "
        << startsSeen_;
    EXPECT_EQ(packages(), (std::vector<std::string>{"sync:" + id + " ", "new.txt ", "between.txt ",
                                                    "new.txt "}));
    complete(*upload, nextTransfer());
  }
}

TEST_F(PassesTest, FilesOfATransferThatDidNotCompleteGoAgainAfterARestart) {
  const fs::path folder = local("ad-upload-failed");
  fs::create_directories(folder);
  std::ofstream(folder / "seed.txt") << "there before";
  auto upload = watchingUpload("ad-upload-failed", folder);
  startWatching(*upload);
  ASSERT_TRUE(packageSent("sync:ad-upload-failed "));
  complete(*upload, nextTransfer());
  upload->start();
  std::ofstream(folder / "a.txt") << "a";
  ASSERT_TRUE(packageSent("a.txt "));
  complete(*upload, nextTransfer(), false);
  upload->start();
  std::ofstream(folder / "b.txt") << "b";
  ASSERT_TRUE(packageSent("b.txt "));
  complete(*upload, nextTransfer());

  // The program again: a.txt never arrived, b.txt did.
  upload->shutdownNow();
  upload = watchingUpload("ad-upload-failed", folder);
  startWatching(*upload);
  ASSERT_TRUE(advanceUntil([&] { return packages().size() == 4u; }))
      << ::testing::PrintToString(packages());
  EXPECT_EQ(packages(), (std::vector<std::string>{"sync:ad-upload-failed ", "a.txt ", "b.txt ",
                                                  "a.txt "}));
}

TEST_F(PassesTest, FilesOfATransferThatDidNotCompleteGoAgainWithTheNextLookThroughTheFolder) {
  struct Case {
    const char* shows;
    bool lost;  // the transfer is unknown to BrevantoClient, not ended
    // Takes the folder away from the upload; "between.txt" is written then.
    std::function<void()> away;
    // Gives it back; the upload looks through the whole folder.
    std::function<void()> back;
  };
  const Case cases[] = {
      {"ended, then the network away and back", false, [&] { network("false"); },
       [&] { network("true"); }},
      {"ended, then events the system dropped", false, [&] { sources_->drop = true; }, [] {}},
      {"lost, then the network away and back", true, [&] { network("false"); },
       [&] { network("true"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    const std::string id = "ad-upload-retry-" + std::to_string(++n);
    const fs::path folder = local(id);
    fs::create_directories(folder);
    std::ofstream(folder / "seed.txt") << "there before";
    auto upload = watchingUpload(id, folder);
    startWatching(*upload);
    ASSERT_TRUE(packageSent("sync:" + id + " "));
    complete(*upload, nextTransfer());
    upload->start();
    std::ofstream(folder / "a.txt") << "a";
    ASSERT_TRUE(packageSent("a.txt "));
    const std::string failing = nextTransfer();
    if (c.lost) {
      client_->answer("query_transfer", "error");
      ASSERT_TRUE(
          advanceUntil([&] { return !upload->delivered()->isKnown((folder / "a.txt").string()); }));
      client_->answer("query_transfer", "ok");
    } else {
      complete(*upload, failing, false);
    }
    upload->start();
    std::ofstream(folder / "b.txt") << "b";
    ASSERT_TRUE(packageSent("b.txt "));
    complete(*upload, nextTransfer());
    upload->start();

    // No restart: the look through the folder finds a.txt not sent.
    const std::size_t before = packages().size();
    c.away();
    std::ofstream(folder / "between.txt") << "made meanwhile";
    c.back();
    std::string sent;
    std::size_t completed = 0;
    ASSERT_TRUE(advanceUntil([&] {
      // Each transfer completes, so one refused meanwhile goes next.
      if (client_->transfersOf("start_transfer").size() > startsSeen_) {
        complete(*upload, nextTransfer(false));
        ++completed;
        upload->start();
      }
      const auto all = packages();
      sent.clear();
      for (std::size_t i = before; i < all.size(); ++i) sent += all[i];
      return sent.find("a.txt ") != std::string::npos &&
             sent.find("between.txt ") != std::string::npos && completed == all.size() - before;
    })) << "sent after the look: "
        << sent;
    EXPECT_EQ(sent.find("b.txt "), std::string::npos) << "b.txt went already: " << sent;
    EXPECT_EQ(sent.find("seed.txt "), std::string::npos) << sent;
    DeliveredFiles stored(DeliveredFiles::fileOf(id));
    EXPECT_TRUE(stored.isKnown((folder / "a.txt").string())) << "delivered at last";
    upload->shutdownNow();
  }
}

TEST_F(PassesTest, ADownloadThatDidNotCompleteIsAskedForAgainAtTheNextPass) {
  struct Case {
    const char* shows;
    bool lost;  // unknown to BrevantoClient, not ended
  };
  const Case cases[] = {{"ended not completed", false}, {"lost", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    const fs::path folder = local(std::string("dl-retry-") + (c.lost ? "lost" : "ended"));
    fs::create_directories(folder);
    auto download =
        std::make_shared<AutoDeliveryDownload>(subscription("ad-download", "DOWNLOAD", folder));
    download->setAnalyticsReporter(std::make_shared<ActionRecorder>());
    generators_.push_back(download);
    const std::size_t done = monitorDone();
    download->start();
    const std::string failing = nextTransfer();
    if (c.lost) {
      client_->answer("query_transfer", "error");
    } else {
      complete(*download, failing, false);
    }
    ASSERT_TRUE(advanceUntil([&] { return monitorDone() == done + 1; }));
    client_->answer("query_transfer", "ok");

    // The next pass asks the portal again and runs a new download.
    download->start();
    EXPECT_NE(nextTransfer(), failing);
    EXPECT_EQ(standin_.requests("portal.share_download").size(), 2u);
    download->shutdownNow();
  }
}

TEST_F(PassesTest, ABatchForAFolderThatIsAwayWaitsForIt) {
  const fs::path folder = local("ad-upload-away");
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "a";
  auto upload =
      std::make_shared<AutoDeliveryUpload>(subscription("ad-upload-away", "UPLOAD", folder));
  upload->setAnalyticsReporter(std::make_shared<ActionRecorder>());
  generators_.push_back(upload);
  upload->start();
  ASSERT_TRUE(packageSent("sync:ad-upload-away "));
  complete(*upload, nextTransfer());
  upload->start();
  commands_.drained();

  fs::rename(folder, local("elsewhere"));
  LogCapture capture;
  const std::size_t done = monitorDone();
  upload->hotFolder()->offer({fileops::FilePath((folder / "b.txt").string())});
  EXPECT_TRUE(capture.contains("Upload folder cannot be resolved: " + folder.string()));
  // Kept once. A look through the folder may queue what went before; the
  // record of what went leaves that out of the next batch.
  std::vector<std::string> queued;
  for (const auto& file : upload->hotFolder()->queued()) queued.push_back(file.toString());
  EXPECT_EQ(std::count(queued.begin(), queued.end(), (folder / "b.txt").string()), 1)
      << ::testing::PrintToString(queued);
  EXPECT_TRUE(wait_until([&] { return monitorDone() == done + 1; }));

  // Back: the next start hands it over.
  fs::rename(local("elsewhere"), folder);
  std::ofstream(folder / "b.txt") << "b";
  upload->start();
  ASSERT_TRUE(packageSent("b.txt "));
}

TEST_F(PassesTest, ASilentTransferIsAskedAfterAndOnlyOneThatDoesNotRunEndsThePass) {
  struct Case {
    const char* shows;
    std::optional<std::string> answer;  // to "query_transfer"; none: no answer
    bool ends;
  };
  const Case cases[] = {
      {"unknown to BrevantoClient", "error", true},
      {"BrevantoClient gone", std::nullopt, true},
      {"still running, only slow", "ok", false},
  };
  client_->setCommandTimeout(std::chrono::milliseconds(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const fs::path folder = local(std::string("dl-") + c.shows);
    fs::create_directories(folder);
    client_->answer("query_transfer", c.answer);
    auto download =
        std::make_shared<AutoDeliveryDownload>(subscription("ad-download", "DOWNLOAD", folder));
    download->setAnalyticsReporter(std::make_shared<ActionRecorder>());
    generators_.push_back(download);
    const std::size_t done = monitorDone();
    const std::size_t asked = client_->transfersOf("query_transfer").size();
    download->start();
    const std::string transfer = nextTransfer(false);
    // Its watch is set: one check per transfer interval.
    ASSERT_TRUE(wait_until([&] { return clock_->pending() == 1; }));

    // Three silent transfer intervals, then BrevantoClient is asked.
    clock_->advance(std::chrono::seconds(179));
    EXPECT_EQ(client_->transfersOf("query_transfer").size(), asked);
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(
        wait_until([&] { return client_->transfersOf("query_transfer").size() == asked + 1; }));
    EXPECT_EQ(client_->transfersOf("query_transfer").back(), transfer);
    if (c.ends) {
      // Ended: the next pass comes one interval later.
      ASSERT_TRUE(advanceUntil([&] { return monitorDone() == done + 1; }));
      EXPECT_FALSE(delegator_->isAutoDeliveryTransferRunning("ad-download"));
    } else {
      // Hours of silence: asked again and again, never given up.
      const auto from = clock_->now();
      ASSERT_TRUE(advanceUntil(
          [&] { return client_->transfersOf("query_transfer").size() >= asked + 10; }));
      EXPECT_GE(clock_->now() - from, std::chrono::minutes(27)) << "one question per 3 checks";
      commands_.drained();
      EXPECT_EQ(monitorDone(), done);
      EXPECT_TRUE(delegator_->isAutoDeliveryTransferRunning("ad-download"));
      // Its end, whenever it comes, ends the pass one interval later.
      complete(*download, transfer);
      ASSERT_TRUE(advanceUntil([&] { return monitorDone() == done + 1; }));
    }
    download->shutdownNow();
  }
}

TEST_F(PassesTest, AnAnswerAfterTheUploadStoppedWaitingStartsNothingThatRuns) {
  struct Case {
    const char* shows;
    const char* held;  // the command whose answer comes late
    bool started;      // "start_transfer" was sent
  };
  const Case cases[] = {
      {"a late create", "create_transfer", false},
      {"a late start", "start_transfer", true},
  };
  AutoDeliveryTiming timing;
  timing.createAnswerWait = std::chrono::milliseconds(300);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string id = "ad-upload-late-" + std::to_string(++n);
    const fs::path folder = local(id);
    fs::create_directories(folder);
    auto upload = std::make_shared<AutoDeliveryUpload>(subscription(id, "UPLOAD", folder), timing);
    upload->setAnalyticsReporter(std::make_shared<ActionRecorder>());
    generators_.push_back(upload);
    std::ofstream(folder / "a.txt") << "a";
    client_->hold(c.held);
    LogCapture capture;
    const std::size_t sent = client_->sent().size();
    EXPECT_FALSE(upload->uploadFiles({fileops::FilePath((folder / "a.txt").string())}, true))
        << "not taken: it stays queued";
    client_->releaseHeld();
    // The late answer has been handled.
    ASSERT_TRUE(wait_until([&] { return capture.contains("answered after it was given up"); }));
    ASSERT_TRUE(
        wait_until([&] { return !c.started || !client_->transfersOf("cancel_transfer").empty(); }));
    commands_.drained();
    std::vector<std::string> names;
    for (std::size_t i = sent; i < client_->sent().size(); ++i)
      names.push_back(client_->sent()[i]->getCommandName());
    if (c.started) {
      EXPECT_EQ(names,
                (std::vector<std::string>{"create_transfer", "start_transfer", "cancel_transfer"}));
      EXPECT_EQ(client_->transfersOf("cancel_transfer").back(), client_->lastCreated());
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"create_transfer"}) << "never started";
    }
    EXPECT_FALSE(upload->delivered()->isKnown((folder / "a.txt").string())) << "sent again later";
  }
}

}  // namespace
}  // namespace brevanto::test
