// The record of what an upload subscription sent: which changes of a file
// make it new again, what a transfer's end does to its files, what a
// restart of the program finds, and a stored list that cannot be read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "tests/support/log_capture.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "user/autodelivery/delivered_files.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

class DeliveredFilesTest : public ::testing::Test {
 protected:
  DeliveredFilesTest() { EXPECT_TRUE(registerJsonConfig(config_, "{}")); }
  ~DeliveredFilesTest() override { ioc::Container::clear(); }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  std::vector<std::string> taken(DeliveredFiles& record, const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& entry : record.take(paths))
      names.push_back(fs::relative(entry.path, folder_.path()).string());
    return names;
  }

  TempDir config_;
  TempDir folder_;
  TempDir data_;
  fileops::FilePath file_{(data_ / "Delivered" / "ad-upload.json").string()};
};

TEST_F(DeliveredFilesTest, AFileIsNewAgainOnlyAsAnotherVersion) {
  struct Case {
    const char* shows;
    std::function<void(const std::string&)> change;
    bool newAgain;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"read", [](const std::string& p) { std::ifstream(p).get(); }, false},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, true},
      {"rewritten with the same size, later",
       [](const std::string& p) {
         struct stat before {};
         ::stat(p.c_str(), &before);
         std::ofstream(p) << "SAME";
         const timespec times[2] = {before.st_atim,
                                    {before.st_mtim.tv_sec + 5, before.st_mtim.tv_nsec}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       true},
      {"replaced by another file of the same size and time",
       [](const std::string& p) {
         struct stat before {};
         ::stat(p.c_str(), &before);
         std::ofstream(p + ".new") << "same";
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0);
         fs::rename(p + ".new", p);
       },
       true},
      {"gone", [](const std::string& p) { fs::remove(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    DeliveredFiles record(file_);
    record.load();
    const std::string file = path(std::string(c.shows) + ".txt");
    std::ofstream(file) << "same";
    ASSERT_EQ(taken(record, {file}).size(), 1u);
    EXPECT_TRUE(record.isKnown(file)) << "sending";
    EXPECT_TRUE(taken(record, {file}).empty()) << "not taken twice";
    c.change(file);
    EXPECT_EQ(record.isKnown(file), !c.newAgain && fs::exists(file));
    EXPECT_EQ(taken(record, {file}).size(), c.newAgain ? 1u : 0u);
  }
}

TEST_F(DeliveredFilesTest, OnlyACompletedTransferIsRememberedAcrossARestart) {
  folder_.write("a.txt", "a");
  folder_.write("nested/b.txt", "b");
  folder_.write("nested/empty/.keep", "");
  fs::create_directories(folder_ / "void");
  {
    DeliveredFiles record(file_);
    record.load();
    EXPECT_FALSE(record.hasHistory());
    // A folder stands for its files; an empty one for itself.
    const auto sync = record.take({folder_.str()});
    std::vector<std::string> names;
    for (const auto& entry : sync) names.push_back(fs::relative(entry.path, folder_.path()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"a.txt", "nested/b.txt", "nested/empty/.keep", "void"}));
    record.delivered(sync);
    folder_.write("c.txt", "c");
    folder_.write("d.txt", "d");
    record.failed(record.take({path("c.txt")}));
    record.take({path("d.txt")});  // still sending when the program ends
    EXPECT_TRUE(record.hasHistory());
  }
  struct stat status {};
  ASSERT_EQ(::stat(file_.toString().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "private";

  DeliveredFiles restarted(file_);
  restarted.load();
  EXPECT_TRUE(restarted.hasHistory());
  for (const char* known : {"a.txt", "nested/b.txt", "void"})
    EXPECT_TRUE(restarted.isKnown(path(known))) << known;
  for (const char* fresh : {"c.txt", "d.txt"})
    EXPECT_FALSE(restarted.isKnown(path(fresh))) << fresh;

  // What went since is forgotten with the file, never with the folder away.
  fs::remove(path("a.txt"));
  restarted.prune(path("elsewhere"));
  restarted.prune(folder_.str());
  const std::string stored = TempDir::read(file_.toString());
  EXPECT_EQ(stored.find(path("a.txt")), std::string::npos) << stored;
  EXPECT_NE(stored.find(path("nested/b.txt")), std::string::npos) << stored;
}

TEST_F(DeliveredFilesTest, AListThatCannotBeReadSendsTheFolderAgain) {
  folder_.write("a.txt", "a");
  fs::create_directories(fs::path(file_.toString()).parent_path());
  std::ofstream(file_.toString()) << "{\"files\": [ not json";
  LogCapture capture;
  DeliveredFiles record(file_);
  record.load();
  EXPECT_TRUE(capture.contains("Cannot read the list of delivered files"));
  EXPECT_FALSE(record.isKnown(path("a.txt")));
  EXPECT_EQ(record.take({folder_.str()}).size(), 1u);
}

}  // namespace
}  // namespace brevanto::test
