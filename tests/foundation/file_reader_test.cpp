#include "foundation/file_reader.h"

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;

class FileReaderTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_;
  ScopedLoggerLevel level_{"FileReader", logger::DEBUG};
};

struct ContentCase {
  const char* name;
  std::string content;
};

void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.name; }

class FileReaderContentTest : public FileReaderTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(FileReaderContentTest, ReadsEveryByteOfTheFile) {
  fs::path file = dir_.write("file", GetParam().content);
  std::string out = "left over";
  EXPECT_TRUE(FileReader(fileops::FilePath(file.string())).readAll(out, true));
  EXPECT_EQ(out, GetParam().content);
  EXPECT_TRUE(log_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Contents, FileReaderContentTest,
    ::testing::Values(ContentCase{"Empty", ""},
                      ContentCase{"Json", "{\n  \"key\" : \"value\"\n}\n"},
                      // Bytes 0xFF and NUL are content like any other, not an end.
                      ContentCase{"BinaryBytes", std::string("ab\xff" "cd\0ef\xff", 8)},
                      ContentCase{"LargerThanOneRead", std::string(300 * 1024 + 7, 'z')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileReaderTest, TakesAPathText) {
  fs::path file = dir_.write("file", "text");
  std::string out;
  EXPECT_TRUE(FileReader(file.string()).readAll(out, false));
  EXPECT_EQ(out, "text");
}

TEST_F(FileReaderTest, AMissingFileIsFalseAndLoggedOnlyWhenAsked) {
  std::string path = (dir_ / "missing").string();
  std::string out = "left over";
  EXPECT_FALSE(FileReader(path).readAll(out, false));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log_.lines().empty());

  out = "left over";
  EXPECT_FALSE(FileReader(path).readAll(out, true));
  EXPECT_EQ(out, "");
  EXPECT_EQ(log_.count(logger::DEBUG, "File does not exist: " + path), 1u);
}

TEST_F(FileReaderTest, ADanglingLinkIsAMissingFile) {
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  std::string out;
  EXPECT_FALSE(FileReader((dir_ / "dangling").string()).readAll(out, true));
  EXPECT_EQ(log_.count(logger::DEBUG, "File does not exist: "), 1u);
}

TEST_F(FileReaderTest, AFolderIsAFailedReadNotAnEmptyFile) {
  fs::create_directory(dir_ / "folder");
  std::string path = (dir_ / "folder").string();
  std::string out = "left over";
  EXPECT_FALSE(FileReader(path).readAll(out, true));
  EXPECT_EQ(out, "");
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot read file: " + path + ", "), 1u);

  log_.clear();
  EXPECT_FALSE(FileReader(path).readAll(out, false));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FileReaderTest, AFileWithoutReadPermissionIsFalseWithoutAMessage) {
  RUN_AS_UNPRIVILEGED_USER();
  fs::path file = dir_.write("secret", "x");
  fs::permissions(file, fs::perms::owner_write);
  std::string out = "left over";
  EXPECT_FALSE(FileReader(file.string()).readAll(out, true));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
