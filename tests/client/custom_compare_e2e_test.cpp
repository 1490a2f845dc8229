// The compare callbacks in real transfers: the engine against
// brevanto-transfer-server leaves system files out of an upload, and a
// download leaves out system files and what an exclusion list says was
// delivered or deleted.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/custom_compare_download.h"
#include "client/custom_compare_upload.h"
#include "foundation/module/ioc_container.h"
#include "tests/support/private_netns.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_library.h"
#include "transferlib/transfer_properties.h"

namespace {

namespace fs = std::filesystem;
using namespace Brevanto::Dvt;
using brevanto::test::Latch;
using brevanto::test::PrivateNetns;
using brevanto::test::TempDir;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;

class CustomCompareE2eTest : public ::testing::Test {
 protected:
  void TearDown() override { ioc::Container::clear(); }

  void start() {
    TransferLibrary::initialize();
    ASSERT_TRUE(brevanto::test::registerJsonConfig(work_, "{}"));
    fs::create_directories(storage_);
    TransferServerOptions options;
    options.log_level = "info";
    options.extra_arguments = {"--storage-root", storage_.string()};
    server_ = std::make_unique<TransferServerFixture>(options);
  }

  // Runs the transfer to its end; its final status.
  std::string run(Transfer& transfer, const std::string& destination, const std::string& file) {
    transfer.setProperty(TransferProperties::fullName("url_list"),
                         "yzqtcp://localhost@127.0.0.1:" + std::to_string(server_->port()));
    transfer.setProperty(TransferProperties::fullName("destination_dir"), destination);
    transfer.setUser("alice");
    transfer.setPassword("alice-password");
    transfer.setCaCertificate(TempDir::read(server_->ca_file()));
    transfer.setFiles({file});
    auto status = std::make_shared<std::string>();
    auto posted = std::make_shared<Latch>();
    transfer.subscribeForTransferEvents([status, posted](std::shared_ptr<TransferEvent> e) {
      if (e->getEventType() != POST_TRANSFER_EVENT) return;
      *status = e->getAttribute("status");
      posted->open();
    });
    transfer.start();
    transfer.waitForCompletion();
    EXPECT_TRUE(posted->wait());
    return *status;
  }

  TempDir work_;
  fs::path storage_ = work_ / "storage";
  std::unique_ptr<TransferServerFixture> server_;
};

TEST_F(CustomCompareE2eTest, SystemFilesAndDeliveredFilesStayBehind) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  start();
  const fs::path tree = work_ / "tree";
  for (const char* name : {"tree/new.txt", "tree/delivered.txt", "tree/deleted.txt", "tree/changed.txt",
                           "tree/Thumbs.db", "tree/sub/.DS_Store", "tree/sub/kept.txt"}) {
    work_.write(name, name);
  }
  CustomCompareUpload upload;
  ASSERT_EQ(run(upload, "/up", tree.string()), "SUCCESS") << server_->log();
  const fs::path stored = storage_ / "alice/up/tree";
  EXPECT_TRUE(fs::exists(stored / "sub/kept.txt"));
  EXPECT_FALSE(fs::exists(stored / "Thumbs.db"));
  EXPECT_FALSE(fs::exists(stored / "sub/.DS_Store"));
  // A system file that reached the server another way.
  work_.write("storage/alice/up/tree/desktop.ini", "x");

  // The engine's view of every file, from a download without a list.
  auto seen = std::make_shared<std::map<std::string, FileManifestEntry>>();
  const fs::path first = work_ / "first";
  fs::create_directories(first);
  CustomCompareDownload recording({});
  recording.setFileCompareCallback([&recording, seen](const FileManifestEntry& entry, unsigned verdict) {
    seen->emplace(fs::path(entry.getName()).filename().string(), entry);
    return recording.compareFile(entry, verdict);
  });
  ASSERT_EQ(run(recording, first.string(), "up/tree"), "SUCCESS") << server_->log();
  EXPECT_TRUE(fs::exists(first / "up/tree/new.txt"));
  EXPECT_FALSE(fs::exists(first / "up/tree/desktop.ini"));
  ASSERT_TRUE(seen->count("delivered.txt") && seen->count("deleted.txt") && seen->count("changed.txt"));

  // The engine names a file by its path in the destination, as auto-delivery
  // lists it for its one folder.
  const fs::path second = work_ / "second";
  fs::create_directories(second);
  CustomCompareDownload::Exclusions exclusions;
  auto list = [&](const char* name, const std::string& status, int64_t sizeChange = 0) {
    const FileManifestEntry& e = seen->at(name);
    const std::string path = (second / "up/tree" / name).string();
    exclusions[path] = std::make_shared<FileManifestEntry>(path, e.getType(), e.getSize() + sizeChange,
                                                           e.getModificationTime(), status);
  };
  list("delivered.txt", "SUCCESS");
  list("deleted.txt", "DELETED");
  list("changed.txt", "SUCCESS", 1);
  CustomCompareDownload download(exclusions);
  ASSERT_EQ(run(download, second.string(), "up/tree"), "SUCCESS") << server_->log();
  EXPECT_TRUE(fs::exists(second / "up/tree/new.txt"));
  EXPECT_TRUE(fs::exists(second / "up/tree/changed.txt"));
  EXPECT_TRUE(fs::exists(second / "up/tree/sub/kept.txt"));
  EXPECT_FALSE(fs::exists(second / "up/tree/delivered.txt"));
  EXPECT_FALSE(fs::exists(second / "up/tree/deleted.txt"));
  EXPECT_FALSE(fs::exists(second / "up/tree/desktop.ini"));
}

}  // namespace
