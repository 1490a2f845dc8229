// Uploads and downloads through the transfer library (Upload, Download) on
// the real engine against brevanto-transfer-server: a tree goes up and comes
// back equal, and a transfer whose server stops in the middle is restarted by
// the library and resumed once the server is back.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/engine_attempt.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "transferlib/engine/transfer_impl.h"
#include "transferlib/transfer.h"
#include "transferlib/transfer_library.h"

namespace Brevanto::Dvt {
namespace {

namespace fs = std::filesystem;
using brevanto::test::file_sha256;
using brevanto::test::Latch;
using brevanto::test::patterned_bytes;
using brevanto::test::PrivateNetns;
using brevanto::test::RestartableTransferServer;
using brevanto::test::TempDir;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;
using brevanto::test::tree_digest;
using ::testing::HasSubstr;

std::string property(const std::string& name) { return TransferProperties::fullName(name); }

int64_t sizeOf(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// The run's end as the subscribers saw it.
struct Outcome {
  std::mutex mutex;
  std::string status;
  std::vector<std::string> events;
  Latch posted;
};

class TransferE2eTest : public ::testing::Test {
 protected:
  void startServer() {
    TransferServerOptions options;
    options.log_level = "info";
    server_ = std::make_unique<RestartableTransferServer>(storage_, options);
  }
  TransferServerFixture& server() { return server_->current(); }

  void configure(ITransfer& transfer, const std::string& destination,
                 const std::vector<std::string>& files, const std::shared_ptr<Outcome>& outcome) {
    transfer.setProperty(property("url_list"),
                         "yzqtcp://localhost@127.0.0.1:" + std::to_string(server_->port()));
    transfer.setProperty(property("destination_dir"), destination);
    transfer.setUser("alice");
    transfer.setPassword("alice-password");
    transfer.setCaCertificate(TempDir::read(server_->ca_file()));
    transfer.setFiles(files);
    transfer.subscribeForTransferEvents([outcome](std::shared_ptr<TransferEvent> e) {
      std::lock_guard lock(outcome->mutex);
      outcome->events.push_back(TransferEvent::eventTypeName(e->getEventType()));
      if (e->getEventType() != POST_TRANSFER_EVENT) return;
      outcome->status = e->getAttribute("status");
      outcome->posted.open();
    });
  }

  void runToEnd(ITransfer& transfer, Outcome& outcome) {
    transfer.start();
    transfer.waitForCompletion();
    ASSERT_TRUE(outcome.posted.wait());
  }

  TempDir work_;
  fs::path storage_ = work_ / "storage";
  std::unique_ptr<RestartableTransferServer> server_;
};

TEST_F(TransferE2eTest, ATreeGoesUpAndComesBackEqual) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  startServer();
  const fs::path tree = work_ / "tree";
  work_.write("tree/docs/a.bin", patterned_bytes(70000));
  work_.write("tree/docs/deeper/b.bin", "b");
  work_.write("tree/c.bin", "");
  fs::create_directories(tree / "empty folder");

  auto sent = std::make_shared<Outcome>();
  Upload upload;
  configure(upload, "/up", {tree.string()}, sent);
  runToEnd(upload, *sent);
  ASSERT_EQ(sent->status, "SUCCESS") << server().log();
  EXPECT_EQ(upload.getStatus(), COMPLETED);
  EXPECT_EQ(upload.getStats().filesTransferred, 3);

  const fs::path down = work_ / "down";
  fs::create_directories(down);
  auto received = std::make_shared<Outcome>();
  Download download;
  configure(download, down.string(), {"up/tree"}, received);
  runToEnd(download, *received);
  ASSERT_EQ(received->status, "SUCCESS") << server().log();
  EXPECT_EQ(tree_digest(down / "up" / "tree"), tree_digest(tree));
  // The last session's list outlives it: three files, the rest folders.
  const auto statuses = download.getFileStatusList().fileStatusList;
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const FileStatusEntry& e) { return e.type == "F"; }),
            3);
}

TEST_F(TransferE2eTest, AnUploadCutOffByTheServerIsRestartedAndResumed) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  startServer();
  // Above the engine's checkpoint size, and throttled so that the cut comes
  // while the file is still on its way.
  constexpr size_t kSize = 2500 * 1000 + 321;
  const fs::path source = work_ / "src" / "large.bin";
  work_.write("src/large.bin", patterned_bytes(kSize));
  const fs::path workFile = storage_ / "alice" / "in" / "#work_file#large.bin";

  auto outcome = std::make_shared<Outcome>();
  std::mutex logMutex;  // before the upload: its log handler may run until it is gone
  std::string log;
  UploadImpl upload;
  configure(upload, "/in", {source.string()}, outcome);
  upload.setBandwidthThrottle(8 * 1000 * 1000);
  upload.setLogLevel(1);
  upload.setLogHandler([&](const std::string&, const std::string& line) {
    std::lock_guard lock(logMutex);
    log += line;
  });
  // The pause before the restart lasts until the server is back.
  Latch restarted;
  upload.setRestartWait([&](AsyncTimer&, std::chrono::milliseconds) { restarted.wait(); });

  upload.start();
  ASSERT_TRUE(brevanto::test::wait_until([&] { return sizeOf(workFile) >= 1200 * 1000; }));
  server_->restart();
  restarted.open();
  upload.waitForCompletion();
  ASSERT_TRUE(outcome->posted.wait());
  ASSERT_EQ(outcome->status, "SUCCESS") << log << server().log();
  EXPECT_EQ(file_sha256(storage_ / "alice" / "in" / "large.bin"), file_sha256(source));
  {
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(std::count(outcome->events.begin(), outcome->events.end(), "RESTART_EVENT"), 1);
  }
  std::lock_guard lock(logMutex);
  EXPECT_THAT(log, HasSubstr("Restoring saved manifest on transfer restart\n"));
}

}  // namespace
}  // namespace Brevanto::Dvt
