// The generators against the portal stand-in, with no BrevantoClient to
// answer (every create fails at once) and the scheduler on a clock the test
// moves: what an upload subscription sends and keeps queued, when a download
// asks the portal at all, and how both come back after an unavailable
// folder or a shutdown.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/user/autodelivery/delivery_fixture.h"
#include "user/portal/chosen_folders.h"
#include "user/autodelivery/auto_delivery_download.h"
#include "user/autodelivery/auto_delivery_upload.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;
using Type = UserCommandType;

class GeneratorTest : public DeliveryFixture {
 protected:
  GeneratorTest() {
    for (const char* name : {"AutoDeliveryUpload", "AutoDeliveryDownload", "HotFolderGenerator"})
      levels_.push_back(std::make_unique<ScopedLoggerLevel>(name, logger::DEBUG));
  }
  std::vector<std::unique_ptr<ScopedLoggerLevel>> levels_;

  std::shared_ptr<DVUserSubscription> subscription(const std::string& direction,
                                                   const fs::path& folder) const {
    auto subscription = std::make_shared<DVUserSubscription>();
    subscription->setToken("tok-ad-upload");
    subscription->setEmailAddress("dana@dovrane.example");
    subscription->setAutoDeliveryId(direction == "UPLOAD" ? "ad-upload" : "ad-download");
    auto portal = subscription->getPortalSubscription();
    portal->setPortalId("portal-1001");
    portal->setPortalUrl("demo");
    portal->setPortalFolder(direction == "UPLOAD" ? "/Outbox" : "/Inbox");
    portal->setMemberFolderPath("/members/dana");
    portal->setFolder(folder.string());
    portal->setTransferDirection(direction);
    portal->setTransferFrequency(60);
    // The user picked the folder for it on this machine.
    ChosenFolders().addDeliveryFolder(subscription->getAutoDeliveryId(), folder.string(), direction);
    return subscription;
  }
  template <typename Generator>
  std::shared_ptr<Generator> make(const std::string& direction, const fs::path& folder) {
    auto generator = std::make_shared<Generator>(subscription(direction, folder));
    generator->setAnalyticsReporter(reporter_);
    generators_.push_back(generator);
    return generator;
  }
  // The names of the files of each upload configuration asked for.
  std::vector<std::string> packages() const {
    std::vector<std::string> sent;
    for (const auto& request : standin_.requests("portal.package")) {
      // The body as it came, or under "body" when the head travelled in it.
      Json::Value body = request.json();
      if (body.isMember("body")) body = body["body"];
      std::string names = body["isSync"].asBool() ? "sync:" : "";
      for (const auto& file : body["files"])
        names += fs::path(file["fileName"].asString()).filename().string() + " ";
      sent.push_back(names);
    }
    return sent;
  }
  std::size_t monitorDone() {
    std::size_t n = 0;
    for (const auto type : commands_.types()) n += type == Type::AUTO_DELIVERY_MONITOR_DONE;
    return n;
  }
  void TearDown() override {
    for (const auto& generator : generators_) generator->shutdownNow();
    // Their workers end with them, and notify nothing afterwards.
    generators_.clear();
  }

  std::shared_ptr<ActionRecorder> reporter_ = std::make_shared<ActionRecorder>();
  std::vector<std::shared_ptr<AutoDeliveryTransferGenerator>> generators_;
};

TEST_F(GeneratorTest, AnUploadSendsItsBatchesOnceAndKeepsWhatWasRefused) {
  const fs::path folder = local("upload");
  std::ofstream(folder / "old.txt") << "there before";
  auto upload = make<AutoDeliveryUpload>("UPLOAD", folder);
  upload->start();

  // The first start syncs the folder; with no client it fails and waits.
  ASSERT_TRUE(wait_until([&] { return monitorDone() == 1; }));
  const auto queue = upload->hotFolder();
  ASSERT_TRUE(queue);
  EXPECT_EQ(packages(), std::vector<std::string>{"sync:upload "}) << "the folder itself";
  ASSERT_EQ(queue->queued().size(), 1u) << "the refused sync is kept";
  EXPECT_EQ(queue->queued()[0].toString(), folder.string());

  // Until the next start, a new batch is refused at once and queued after.
  std::ofstream(folder / "new.txt") << "new";
  LogCapture capture;
  queue->offer({fileops::FilePath((folder / "new.txt").string())});
  EXPECT_TRUE(capture.contains("Last transfer is not complete yet."));
  EXPECT_EQ(queue->queued().size(), 2u);
  EXPECT_EQ(standin_.requests("portal.package").size(), 1u);

  // The next start hands over everything queued, in one batch: the sync,
  // which covers the new file too, so it is not sent twice.
  upload->start();
  ASSERT_TRUE(wait_until([&] { return monitorDone() == 2; }));
  EXPECT_EQ(packages().back(), "sync:upload ") << "the folder itself, once";
}

TEST_F(GeneratorTest, AnUploadNeverSendsAPathOutsideItsFolder) {
  const fs::path folder = local("upload");
  const TempDir outside;
  const fs::path secret = outside.write("secret.txt", "not yours");
  fs::create_symlink(secret, folder / "link.txt");
  std::ofstream(folder / "mine.txt") << "mine";
  auto upload = make<AutoDeliveryUpload>("UPLOAD", folder);
  ASSERT_TRUE(upload->uploadFiles(
      {fileops::FilePath((folder / "link.txt").string()), fileops::FilePath(secret.string())},
      true))
      << "taken, so never offered again";
  EXPECT_TRUE(standin_.requests("portal.package").empty());
  upload->uploadFiles({fileops::FilePath((folder / "link.txt").string()),
                       fileops::FilePath((folder / "mine.txt").string())},
                      true);
  EXPECT_EQ(packages(), std::vector<std::string>{"mine.txt "});
}

