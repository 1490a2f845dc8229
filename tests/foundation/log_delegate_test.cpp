/*
 * Checks what happens to a program's log folder when LogDelegate starts logging in it. A flag file
 * named after the log asks for old logs to be cleared first; then the log opens and receives a
 * test line, or the error from the clearing. If the log cannot be written, modes in the folder are
 * repaired instead. The tests prepare the folder, call start() and inspect the files left on disk,
 * links included.
 */
#include "foundation/logfiles/log_delegate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <Poco/Logger.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uses lstat, so for a link the mode is that of the link and not of its target. The mask keeps the
// permission bits and drops the file type.
unsigned modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Logging is process-wide: each test starts it and puts it back.
class LogDelegateTest : public ::testing::Test {
 protected:
  // The body runs before home_ is destroyed, so the log channel is let go of before the temporary
  // home goes away.
  ~LogDelegateTest() override {
    logger::setLogDelegate({});
    Poco::Logger::root().setChannel(nullptr);
  }
  fs::path logs() const { return home_.path() / "state/logs"; }
  void start(const std::string& pattern = "") {
    LogDelegate("Proc").startLogging(fileops::FilePath((home_.path() / "state").string()),
                                     fileops::FilePath("logs"), pattern);
  }

  TempHome home_;
};

TEST_F(LogDelegateTest, AFlagFileClearsTheProgramsLogsBeforeItsLogFileOpens) {
  struct Case {
    const char* shows;
    bool flagged;
    std::vector<std::string> removed;
  };
  const std::vector<std::string> entries = {"Proc.log", "Proc.log.0", "Other.log", "notes.txt",
                                            "Transfers/t.log"};
  const Case cases[] = {
      {"flagged: the log file, its archives, the flag, the pattern's folder and a planted link",
       true,
       {"Proc.log.0", ".delete.Proc.log", "Transfers", "Proc.log.1"}},
      {"not flagged: nothing goes, whatever the pattern", false, {}},
  };
  for (const Case& c : cases) {
    TempDir outside;
    const fs::path target = outside.write("kept.txt", "keep me");
    for (const std::string& entry : entries) home_.dir().write("state/logs/" + entry, "old line\n");
    // The link bears an archive's name, so a flagged start must remove it, while the file it
    // points to outside the folder has to stay.
    fs::create_symlink(target, logs() / "Proc.log.1");
    if (c.flagged) home_.dir().write("state/logs/.delete.Proc.log", " ");

    start((logs() / "Transfers").string());

    for (const std::string& entry : c.removed) {
      // symlink_status looks at the entry itself; a plain exists() would follow a link and report
      // a dangling one as gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(logs() / entry))) << c.shows << ": " << entry;
    }
    EXPECT_EQ(TempDir::read(target), "keep me") << c.shows;
    for (const char* entry : {"Other.log", "notes.txt"}) {
      EXPECT_TRUE(fs::exists(logs() / entry)) << c.shows << ": " << entry;
    }
    const std::vector<std::string> lines = readLines(logs() / "Proc.log");
    ASSERT_FALSE(lines.empty()) << c.shows;
    // Without the flag the log is appended to, so the old first line stays; with it the file is
    // new and cannot begin with that line.
    EXPECT_EQ(lines.front() == "old line", !c.flagged) << c.shows;
    EXPECT_TRUE(lines.back().ends_with("[LogDelegate-INFO] testing logger file access"))
        << c.shows << ": " << lines.back();
    // The next case starts a new log under the same name, so this one is dropped before its folder
    // is removed.
    logger::setLogDelegate({});
    Poco::Logger::root().setChannel(nullptr);
    fs::remove_all(logs());
  }
}

TEST_F(LogDelegateTest, AClearingThatFailsIsLoggedOnceTheLogIsOpen) {
  RUN_AS_UNPRIVILEGED_USER();
  home_.dir().write("state/logs/.delete.Proc.log", " ");
  home_.dir().write("state/logs/Proc.log.0/inner", " ");
  // Without write permission on this folder its inner file cannot be unlinked, so the archive name
  // cannot be cleared. This does not hold for root, hence the unprivileged user.
  fs::permissions(logs() / "Proc.log.0", fs::perms(0500));

  start();

  // Given back so that the temporary home can be removed afterwards.
  fs::permissions(logs() / "Proc.log.0", fs::perms(0700));
  EXPECT_FALSE(fs::exists(logs() / ".delete.Proc.log")) << "the request is used up";
  const std::vector<std::string> lines = readLines(logs() / "Proc.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(
      "[LogDelegate-ERROR] error clearing logs :Failed to clear all the log files"))
      << lines.back();
}

TEST_F(LogDelegateTest, ALogFileThatCannotBeWrittenHasTheFolderMadeWritableButNoLinkFollowed) {
  RUN_AS_UNPRIVILEGED_USER();
  const fs::path log = home_.dir().write("state/logs/Proc.log", "an earlier line\n");
  const fs::path readOnly = home_.dir().write("state/logs/old.txt", "old");
  const fs::path writable = home_.dir().write("state/logs/notes.txt", "notes");
  TempDir outside;
  const fs::path target = outside.write("target.txt", "keep me");
  fs::create_symlink(target, logs() / "linked.log");
  fs::permissions(readOnly, fs::perms(0400));
  fs::permissions(writable, fs::perms(0640));
  fs::permissions(target, fs::perms(0400));
  // Locked last, because the entries above could not be created in a folder without write
  // permission.
  fs::permissions(logs(), fs::perms(0500));

  {
    // The log file may not grow: its first line fails.
    ScopedFileSizeLimit full(fs::file_size(log));
    start();
  }

  // The folder goes from 0500 to 0700 and the read-only file from 0400 to 0600: the owner gains
  // write access and others gain nothing.
  EXPECT_EQ(modeOf(logs()), 0700u);
  EXPECT_EQ(modeOf(readOnly), 0600u);
  EXPECT_EQ(modeOf(writable), 0640u) << "already writable: unchanged";
  EXPECT_EQ(modeOf(target), 0400u) << "changed through the link";
  EXPECT_EQ(TempDir::read(log), "an earlier line\n") << "the test line is not tried again";
}

}  // namespace
