/*
 * Checks which paths ExclusionFileStat excludes and when a folder holding nothing but excluded
 * files counts as empty. SetUp registers a configuration through the ioc container and TearDown
 * clears it again, so a registration does not outlive its test. The folder tests lay out real
 * entries in a temporary directory and put the question to the same object after each change, so
 * its answer has to follow the disk.
 */
#include "foundation/config/exclusion_file_stat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "tests/support/log_capture.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::registerJsonConfig;
using brevanto::test::TempDir;

class ExclusionFileStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerJsonConfig(dir_, R"({"automatic-exclusion-list": ["MyClutter.TXT", ""]})"));
  }
  void TearDown() override { ioc::Container::clear(); }

  TempDir dir_;
  // ERROR has to be enabled for this category, because two tests below count the error lines it
  // writes.
  ScopedLoggerLevel log_{"ExclusionFileStat", logger::ERROR};
};

TEST_F(ExclusionFileStatTest, WholeNamesAreMatchedInAnyLetterCase) {
  struct Case {
    const char* path;
    bool excluded;
  };
  // The last path component decides, and it has to match as a whole: "x.ds_store" and
  // ".ds_store.bak" differ at one end, while a trailing slash or a further component leaves
  // another last name. "MyClutter.TXT" from SetUp matches "myclutter.txt".
  const Case cases[] = {
      {"/w/.DS_Store", true},     {"/w/.ds_store", true},       {"/w/Thumbs.db", true},
      {"/w/sub/DESKTOP.INI", true}, {"/w/._.DS_Store", true},   {"/w/myclutter.txt", true},
      {"/w/x.ds_store", false},   {"/w/.ds_store.bak", false},  {"/w/.ds_store/", false},
      {"/w/report.pdf", false},   {"/.ds_store/file", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExclusionFileStat(fileops::FilePath(c.path)).isExcluded(), c.excluded) << c.path;
  }
  // An empty entry in the list names no file.
  for (const std::string& name : ioc::Container::get<IJsonConfig>()->getAutomaticExclusionList()) {
    EXPECT_FALSE(name.empty());
  }
}

TEST_F(ExclusionFileStatTest, AFolderOfExcludedFilesOnlyCountsAsEmpty) {
  dir_.write("watched/.DS_Store", "");
  dir_.write("watched/Thumbs.db", "");
  ExclusionFileStat watched(fileops::FilePath((dir_ / "watched").string()));
  EXPECT_TRUE(watched.emptyExceptForExcludedFiles());

  // A subfolder counts as content even when it is empty. It is removed again so that the next
  // expectation depends on the link alone.
  fs::create_directory(dir_ / "watched/empty-sub");
  EXPECT_FALSE(watched.emptyExceptForExcludedFiles());
  fs::remove(dir_ / "watched/empty-sub");

  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "watched/linked");
  EXPECT_FALSE(watched.emptyExceptForExcludedFiles());
  fs::remove(dir_ / "watched/linked");

  dir_.write("watched/report.pdf", "x");
  EXPECT_FALSE(watched.emptyExceptForExcludedFiles());

  fs::create_directory(dir_ / "nothing");
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath((dir_ / "nothing").string())).emptyExceptForExcludedFiles());
}

TEST_F(ExclusionFileStatTest, AFolderThatCannotBeListedCountsAsEmptyWithAnError) {
  LogCapture capture;
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath((dir_ / "missing").string())).emptyExceptForExcludedFiles());
  EXPECT_EQ(capture.count(logger::ERROR, " exception in emptyExceptForExcludedFiles "), 1u);
}

TEST_F(ExclusionFileStatTest, WithoutAConfigurationTheCheckThrowsAndTheFolderCountsAsEmpty) {
  // Undoes what SetUp registered. isExcluded lets the container's exception out, whereas
  // emptyExceptForExcludedFiles logs it and answers true, even though report.pdf is there.
  ioc::Container::clear();
  dir_.write("watched/report.pdf", "x");
  EXPECT_THROW(ExclusionFileStat(fileops::FilePath("/w/.DS_Store")).isExcluded(), std::out_of_range);
  LogCapture capture;
  EXPECT_TRUE(ExclusionFileStat(fileops::FilePath((dir_ / "watched").string())).emptyExceptForExcludedFiles());
  EXPECT_EQ(capture.count(logger::ERROR, "map::at:  key not found"), 1u);
}

}  // namespace