TEST_F(GeneratorTest, ADeferredUploadWaitsForANewBatch) {
  const fs::path folder = local("upload");
  standin_.script("portal.package",
                  {standin_status(200, R"({"result":"FAILURE","resultCode":"no.folder.access"})")});
  auto upload = make<AutoDeliveryUpload>("UPLOAD", folder);
  LogCapture capture;
  upload->start();
  ASSERT_TRUE(wait_until([&] { return capture.contains("is empty. No need to sync"); }));
  std::ofstream(folder / "a.txt") << "a";
  upload->hotFolder()->offer({fileops::FilePath((folder / "a.txt").string())});
  ASSERT_TRUE(wait_until([&] { return monitorDone() == 1; }));
  EXPECT_TRUE(upload->hotFolder()->isTransferDeferred());

  // A start offers nothing while deferred; a new batch is offered with all.
  upload->start();
  commands_.drained();
  EXPECT_EQ(standin_.requests("portal.package").size(), 1u);
  std::ofstream(folder / "b.txt") << "b";
  upload->hotFolder()->offer({fileops::FilePath((folder / "b.txt").string())});
  EXPECT_EQ(packages().back(), "a.txt b.txt ");
  EXPECT_FALSE(upload->hotFolder()->isTransferDeferred());
}

TEST_F(GeneratorTest, AnUploadFolderThatAppearsLaterIsWatchedAndWatchedAgainAfterAStop) {
  const fs::path folder = local("later");
  auto upload = make<AutoDeliveryUpload>("UPLOAD", folder);
  upload->start();
  ASSERT_TRUE(wait_until([&] { return clock_->pending() == 1; }));
  EXPECT_FALSE(upload->hotFolder());
  EXPECT_EQ(clock_->delays().back(), 60u) << "tried again one interval later";

  fs::create_directories(folder);
  clock_->advance(std::chrono::seconds(60));
  ASSERT_TRUE(wait_until([&] { return upload->hotFolder() && upload->hotFolder()->isWatching(); }));

  // Terminated, then valid again: watching again.
  upload->shutdownLater();
  EXPECT_FALSE(upload->hotFolder()->isWatching());
  EXPECT_EQ(reporter_->actions(), std::vector<std::string>{"auto-delivery-disabled"});
  upload->start();
  ASSERT_TRUE(wait_until([&] { return upload->hotFolder()->isWatching(); }));
  std::ofstream(folder / "c.txt") << "c";
  upload->hotFolder()->offer({fileops::FilePath((folder / "c.txt").string())});
  ASSERT_TRUE(wait_until([&] { return !standin_.requests("portal.package").empty(); }));
  EXPECT_EQ(packages().back(), "c.txt ");
}

// Shut down for good (its subscription removed, the program stopping): a
// pass that comes after it, as a late "valid" answer starts one, finds it
// over and never watches the folder again; its watching would go on,
// unstopped, until the last of its owners let go.
TEST_F(GeneratorTest, AnUploadShutDownForGoodNeverWatchesItsFolderAgain) {
  const fs::path folder = local("upload");
  auto upload = make<AutoDeliveryUpload>("UPLOAD", folder);
  upload->start();
  ASSERT_TRUE(wait_until([&] { return upload->hotFolder() && upload->hotFolder()->isWatching(); }));
  upload->shutdownNow();
  ASSERT_FALSE(upload->hotFolder()->isWatching());
  upload->start();  // its worker has stopped: the pass runs here
  EXPECT_FALSE(upload->hotFolder()->isWatching());
}

TEST_F(GeneratorTest, ADownloadAsksThePortalOnlyForAFolderItMayWriteTo) {
  struct Case {
    const char* shows;
    bool folder;
    std::optional<StandinAnswer> answer;
    std::size_t asked;
    const char* line;
  };
  const Case cases[] = {
      {"no folder", false, {}, 0, "Destination folder is unavailable: "},
      {"no access at the portal", true,
       standin_status(200, R"({"result":"FAILURE","resultCode":"no.folder.access"})"), 1,
       "Download autodelivery transfer deferred"},
      {"the portal unavailable", true, standin_status(503), 1,
       "Not creating download transfer, transferRequest is null"},
      {"no client to run it", true, {}, 1, "Download pass failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    LogCapture capture;
    const fs::path folder = local(std::string("dl-") + (c.folder ? "here" : "gone"));
    if (c.folder) fs::create_directories(folder);
    if (c.answer) standin_.script("portal.share_download", {}, c.answer);
    auto download = make<AutoDeliveryDownload>("DOWNLOAD", folder);
    const std::size_t done = monitorDone();
    const std::size_t tasks = clock_->delays().size();
    download->start();
    ASSERT_TRUE(wait_until([&] { return clock_->delays().size() == tasks + 1; }));
    EXPECT_EQ(clock_->delays().back(), 60u);
    EXPECT_EQ(standin_.requests("portal.share_download").empty(), c.asked == 0);
    EXPECT_TRUE(capture.contains(c.line));
    EXPECT_TRUE(standin_.requests("portal.transfer_id").size() <= (c.asked && !c.answer ? 1u : 0u))
        << "no transfer id for a deferred or missing configuration";
    clock_->advance(std::chrono::seconds(60));
    EXPECT_EQ(monitorDone(), done + 1) << "the pass ends one interval later";
    download->shutdownNow();
  }
}

}  // namespace
}  // namespace brevanto::test
