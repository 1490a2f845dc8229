/*
 * Checks how path texts become absolute by fixing the two inputs they depend on, HOME and the
 * current directory, and comparing the result as an exact string. Table tests run each row through
 * a subclass that answers with a chosen current directory. The last test uses the real one
 * instead, which belongs to the whole process and is put back at the end. Warnings are read from a
 * log capture.
 */
#include "foundation/fileops/file_path_operations.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedEnv;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;

// Expansion from a fixed current directory.
class PinnedOperations : public FilePathOperations {
 public:
  explicit PinnedOperations(std::string cwd) : cwd_(std::move(cwd)) {}
  // expandPath picks this up through virtual dispatch, so relative rows give the same result
  // wherever the test runs.
  std::string getCurrentDirectory() const override { return cwd_; }

 private:
  std::string cwd_;
};

struct ExpandCase {
  const char* given;
  const char* home;
  const char* cwd;
  const char* expected;
  // How often the message about going above the root must appear. For "../.." from "/w" the first
  // ".." reaches "/" and the second has nothing left to remove, which gives one warning and the
  // result "/".
  std::size_t warnings;
};

TEST(FilePathOperations, ExpansionGivesAnAbsoluteNormalisedPath) {
  const ExpandCase cases[] = {
      {"", "/Users/u", "/w", "/", 0},
      {"/", "/Users/u", "/w", "/", 0},
      {"~", "/Users/u", "/w", "/Users/u", 0},
      {"~", "/Users/u/", "/w", "/Users/u/", 0},  // HOME exactly as set
      {"~/", "/Users/u", "/w", "/Users/u", 0},
      {"~/Documents/", "/Users/u", "/w", "/Users/u/Documents", 0},
      {"~/../x", "/Users/u", "/w", "/Users/x", 0},
      {"~/x", "/", "/w", "/x", 0},  // a home of "/" makes no network name
      {".", "/Users/u", "/w", "/w", 0},
      {"./a/./b", "/Users/u", "/w", "/w/a/b", 0},
      {"a/../b", "/Users/u", "/w", "/w/b", 0},
      {"x/y", "/Users/u", "/", "/x/y", 0},  // nor does a current directory of "/"
      {"../..", "/Users/u", "/w", "/", 1},
      {"/a//b/./c/..", "/Users/u", "/w", "/a/b", 0},
      {"/a/b/", "/Users/u", "/w", "/a/b", 0},
      {"/..", "/Users/u", "/w", "/", 1},
      {"/a/../../b", "/Users/u", "/w", "/b", 1},
      {"~user/x", "/Users/u", "/w", "/~user/x", 0},
      {"//host/share/../x", "/Users/u", "/w", "//host/x", 0},
      {"//host", "/Users/u", "/w", "///host", 0},
  };
  ScopedLoggerLevel level("FilePathOperations", logger::WARN);
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(std::string("given \"") + c.given + "\"");
    ScopedEnv env;
    env.set("HOME", c.home);
    // Created anew for each row, so the count below covers this row alone.
    LogCapture capture;
    EXPECT_EQ(PinnedOperations(c.cwd).expandPath(fileops::FilePath(c.given)), c.expected);
    EXPECT_EQ(capture.count(logger::WARN, "Went above root with relative path: "), c.warnings);
  }
}

TEST(FilePathOperations, RelativePathsAndRelativeItemsAreToldApart) {
  struct Case {
    const char* path;
    bool relative;
    bool relativeItems;
  };
  // No row is true in both columns. A path that starts with a dot or a plain name is relative and
  // reports no relative items, even "../x", while a leading "~" is the reverse.
  const Case cases[] = {
      {"", false, false},        {".", true, false},         {".hidden", true, false},
      {"..", true, false},       {"../x", true, false},      {"rel/b", true, false},
      {"~", false, true},        {"~user", false, true},     {"~/x", false, true},
      {"/x", false, false},      {"/a/./b", false, false},   {"/a/../b", false, true},
      {"/a/..", false, false},
  };
  FilePathOperations operations;
  for (const Case& c : cases) {
    EXPECT_EQ(operations.isRelativePath(c.path), c.relative) << c.path;
    EXPECT_EQ(operations.containsRelativeItems(c.path), c.relativeItems) << c.path;
  }
}

TEST(FilePathOperations, WithoutHomeTheAccountsHomeFolderIsUsed) {
  passwd* entry = getpwuid(getuid());
  // The entry supplies the expected value, so without an absolute folder there is nothing to
  // compare with.
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
    GTEST_SKIP() << "this user has no home folder in the password database";
  }
  ScopedEnv env;
  env.unset("HOME");
  EXPECT_EQ(PinnedOperations("/w").expandPath(fileops::FilePath("~")), entry->pw_dir);
  // A HOME that is not absolute is treated like one that is not set.
  env.set("HOME", "relative/home");
  EXPECT_EQ(PinnedOperations("/w").expandPath(fileops::FilePath("~")), entry->pw_dir);
}

TEST(FilePathOperations, TheCurrentDirectoryIsCanonicalOrTheRootWhenItIsGone) {
  // Saved because the block below moves the whole process into a temporary folder and then deletes
  // that folder. The EXPECT macros continue after a failure, so the restoring line is still
  // reached.
  const fs::path before = fs::current_path();
  {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    fs::current_path(dir / "link");
    // The folder was entered through the link, yet the link's target is expected. The expectation
    // is made canonical too, since the temporary folder may itself lie below a link.
    EXPECT_EQ(FilePathOperations().getCurrentDirectory(), fs::canonical(dir / "real").string());
    EXPECT_EQ(FilePathOperations().expandPath(fileops::FilePath("a/../b")), fs::canonical(dir / "real").string() + "/b");

    fs::current_path(dir / "real");
    fs::remove(dir / "real");
    ScopedLoggerLevel level("FilePathOperations", logger::WARN);
    LogCapture capture;
    EXPECT_EQ(FilePathOperations().getCurrentDirectory(), "/");
    EXPECT_EQ(capture.count(logger::WARN, "Could not resolve current path. Using default \"/\". Error: "), 1u);
  }
  fs::current_path(before);
}

}  // namespace
