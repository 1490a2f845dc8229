/*
 * Looks up a file's status once, when the object is built, and then checks what is answered from
 * it: mode bits, kind, size and copying. The size of a folder is the sum over its tree with links
 * followed, so several tests build loops and shared targets to show that the walk ends and counts
 * each file once. Copying reports failure by returning an empty path, and the log tells the
 * reason. Each test builds its tree in a temporary folder of its own.
 */
#include "foundation/fileops/file_stat_unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedFileSizeLimit;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using fileops::FilePath;
using fileops::FileStatUnix;

class FileStatUnixTest : public ::testing::Test {
 protected:
  FilePath at(const std::string& name) const { return FilePath((dir_ / name).string()); }
  // Builds a new object on each call, so the status is as fresh as the call. Tests about later
  // changes keep the object in a variable instead.
  FileStatUnix stat(const std::string& name) const { return FileStatUnix(at(name)); }

  // A socket file: neither a regular file nor a folder.
  void makeSocket(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir_ / name).string();
    // A socket address has room for only about a hundred characters and strcpy does not check, so
    // a long temporary path must stop here. An ASSERT returns from this helper only, not from the
    // test that called it.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // bind creates the socket file, and closing the descriptor does not delete it, so it stays in
    // the tree for the walk to meet.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  TempDir dir_;
  LogCapture log_;
  ScopedLoggerLevel level_{"FileStat", logger::DEBUG};
};

// --- permissions ---

struct ModeCase {
  fs::perms mode;
  bool readable;
  bool writable;
};

class FileStatModeTest : public FileStatUnixTest, public ::testing::WithParamInterface<ModeCase> {};

// A bit for any of owner, group or others is enough: group_read alone makes isReadable true
// although the owner has no read bit. The answer is therefore about the mode, not about whether
// this process could open the file.
TEST_P(FileStatModeTest, PermissionTestsReadTheModeBits) {
  dir_.write("file", "x");
  fs::permissions(dir_ / "file", GetParam().mode);
  FileStatUnix status = stat("file");
  EXPECT_EQ(status.isReadable(), GetParam().readable);
  EXPECT_EQ(status.isWritable(), GetParam().writable);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FileStatModeTest,
    ::testing::Values(ModeCase{fs::perms::none, false, false},
                      ModeCase{fs::perms::owner_read, true, false},
                      ModeCase{fs::perms::owner_write, false, true},
                      ModeCase{fs::perms::group_read, true, false},
                      ModeCase{fs::perms::others_write, false, true},
                      ModeCase{fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, false, false},
                      ModeCase{fs::perms::owner_read | fs::perms::owner_write, true, true}));

TEST_F(FileStatUnixTest, AMissingPathIsNeitherReadableNorWritable) {
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  for (const char* name : {"missing", "dangling"}) {
    FileStatUnix status = stat(name);
    EXPECT_FALSE(status.isReadable()) << name;
    EXPECT_FALSE(status.isWritable()) << name;
    EXPECT_FALSE(status.isDirectory()) << name;
  }
  // A missing path is an ordinary answer, also at the end of a link, and is not logged.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FileStatUnixTest, AStatusThatCannotBeReadGrantsNothingAndIsLogged) {
  fs::create_symlink(dir_ / "loop-b", dir_ / "loop-a");
  fs::create_symlink(dir_ / "loop-a", dir_ / "loop-b");
  // The links point at each other, so the status call fails with an error other than "not found".
  // Every question then gets the answer that grants least, and the size is 0.
  FileStatUnix status = stat("loop-a");
  EXPECT_FALSE(status.isReadable());
  EXPECT_FALSE(status.isWritable());
  EXPECT_FALSE(status.isDirectory());
  EXPECT_EQ(status.getSize(), 0u);
  // The message names the file, not the whole path.
  EXPECT_EQ(log_.count(logger::DEBUG, "Failed to get stat for file 'loop-a' : "), 1u);
}

TEST_F(FileStatUnixTest, TheStatusIsTheOneReadAtConstruction) {
  dir_.write("file", "x");
  fs::permissions(dir_ / "file", fs::perms::owner_read);
  FileStatUnix status = stat("file");
  // Changed after the object was built. The answers still match the earlier owner_read, so a
  // caller that needs the present mode must build a new object.
  fs::permissions(dir_ / "file", fs::perms::owner_write);
  EXPECT_TRUE(status.isReadable());
  EXPECT_FALSE(status.isWritable());
}

// --- isDirectory ---

TEST_F(FileStatUnixTest, IsDirectoryFollowsLinksAndSeesRemoval) {
  dir_.write("file", "x");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "folder", dir_ / "to-folder");
  EXPECT_TRUE(stat("folder").isDirectory());
  EXPECT_TRUE(stat("to-folder").isDirectory());
  EXPECT_FALSE(stat("file").isDirectory());

  // Built while the folder exists and asked after it is gone. Unlike the mode bits, isDirectory
  // does not answer from the old status alone.
  FileStatUnix removedLater = stat("folder");
  fs::remove(dir_ / "to-folder");
  fs::remove(dir_ / "folder");
  EXPECT_FALSE(removedLater.isDirectory());
}

