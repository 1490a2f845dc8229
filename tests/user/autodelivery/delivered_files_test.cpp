// The record of what an upload subscription sent: which changes of a file
// make it new again, what a transfer's end does to its files, what a
// restart of the program finds, and a stored list that cannot be read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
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

#include "foundation/format/json_forms.h"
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

// A name is bytes: each a file system takes is remembered byte for byte
// across a restart, so no file is sent again for its name, and none stands
// for another. Names that are UTF-8 are stored as they were before.
TEST_F(DeliveredFilesTest, EveryNameAFileSystemTakesIsRememberedExactlyAcrossARestart) {
  struct Case {
    const char* shows;
    std::string name;
    bool plain;  // stored as "path", readable by earlier builds
  };
  const Case cases[] = {
      {"Latin-1", "caf\xe9.txt", false},
      {"the same in UTF-8", "caf\xc3\xa9.txt", true},
      {"Latin-1 cut where UTF-8 would go on", "caf\xe9", false},
      {"a stray continuation byte", "a\x80z", false},
      {"an overlong slash", "x\xc0\xafy", false},
      {"a surrogate", "s\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"bytes UTF-8 never uses", "\xfe\xff", false},
      {"four-byte UTF-8", "\xf0\x9f\x93\x84 report", true},
      {"a percent sign, as escapes look", "100%E9.txt", true},
      {"a percent sign and Latin-1", "100%\xe9.txt", false},
      {"control characters", "tab\tline\nend\x01", true},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    paths.push_back(path(c.name));
    std::ofstream(paths.back(), std::ios::binary) << c.shows;
  }
  {
    DeliveredFiles record(file_);
    record.delivered(record.take(paths));
  }
  const std::string stored = TempDir::read(file_.toString());
  DeliveredFiles restarted(file_);
  EXPECT_TRUE(restarted.take({folder_.str()}).empty()) << "the folder again: nothing new";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.shows);
    EXPECT_TRUE(restarted.isKnown(paths[i]));
    EXPECT_TRUE(restarted.take({paths[i]}).empty());
    // A neighbour that differs in its last byte is no known file.
    std::string neighbour = paths[i];
    neighbour.back() = static_cast<char>(neighbour.back() ^ 0x02);
    std::ofstream(neighbour, std::ios::binary) << "other";
    EXPECT_EQ(restarted.take({neighbour}).size(), 1u);
    fs::remove(neighbour);
    // An earlier build finds a plain name where it always did.
    Json::Value list;
    ASSERT_TRUE(json_forms::read(stored, list));
    bool plain = false;
    for (const Json::Value& entry : list["files"]) plain = plain || entry["path"] == paths[i];
    EXPECT_EQ(plain, c.plain) << stored;
  }
  for (const unsigned char byte : stored) EXPECT_LT(byte, 0x80) << "stored as ASCII JSON";
}

// Lists written by earlier builds read as they did; an escaped name that
// does not decode names no file.
TEST_F(DeliveredFilesTest, StoredNamesAreReadInEachForm) {
  folder_.write("caf\xc3\xa9.txt", "a");
  folder_.write("caf\xe9.txt", "b");
  folder_.write("100%.txt", "c");
  const auto entry = [&](const char* member, const std::string& value, const std::string& file) {
    const auto version = DeliveredFiles::versionOf(path(file));
    Json::Value json(Json::objectValue);
    json[member] = value;
    json["inode"] = Json::UInt64(version->inode);
    json["size"] = Json::UInt64(version->size);
    json["modified"] = Json::Int64(version->modified);
    return json;
  };
  Json::Value list(Json::objectValue);
  // As earlier builds wrote a UTF-8 name: escaped by the JSON writer.
  list["files"].append(entry("path", path("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt"));
  list["files"].append(entry("pathEscaped", folder_.str() + "/caf%E9.txt", "caf\xe9.txt"));
  list["files"].append(entry("pathEscaped", folder_.str() + "/100%.txt", "100%.txt"));
  fs::create_directories(fs::path(file_.toString()).parent_path());
  std::ofstream(file_.toString()) << json_forms::compact(list);
  DeliveredFiles record(file_);
  EXPECT_TRUE(record.isKnown(path("caf\xc3\xa9.txt")));
  EXPECT_TRUE(record.isKnown(path("caf\xe9.txt")));
  EXPECT_FALSE(record.isKnown(path("100%.txt"))) << "a broken escape names no file";
}

}  // namespace
}  // namespace brevanto::test
