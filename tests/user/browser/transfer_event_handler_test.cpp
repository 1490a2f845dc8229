// The handler of one page transfer: every event goes to the page's session
// first; the end is posted once ("Transfer completed", at the post-transfer
// event or after the manifest); a manifest with an endpoint is copied into
// the interactive folder under a name made safe from the page's id and
// posted as "New manifest"; a copy that failed posts nothing and keeps the
// transfer's own file.

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "framework/process/event_notifier.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "user/browser/api_event_handler.h"
#include "user/browser/api_transfer_event_handler.h"

using namespace brevanto::test;

namespace {

namespace fs = std::filesystem;

// The page's side: every message the handler publishes.
class PageRecorder : public IApiTransferAdapter {
 public:
  void registerEventHandler(ApiEventHandler*) override {}
  void unregisterEventHandler() override {}
  void publishResponse(const MessagingService::SessionMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back(message);
  }
  std::mutex mutex;
  std::vector<MessagingService::SessionMessage> published;
};

class ApiTransferEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration has to lie where AppEnvironment looks for it, so its path is asked for
    // first and then made relative to the temporary home, below which the helper writes. "{}" is a
    // configuration without any setting.
    const fs::path file = AppEnvironment::create()->getConfigFilePath().toString();
    home.dir().write(fs::relative(file, home.path()).string(), "{}");
    auto config = std::make_shared<JsonConfig>(fileops::FilePath(file.string()));
    config->load();
    ioc::Container::add<IJsonConfig>(config);
    ioc::Container::add<IEventNotifier>(bus);
    ioc::Container::add<IApiTransferAdapter>(std::static_pointer_cast<IApiTransferAdapter>(page));
    // Both types go into one list, so a test can check the order in which the manifest and the end
    // were posted as well as their number.
    for (UserCommandType type :
         {UserCommandType::TRANSFER_COMPLETED, UserCommandType::NEW_MANIFEST}) {
      bus->subscribe(type, [this](const UserCommandMessage& m) {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back(m);
      });
    }
  }
  // The subscribers write to mutex and posted, which are declared after the bus and so destroyed
  // before it. Stopping the bus here keeps a late message from reaching them once they are gone.
  void TearDown() override {
    bus->stop();
    ioc::Container::clear();
  }

  // Builds the handler from the request a page would send, with originator "page-1" and session
  // "s1". The manifest flag and the endpoint go together: with false the flag is "false" and the
  // endpoint empty, so the transfer can end without waiting for a manifest.
  std::shared_ptr<ApiTransferEventHandler> handler(bool manifest, const std::string& jsId = "J1") {
    Json::Value root;
    const std::string e = "com.brevanto.interactivetransfer.engine.";
    root["transferConfig"][e + "jsId"] = jsId;
    root["transferConfig"][e + "generate_manifest"] = manifest ? "true" : "false";
    root["transferConfig"][e + "process_manifest_endpoint"] =
        manifest ? "https://demo.dovrane.example/m" : "";
    return std::make_shared<ApiTransferEventHandler>(
        std::make_shared<ApiTransferRequest>("page-1", "s1", Json::FastWriter().write(root)));
  }
  // In these tests code 6 under kCategoryEvent is the post-transfer event; the metadata event that
  // brings the manifest uses code 0.
  static std::shared_ptr<AppTransferEvent> event(std::uint32_t category, std::uint32_t code) {
    auto e = std::make_shared<AppTransferEvent>(TransferId("tr-1"), category);
    e->setCode(code);
    e->setCodeMsg("SUCCESS");
    return e;
  }
  // A manifest as BrevantoClient leaves it.
  fs::path manifestFile() {
    const fs::path folder = AppEnvironment::create()->getTempManifestFolder().toString();
    return home.dir().write(fs::relative(folder / "tr-1.json", home.path()).string(),
                            R"({"transferId":"tr-1","status":"COMPLETED","files":[]})");
  }
  // Waits for at least this many posts and returns a copy taken under the lock. A timeout is not
  // reported here: the caller then gets a shorter list, and its own size check fails.
  std::vector<UserCommandMessage> awaitPosted(std::size_t count) {
    wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return posted.size() >= count;
    });
    std::lock_guard<std::mutex> lock(mutex);
    return posted;
  }

  TempHome home;
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::shared_ptr<PageRecorder> page = std::make_shared<PageRecorder>();
  std::mutex mutex;
  std::vector<UserCommandMessage> posted;
};

}  // namespace