// --- sizes ---

TEST_F(FileStatUnixTest, SizeOfAFileAndOfAMissingPath) {
  dir_.write("file", std::string(1234, 'x'));
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  EXPECT_EQ(stat("file").getSize(), 1234u);
  EXPECT_EQ(stat("to-file").getSize(), 1234u);
  EXPECT_EQ(stat("missing").getSize(), 0u);
}

TEST_F(FileStatUnixTest, FolderSizeSumsEveryRegularFileOfTheTree) {
  dir_.write("tree/a", std::string(100, 'x'));
  dir_.write("tree/.hidden", std::string(10, 'x'));
  dir_.write("tree/sub/deeper/b", std::string(1000, 'x'));
  dir_.write("tree/sub/empty", "");
  dir_.write("outside/big", std::string(5000, 'x'));
  dir_.write("outside/folder/c", std::string(7, 'x'));
  fs::create_symlink(dir_ / "outside/big", dir_ / "tree/linked-file");    // counted at the target's size
  fs::create_symlink(dir_ / "outside/folder", dir_ / "tree/linked-dir");  // followed
  fs::create_symlink(dir_ / "gone", dir_ / "tree/dangling");              // adds nothing
  // The FIFO and the socket have no size to add. They must be passed over without an error and
  // without being opened, since opening a FIFO can block.
  ASSERT_EQ(::mkfifo((dir_ / "tree/fifo").c_str(), 0600), 0);
  makeSocket("tree/socket");

  // The files in "outside" are reached only through links, which bring in 5000 and 7. With 100, 10
  // and 1000 from the tree itself the sum is 6117.
  EXPECT_EQ(stat("tree").getSize(), 100u + 10 + 1000 + 5000 + 7);
  // The folder comes from the argument and not from the object's own path: below "tree/sub" lie
  // 1000 bytes and an empty file.
  EXPECT_EQ(stat("tree").calculateFolderSize(at("tree/sub")), 1000u);
  EXPECT_EQ(log_.count(logger::ERROR), 0u);
}

TEST_F(FileStatUnixTest, SizeOfAFifoThrows) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Asking for the size of a FIFO directly throws, while the same kind of file inside a tree is
  // skipped. Callers of getSize on a path of unknown kind have to expect this.
  EXPECT_THROW(stat("fifo").getSize(), fs::filesystem_error);
}

TEST_F(FileStatUnixTest, ALinkBackUpTheTreeIsCountedOnce) {
  dir_.write("tree/a", std::string(100, 'x'));
  dir_.write("tree/sub/b", std::string(10, 'x'));
  fs::create_symlink(dir_ / "tree", dir_ / "tree/sub/up");
  fs::create_symlink(dir_ / "tree", dir_ / "tree/sub/up-again");
  fs::create_symlink(dir_ / "tree/sub", dir_ / "tree/sub/self");
  // Only 100 and 10 count. "tree/sub/up" and "tree" are different texts for one folder, so
  // comparing the paths as written would not notice the repeat.
  EXPECT_EQ(stat("tree").getSize(), 110u);
}

TEST_F(FileStatUnixTest, LinkedFoldersThatPointAtEachOtherEndTheDescent) {
  dir_.write("a/file", std::string(3, 'x'));
  dir_.write("b/file", std::string(5, 'x'));
  fs::create_symlink(dir_ / "b", dir_ / "a/to-b");
  fs::create_symlink(dir_ / "a", dir_ / "b/to-a");
  // "a" gives 3, its link to "b" gives 5, and the link back leads to the starting folder, which
  // adds nothing more.
  EXPECT_EQ(stat("a").getSize(), 8u);
}

TEST_F(FileStatUnixTest, FoldersThatShareLinksAreEachCountedOnce) {
  // Every level holds two links to the next one and the last level holds the
  // only file: followed path by path, the walk doubles at every level.
  constexpr int kLevels = 14;
  const auto level = [&](int n) { return dir_ / "levels" / std::to_string(n); };
  dir_.write("levels/" + std::to_string(kLevels) + "/file", std::string(10, 'x'));
  // Levels 0 to 13 get two links each and level 14 holds the file. A link may be made before its
  // target, so building upwards works although the next level is not there yet.
  for (int n = 0; n < kLevels; ++n) {
    fs::create_directories(level(n));
    fs::create_symlink(level(n + 1), level(n) / "a");
    fs::create_symlink(level(n + 1), level(n) / "b");
  }
  // There are 2^14 = 16384 routes to the one file, which would add up to 163840 bytes if each were
  // counted. Fourteen links in a row stay below the limit of 32 or 40 that common systems set for
  // one path, so no lookup fails for that reason.
  EXPECT_EQ(FileStatUnix(FilePath(level(0).string())).getSize(), 10u);
  EXPECT_EQ(log_.count(logger::ERROR), 0u);
}

