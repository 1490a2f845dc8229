/*
 * Exercises a path value in two ways: as pure text, through tables of names, parents and joins,
 * and against a fresh temporary folder, through queries, creation and removal. The disk tests
 * share a fixture that also captures the log at DEBUG level. Many of them check the boolean and
 * the log together, because false alone does not tell an ordinary answer from a failed system
 * call. Tests that depend on permission bits need an ordinary user, as root is not held back by
 * them.
 */
#include "foundation/fileops/file_path.h"

#include <sys/stat.h>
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
using fileops::FilePath;

class FilePathTest : public ::testing::Test {
 protected:
  FilePath at(const std::string& name) const { return FilePath((dir_ / name).string()); }

  TempDir dir_;
  LogCapture log_;
  // The expected messages are logged at DEBUG, so a higher level would drop them and the counts
  // would be 0. Members are destroyed in reverse order, so the level goes first and the folder
  // last.
  ScopedLoggerLevel level_{"FilePath", logger::DEBUG};
};

// --- names and appending: text only, nothing on disk ---

struct NameCase {
  const char* path;
  const char* fileName;
  const char* parent;
};

class FilePathNameTest : public ::testing::TestWithParam<NameCase> {};

// Both parts are computed from the text alone, so none of the paths in the table has to exist.
TEST_P(FilePathNameTest, NameAndParentFollowThePathText) {
  const NameCase& c = GetParam();
  FilePath path(c.path);
  EXPECT_EQ(path.getFileName(), c.fileName);
  EXPECT_EQ(path.getParentPath(), c.parent);
  EXPECT_EQ(path.toString(), c.path);  // nothing normalises the text
}

// The names "." for a trailing separator and "/" for the root are the ones to watch when the path
// library changes: std::filesystem gives an empty file name for both.
INSTANTIATE_TEST_SUITE_P(Paths, FilePathNameTest,
                         ::testing::Values(NameCase{"/a/b", "b", "/a"},
                                           NameCase{"/a", "a", "/"},  // a folder right below the root
                                           NameCase{"a", "a", ""},
                                           NameCase{"/a/b/", ".", "/a/b"},  // trailing separator
                                           NameCase{"/", "/", ""},          // the root alone
                                           NameCase{"", "", ""},
                                           NameCase{"a/./b/..", "..", "a/./b"}));

struct AppendCase {
  const char* path;
  const char* child;
  const char* result;
};

class FilePathAppendTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(FilePathAppendTest, AppendPutsTheChildBelowWithOneSeparator) {
  const AppendCase& c = GetParam();
  FilePath path(c.path);
  path.append(FilePath(c.child));
  EXPECT_EQ(path.toString(), c.result);
}

// A separator at the end of the left side or at the start of the child is merged, so "/a/" with
// "b" and "/a" with "/b" both give "/a/b". The operator/ of std::filesystem would return "/b" for
// the second pair.
INSTANTIATE_TEST_SUITE_P(Paths, FilePathAppendTest,
                         ::testing::Values(AppendCase{"/a", "b", "/a/b"},
                                           AppendCase{"/a/", "b", "/a/b"},
                                           AppendCase{"/a", "/b", "/a/b"},  // below /a, not /b alone
                                           AppendCase{"", "b", "b"},
                                           AppendCase{"/a", "", "/a"},  // an empty child changes nothing
                                           AppendCase{"/", "b", "/b"}));

TEST(FilePathValue, CopiesKeepTheirOwnTextAndComeFromEveryKindOfText) {
  FilePath original(std::string("/x"));
  FilePath copy = original;
  // append changes the object in place, so a copy that shared its text with the original would
  // change "/x" as well.
  copy.append(FilePath("y"));
  EXPECT_EQ(original.toString(), "/x");
  EXPECT_EQ(copy.toString(), "/x/y");
  EXPECT_EQ(FilePath(boost::filesystem::path("/b/c")).toString(), "/b/c");
  EXPECT_EQ(FilePath("/b/c").getBoostPath().filename().string(), "c");
  EXPECT_EQ(FilePath().toString(), "");
}

struct PlainNameCase {
  // A std::string and not a const char*, because one name holds a NUL byte and its length would
  // otherwise end there.
  std::string name;
  bool plain;
};

class PlainFileNameTest : public ::testing::TestWithParam<PlainNameCase> {};

TEST_P(PlainFileNameTest, OnlySingleHarmlessNamesArePlain) {
  EXPECT_EQ(FilePath(GetParam().name).isPlainFileName(), GetParam().plain) << GetParam().name;
}

