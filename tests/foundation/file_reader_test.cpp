/*
 * Reads whole files into a string and compares every byte, then checks what happens when there is
 * no regular file to read. Each failure must return false and leave the output empty, so old
 * content in the caller's string cannot pass for the file's. The second argument of readAll
 * decides only whether a message may be logged, never the result. The fixture gives each test its
 * own folder and log capture.
 */
#include "foundation/fileops/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::Latch;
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
  // Filled beforehand so that appending to the output, or leaving it alone for an empty file,
  // would show.
  std::string out = "left over";
  EXPECT_TRUE(FileReader(fileops::FilePath(file.string())).readAll(out, true));
  EXPECT_EQ(out, GetParam().content);
  EXPECT_TRUE(log_.lines().empty());
}

// The binary literal is split after \xff because a hex escape takes in every hex digit that
// follows, and "c" and "d" are hex digits. The large file has 300 * 1024 + 7 = 307207 bytes, an
// odd number, so reads in blocks of a power of two end with a partial one.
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
  // The link itself exists, but existence is judged by its target, so the message is the one for a
  // missing file.
  EXPECT_FALSE(FileReader((dir_ / "dangling").string()).readAll(out, true));
  EXPECT_EQ(log_.count(logger::DEBUG, "File does not exist: "), 1u);
}

TEST_F(FileReaderTest, AnythingButARegularFileIsAFailedReadNotAnEmptyFile) {
  fs::create_directory(dir_ / "folder");
  // Opening and reading /dev/null succeeds and yields no bytes, so success of the calls is not
  // enough: the kind of file has to be checked, and after following links.
  fs::create_symlink("/dev/null", dir_ / "to-device");
  struct Case {
    std::string path;
    const char* shows;
  };
  const Case cases[] = {
      {(dir_ / "folder").string(), "a folder"},
      {"/dev/null", "a device, which reads as empty"},
      {(dir_ / "to-device").string(), "a link to a device"},
  };
  for (const Case& c : cases) {
    // The capture is shared by all rows, so it is emptied before each count.
    log_.clear();
    std::string out = "left over";
    EXPECT_FALSE(FileReader(c.path).readAll(out, true)) << c.shows;
    EXPECT_EQ(out, "") << c.shows;
    EXPECT_EQ(log_.count(logger::ERROR, "Cannot read file: " + c.path + ", "), 1u) << c.shows;

    log_.clear();
    EXPECT_FALSE(FileReader(c.path).readAll(out, false)) << c.shows;
    EXPECT_TRUE(log_.lines().empty()) << c.shows;
  }
}

TEST_F(FileReaderTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string path = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Latch done;
  // Starts as true so that the later check for false proves that readAll returned and set it.
  bool result = true;
  std::string out = "left over";
  // On a thread of its own, so that a read that waits fails the test instead
  // of hanging it.
  std::thread reader([&] {
    result = FileReader(path).readAll(out, true);
    done.open();
  });
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and no one
  // does so here.
  const bool finished = done.wait();
  if (!finished) {
    // A writer that comes and goes ends the reader's wait with an empty read.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // The thread writes to result and out through references to this function's variables, so they
  // may be read only after the join.
  reader.join();
  EXPECT_TRUE(finished) << "readAll waited for a writer";
  EXPECT_FALSE(result);
  EXPECT_EQ(out, "");
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot read file: " + path + ", "), 1u);
}

TEST_F(FileReaderTest, AFileWithoutReadPermissionIsFalseWithoutAMessage) {
  RUN_AS_UNPRIVILEGED_USER();
  fs::path file = dir_.write("secret", "x");
  // The file exists and is a regular one, but opening it for reading is denied. This false comes
  // without a message even though one was asked for, so an empty log does not mean success.
  fs::permissions(file, fs::perms::owner_write);
  std::string out = "left over";
  EXPECT_FALSE(FileReader(file.string()).readAll(out, true));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