TEST_F(FileStatUnixTest, AFileUnderSeveralNamesIsCountedOnce) {
  dir_.write("tree/one", std::string(100, 'x'));
  dir_.write("tree/other", std::string(1, 'x'));
  // A hard link is a full name of the same file, with no target to resolve, so comparing resolved
  // paths would count it again. The file's identity has to be compared: 100 for all its names plus
  // 1 for the other file.
  ASSERT_EQ(::link((dir_ / "tree/one").c_str(), (dir_ / "tree/hard-link").c_str()), 0);
  fs::create_symlink(dir_ / "tree/one", dir_ / "tree/a-link");
  fs::create_directory(dir_ / "tree/sub");
  fs::create_symlink(dir_ / "tree/one", dir_ / "tree/sub/z-link");
  EXPECT_EQ(stat("tree").getSize(), 101u);
}

TEST_F(FileStatUnixTest, AnEntryThatCannotBeExaminedDoesNotHideItsSiblings) {
  dir_.write("tree/a", std::string(100, 'x'));
  dir_.write("tree/z", std::string(10, 'x'));
  // The link names itself, so examining it fails. That is logged as an error, while a dangling
  // link is passed over silently, and the walk goes on to reach 100 + 10.
  fs::create_symlink(dir_ / "tree/loop", dir_ / "tree/loop");
  EXPECT_EQ(stat("tree").getSize(), 110u);
  EXPECT_EQ(log_.count(logger::ERROR, " exception in calculateFolderSize "), 1u);
}

TEST_F(FileStatUnixTest, AnUnreadableSubFolderAddsNothingAndTheRestIsSummed) {
  RUN_AS_UNPRIVILEGED_USER();
  dir_.write("tree/a", std::string(100, 'x'));
  dir_.write("tree/locked/b", std::string(10, 'x'));
  dir_.write("tree/open/c", std::string(1, 'x'));
  // Search permission without read permission means the folder cannot be listed. Its 10 bytes are
  // missing from the sum of 100 + 1, so after such a message the size is a lower bound.
  fs::permissions(dir_ / "tree/locked", fs::perms::owner_exec);
  EXPECT_EQ(stat("tree").getSize(), 101u);
  EXPECT_EQ(log_.count(logger::ERROR, " exception in calculateFolderSize "), 1u);
}

// --- copyTo ---

TEST_F(FileStatUnixTest, CopyToCreatesTheFolderAndCopies) {
  dir_.write("source", "content");
  // Neither "new" nor "new/folder" exists yet; the copy makes both and returns the full path of
  // the new file.
  FilePath copied = stat("source").copyTo(FilePath("copy.json"), at("new/folder"));
  EXPECT_EQ(copied.toString(), (dir_ / "new/folder/copy.json").string());
  EXPECT_EQ(TempDir::read(dir_ / "new/folder/copy.json"), "content");
  EXPECT_EQ(TempDir::read(dir_ / "source"), "content");
}

TEST_F(FileStatUnixTest, CopyToNeverReplacesAnExistingFile) {
  dir_.write("source", "new");
  dir_.write("folder/name", "old");
  FilePath copied = stat("source").copyTo(FilePath("name"), at("folder"));
  // The empty path is the only sign of failure in the return value, so callers have to test for it
  // before using the result.
  EXPECT_EQ(copied.toString(), "");
  EXPECT_EQ(TempDir::read(dir_ / "folder/name"), "old");
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot copy file: "), 1u);
}

TEST_F(FileStatUnixTest, CopyToRefusesANameThatLeavesTheFolder) {
  dir_.write("source", "x");
  for (const char* name : {"../escaped", "sub/name", "", ".."}) {
    EXPECT_EQ(stat("source").copyTo(FilePath(name), at("folder")).toString(), "") << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  // Nothing else in this test makes "folder", and is_empty throws for a missing path. So the
  // folder is created even when the name is refused, and it stays empty.
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot copy file: "), 4u);
  EXPECT_EQ(log_.count(logger::ERROR, "not a plain file name"), 4u);  // refused, not failed by chance
}

TEST_F(FileStatUnixTest, CopyOfAMissingFileIsAnEmptyPath) {
  EXPECT_EQ(stat("missing").copyTo(FilePath("name"), at("folder")).toString(), "");
  EXPECT_FALSE(fs::exists(dir_ / "folder/name"));
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot copy file: "), 1u);
}

TEST_F(FileStatUnixTest, ACopyCutShortLeavesNoPartialFile) {
  dir_.write("source", std::string(64 * 1024, 'x'));
  fs::create_directory(dir_ / "folder");
  // The status is read before the limit applies, so only the copying itself runs under it.
  FileStatUnix source = stat("source");
  FilePath copied;
  {
    // The source has 65536 bytes and the limit is 1000, so writing the copy fails part way. The
    // block ends the limit before the checks run.
    ScopedFileSizeLimit diskFull(1000);
    copied = source.copyTo(FilePath("name"), at("folder"));
  }
  EXPECT_EQ(copied.toString(), "");
  // The start of the copy must be removed again. If it stayed, it would look like a finished copy,
  // and a second attempt would be refused because the name is taken.
  EXPECT_FALSE(fs::exists(dir_ / "folder/name"));
  EXPECT_EQ(log_.count(logger::ERROR, "Cannot copy file: "), 1u);
}

}  // namespace