// The accepted "naïve.json" guards the test for control characters: in UTF-8 the "ï" is two bytes
// above 0x7F, which are negative where char is signed, so a bare comparison with 0x20 would refuse
// them. "..json" shows that only the exact names "." and ".." are special, not every name that
// begins with dots.
INSTANTIATE_TEST_SUITE_P(Names, PlainFileNameTest,
                         ::testing::Values(PlainNameCase{"sub-1234.json", true},
                                           PlainNameCase{".hidden", true},
                                           PlainNameCase{"..json", true},
                                           PlainNameCase{"naïve.json", true},
                                           PlainNameCase{"", false},
                                           PlainNameCase{".", false},
                                           PlainNameCase{"..", false},
                                           PlainNameCase{"../x.json", false},
                                           PlainNameCase{"/etc/passwd", false},
                                           PlainNameCase{"a/b", false},
                                           PlainNameCase{std::string("a\0b", 3), false},
                                           PlainNameCase{"a\nb", false},
                                           PlainNameCase{"a\x7f", false}));

// --- exists ---

TEST_F(FilePathTest, ExistsFollowsLinks) {
  dir_.write("file", "x");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  fs::create_symlink(dir_ / "folder", dir_ / "to-folder");
  // Nothing named "gone" is ever made, so following this link ends at a missing path.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  EXPECT_TRUE(at("file").exists());
  EXPECT_TRUE(at("folder").exists());
  EXPECT_TRUE(at("to-file").exists());
  EXPECT_TRUE(at("to-folder").exists());
  EXPECT_FALSE(at("dangling").exists());
  EXPECT_FALSE(at("missing").exists());
  EXPECT_FALSE(FilePath("").exists());
  // Plainly missing paths, a file where a folder is expected included, are no error.
  EXPECT_FALSE(at("file/child").exists());
  // Covers all the calls above: a plain "no" must leave no trace in the log.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FilePathTest, ExistsOfALinkLoopIsFalseAndLogged) {
  // Each link names the other, so the lookup ends with an error about too many links and not with
  // "not found". That is why this false is logged while the one for a dangling link is not.
  fs::create_symlink(dir_ / "b", dir_ / "a");
  fs::create_symlink(dir_ / "a", dir_ / "b");
  EXPECT_FALSE(at("a").exists());
  EXPECT_EQ(log_.count(logger::DEBUG, "exists function throws an exception : "), 1u);
}

TEST_F(FilePathTest, ExistsBelowAnUnsearchableFolderIsFalseAndLogged) {
  RUN_AS_UNPRIVILEGED_USER();
  dir_.write("locked/file", "x");
  // Read permission without search permission lets the folder be listed but blocks looking up a
  // name in it, so whether the file exists cannot be determined.
  fs::permissions(dir_ / "locked", fs::perms::owner_read);
  EXPECT_FALSE(at("locked/file").exists());
  EXPECT_EQ(log_.count(logger::DEBUG, "exists function throws an exception : "), 1u);
}

TEST_F(FilePathTest, ATextWithANulByteIsNeverCutShort) {
  dir_.write("real", "x");
  // The explicit length of 17 counts the NUL and the 16 characters after it; without it the added
  // string would be empty. A system call given this text as a C string would see only the path of
  // "real", and remove would then delete that file.
  FilePath cut((dir_ / "real").string() + std::string("\0/../../elsewhere", 17));
  EXPECT_FALSE(cut.exists());
  EXPECT_FALSE(cut.remove());
  EXPECT_TRUE(fs::exists(dir_ / "real"));
  EXPECT_EQ(log_.count(logger::DEBUG, "remove function throws an exception : "), 1u);
}

// --- createFolder ---

TEST_F(FilePathTest, CreateFolderMakesMissingParents) {
  EXPECT_TRUE(at("a/b/c").createFolder());
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  // The last element of "x/y/" is ".", which names a folder that exists once "x/y" is made. The
  // result must still be true, so it cannot depend on that last element alone.
  EXPECT_TRUE(at("x/y/").createFolder());
  EXPECT_TRUE(fs::is_directory(dir_ / "x/y"));
}

TEST_F(FilePathTest, CreateFolderOnAnExistingFolderIsFalseWithoutAMessage) {
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "folder", dir_ / "link");
  // False here means that nothing was created, not that the folder is unusable. A caller that
  // needs the folder to be there has to check for it separately.
  EXPECT_FALSE(at("folder").createFolder());
  EXPECT_FALSE(at("link").createFolder());
  EXPECT_TRUE(log_.lines().empty());
}

struct CreateFailureCase {
  const char* name;
  const char* path;  // below the test folder; "" for the empty path
};

// Without this, GoogleTest prints a parameter as raw bytes, which here are pointers that can
// differ from run to run.
void PrintTo(const CreateFailureCase& c, std::ostream* out) { *out << c.name; }

class CreateFolderFailureTest : public FilePathTest, public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateFolderFailureTest, FailureIsFalseAndLogged) {
  dir_.write("file", "keep");
  // Passing "" to at() would give the test folder itself, which exists, and createFolder would
  // return false without a message. The empty path therefore has to be built directly.
  FilePath path = *GetParam().path ? at(GetParam().path) : FilePath("");
  EXPECT_FALSE(path.createFolder());
  EXPECT_EQ(log_.count(logger::DEBUG, "createfolder function throws an exception : "), 1u);
  EXPECT_EQ(TempDir::read(dir_ / "file"), "keep");
}

