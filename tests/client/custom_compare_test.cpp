// Which files a download leaves out (system files, files auto-delivery already
// delivered or deleted) and which files an upload leaves out of its manifest,
// with exclusion lists and files on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/custom_compare_download.h"
#include "client/custom_compare_upload.h"
#include "client/transfer_controls.h"
#include "foundation/module/ioc_container.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Brevanto::Dvt::FileManifestEntry;
using brevanto::test::registerJsonConfig;
using brevanto::test::TempDir;

constexpr unsigned kSkip = CustomCompareDownload::kSkip;
constexpr unsigned kTransfer = CustomCompareDownload::kTransfer;

class CustomCompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerJsonConfig(dir_, R"({"automatic-exclusion-list": ["Local.Cache"]})"));
  }
  void TearDown() override { ioc::Container::clear(); }

  TempDir dir_;
};

// What the subscription delivered before, as auto-delivery keeps it.
constexpr char kExclusionList[] = R"([
  {"name": "docs/report.pdf", "type": "F", "size": "1000", "status": "SUCCESS", "modifyTime": "1700000000"},
  {"name": "docs/skipped.pdf", "type": "F", "size": "5", "status": "SKIPPED", "modifyTime": "1700000000"},
  {"name": "docs/gone.pdf", "type": "F", "size": "7", "status": "DELETED", "modifyTime": "1700000000"},
  {"name": "docs/going.pdf", "type": "F", "size": "7", "status": "WAITING_TO_DELETE", "modifyTime": "1"},
  {"name": "docs/failed.pdf", "type": "F", "size": "9", "status": "FAILED", "modifyTime": "1700000000"},
  {"name": "docs/Thumbs.db", "type": "F", "size": "3", "status": "FAILED", "modifyTime": "1"}
])";

TEST_F(CustomCompareTest, DownloadSkipsSystemFilesAndWhatWasAlreadyDelivered) {
  const fs::path list = dir_.write("Exclusion/sub-1.json", kExclusionList);
  const TransferControls controls(
      TransferConfigProperties(R"({"controls": "compare", "manifest": ")" + list.string() +
                               R"("})"),
      (dir_ / "Exclusion").string());
  ASSERT_EQ(controls.getExclusions().size(), 6u);
  CustomCompareDownload download(controls.getExclusions());

  struct Case {
    FileManifestEntry engine;
    unsigned verdict;
    unsigned expected;
    const char* why;
  };
  const Case cases[] = {
      {{"docs/report.pdf", "F", 1000, 1700000000}, kTransfer, kSkip, "delivered, unchanged"},
      {{"docs/report.pdf", "F", 1001, 1700000000}, kTransfer, kTransfer, "delivered, size changed"},
      {{"docs/report.pdf", "F", 1000, 1700000001}, kTransfer, kTransfer, "delivered, time changed"},
      {{"docs/report.pdf", "D", 1000, 1700000000}, kTransfer, kTransfer, "delivered, now a folder"},
      {{"docs/skipped.pdf", "F", 5, 1700000000}, kTransfer, kSkip, "skipped before, unchanged"},
      {{"docs/gone.pdf", "F", 8, 1800000000}, kTransfer, kSkip, "deleted, even when changed"},
      {{"docs/going.pdf", "F", 7, 1}, kTransfer, kSkip, "waiting to be deleted"},
      {{"docs/failed.pdf", "F", 9, 1700000000}, kTransfer, kTransfer, "failed before: engine decides"},
      {{"docs/failed.pdf", "F", 9, 1700000000}, kSkip, kSkip, "never turned into a transfer"},
      {{"docs/new.pdf", "F", 1, 1}, kTransfer, kTransfer, "not on the list"},
      {{"docs/Thumbs.db", "F", 3, 1}, kTransfer, kSkip, "system file, whatever the list says"},
      {{"a/b/.DS_STORE", "F", 3, 1}, kTransfer, kSkip, "system file in any letter case"},
      {{"LOCAL.CACHE", "F", 3, 1}, kTransfer, kSkip, "a name the configuration adds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download.compareFile(c.engine, c.verdict), c.expected) << c.why;
  }
}

TEST_F(CustomCompareTest, DownloadWithoutAListLeavesOutOnlySystemFiles) {
  CustomCompareDownload download({});
  EXPECT_EQ(download.compareFile({"x/report.pdf", "F", 1, 1}, kTransfer), kTransfer);
  EXPECT_EQ(download.compareFile({"x/report.pdf", "F", 1, 1}, kSkip), kSkip);
  EXPECT_EQ(download.compareFile({"x/desktop.ini", "F", 1, 1}, kTransfer), kSkip);
}

TEST_F(CustomCompareTest, DownloadKeepsTheEnginesVerdictWhenNoConfigurationIsRegistered) {
  ioc::Container::clear();
  CustomCompareDownload download({});
  EXPECT_EQ(download.compareFile({"thumbs.db", "F", 1, 1}, kTransfer), kTransfer);
}

TEST_F(CustomCompareTest, UploadLeavesSystemFilesOutOfItsManifest) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"upload/report.pdf", true},         {"upload/.DS_Store", false},
      {"upload/sub/Thumbs.db", false},     {"upload/sub/DESKTOP.INI", false},
      {"upload/._.DS_Store", false},       {"upload/.brevanto_do_not_delete", false},
      {"upload/thumbs.db.txt", true},      {"upload/Local.Cache", false},
  };
  CustomCompareUpload upload;
  for (const Case& c : cases) {
    const fs::path file = dir_.write(c.name, "x");
    EXPECT_EQ(upload.filterFile(file.string()), c.kept) << c.name;
  }
}

}  // namespace