TEST_F(ApiTransferEvents, WithoutAManifestTheTransferEndsAtItsPostTransferEvent) {
  auto h = handler(false);
  auto progress = std::make_shared<AppTransferProgressEvent>(TransferId("tr-1"));
  h->handleEvent(progress);
  h->handleEvent(event(kCategoryEvent, 6));
  const auto done = awaitPosted(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].getType(), UserCommandType::TRANSFER_COMPLETED);
  EXPECT_EQ(done[0].getParam("transferid"), "tr-1");
  // The published messages are guarded by the recorder's own mutex, not by the fixture's, which
  // guards posted.
  std::lock_guard<std::mutex> lock(page->mutex);
  ASSERT_EQ(page->published.size(), 2u);
  EXPECT_EQ(page->published[0].context, "jhx_plugin_transferProgress");
  EXPECT_EQ(page->published[1].context, "jhx_plugin_postTransfer");
  for (const auto& m : page->published) {
    EXPECT_EQ(m.originator, "page-1");
    EXPECT_EQ(m.sessionId, "s1");
  }
}

TEST_F(ApiTransferEvents, AManifestIsCopiedUnderASafeNameThenPostedAndTheTransferEnds) {
  auto h = handler(true, "../J/1");
  h->handleEvent(event(kCategoryEvent, 6));  // waits for the manifest
  const fs::path left = manifestFile();
  auto metadata = event(kCategoryMetadata, 0);
  // The path must be set before the event is handled, since the handler learns from it which file
  // to copy.
  metadata->setManifestPath(left.string());
  h->handleEvent(metadata);
  const auto posts = awaitPosted(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].getType(), UserCommandType::NEW_MANIFEST);
  const fs::path copy = posts[0].getParam("manifestpathkey");
  // The "../" in the page's id must not lead the copy out of the interactive folder.
  EXPECT_EQ(copy.parent_path(),
            fs::path(AppEnvironment::create()->getInteractiveManifestFolder().toString()));
  // A search backwards from position 0 is a prefix test. Both slashes of "../J/1" have become
  // underscores and the dots have stayed, which gives ".._J_1"; the rest of the name is left open.
  EXPECT_EQ(copy.filename().string().rfind("API_.._J_1_", 0), 0u) << copy;
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(posts[1].getType(), UserCommandType::TRANSFER_COMPLETED);
  // After a successful copy the transfer's own file is gone, unlike in the failed copy below.
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(ApiTransferEvents, AFailedCopyPostsNoManifestAndKeepsTheTransfersFile) {
  auto h = handler(true);
  // The interactive folder cannot be made: a file holds its place.
  const fs::path folder = AppEnvironment::create()->getInteractiveManifestFolder().toString();
  // A plain file at the folder's path makes creating the folder fail, and with it the copy.
  home.dir().write(fs::relative(folder, home.path()).string(), "in the way");
  const fs::path left = manifestFile();
  auto metadata = event(kCategoryMetadata, 0);
  metadata->setManifestPath(left.string());
  h->handleEvent(metadata);
  // Waiting for one post is enough: a manifest is posted ahead of the end, as the test above
  // shows, so the end arriving first means that no manifest came before it.
  const auto posts = awaitPosted(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].getType(), UserCommandType::TRANSFER_COMPLETED);
  EXPECT_TRUE(fs::exists(left)) << "nothing is lost";
}