// The generator turns the row names into test names, so they must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Folders, CreateFolderFailureTest,
                         ::testing::Values(CreateFailureCase{"ExistingFile", "file"},
                                           CreateFailureCase{"BelowAFile", "file/sub"},
                                           CreateFailureCase{"EmptyPath", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilePathTest, CreateFolderInAReadOnlyFolderIsFalseAndLogged) {
  RUN_AS_UNPRIVILEGED_USER();
  fs::create_directory(dir_ / "ro");
  // Search permission stays, so looking up "sub" works and only the creation is denied.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(at("ro/sub").createFolder());
  EXPECT_EQ(log_.count(logger::DEBUG, "createfolder function throws an exception : "), 1u);
}

TEST_F(FilePathTest, CreatePrivateFolderMakesOnlyTheNewFoldersPrivate) {
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  fs::create_directory(dir_ / "open");
  // Set explicitly because the mode given by create_directory depends on the process's umask.
  fs::permissions(dir_ / "open", open);
  EXPECT_TRUE(at("open/a/b/").createPrivateFolder());
  for (const char* made : {"open/a", "open/a/b"}) {
    // The mask keeps the nine permission bits and ignores others, such as a set-group-ID bit that
    // a new folder can take over from its parent.
    EXPECT_EQ(fs::status(dir_ / made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  // Unlike createFolder, this returns true for a folder that already exists, and it leaves that
  // folder's mode alone.
  EXPECT_TRUE(at("open").createPrivateFolder());
  EXPECT_EQ(fs::status(dir_ / "open").permissions() & fs::perms::all, open);

  dir_.write("file", "keep");
  EXPECT_FALSE(at("file").createPrivateFolder());
  EXPECT_FALSE(at("file/sub").createPrivateFolder());
  // Both calls above are refused but only one message with this text is expected, so the false
  // result is the signal to rely on.
  EXPECT_EQ(log_.count(logger::DEBUG, "createPrivateFolder function throws an exception : "), 1u);
}

// --- remove ---

TEST_F(FilePathTest, RemoveTakesAWholeTree) {
  dir_.write("tree/a/b/file", "x");
  dir_.write("tree/.hidden", "x");
  EXPECT_TRUE(at("tree").remove());
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
}

TEST_F(FilePathTest, RemoveOfAMissingPathIsTrue) {
  // True means that nothing is left at the path, not that something was deleted, so removing twice
  // succeeds twice.
  EXPECT_TRUE(at("missing").remove());
  EXPECT_TRUE(at("missing/deeper").remove());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(FilePathTest, RemoveOfALinkNeverTouchesItsTarget) {
  dir_.write("folder/keep", "x");
  dir_.write("file", "x");
  fs::create_symlink(dir_ / "folder", dir_ / "to-folder");
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  EXPECT_TRUE(at("to-folder").remove());
  EXPECT_TRUE(at("to-file").remove());
  EXPECT_TRUE(at("dangling").remove());

  // symlink_status looks at the link itself. A plain exists follows it and would report the
  // dangling link as gone even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "to-folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "to-file")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "dangling")));
  EXPECT_TRUE(fs::exists(dir_ / "folder/keep"));
  EXPECT_TRUE(fs::exists(dir_ / "file"));
}

TEST_F(FilePathTest, RemoveThatFailsPartWayIsFalseAndLogged) {
  RUN_AS_UNPRIVILEGED_USER();
  dir_.write("tree/locked/file", "x");
  // Deleting an entry needs write permission on the folder that holds it. With read and search
  // permission the walk can still find the file, so the failure comes at the deletion.
  fs::permissions(dir_ / "tree/locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(at("tree").remove());
  EXPECT_EQ(log_.count(logger::DEBUG, "remove function throws an exception : "), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "tree/locked/file"));
}

// --- isEmpty ---

TEST_F(FilePathTest, EmptyMeansMissingOrWithoutContent) {
  dir_.write("empty-file", "");
  dir_.write("file", "x");
  // The hidden file has no bytes, so a folder counts as filled by its entries and not by their
  // size.
  dir_.write("full/.hidden", "");
  fs::create_directory(dir_ / "empty-folder");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  EXPECT_TRUE(at("missing").isEmpty());
  EXPECT_TRUE(at("dangling").isEmpty());
  EXPECT_TRUE(at("empty-file").isEmpty());
  EXPECT_TRUE(at("empty-folder").isEmpty());
  EXPECT_FALSE(at("file").isEmpty());
  EXPECT_FALSE(at("full").isEmpty());  // a hidden entry counts
}

TEST_F(FilePathTest, IsEmptyOfAnUnreadableFolderThrows) {
  RUN_AS_UNPRIVILEGED_USER();
  dir_.write("locked/file", "x");
  fs::permissions(dir_ / "locked", fs::perms::owner_exec);
  // With only search permission the folder can be examined but not listed. Neither answer would be
  // true, so the error reaches the caller, unlike in exists, createFolder and remove, which turn
  // errors into false.
  EXPECT_THROW(at("locked").isEmpty(), fs::filesystem_error);
}

}  // namespace
