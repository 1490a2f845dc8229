/*
 * Checks how the log folder is chosen, created and cleared, and how log files are opened, rotated
 * and kept private to the user. Many tests build a LogInit inside a temporary home, start it or
 * clear through it, and then read files and modes back from disk. Others skip the folder set-up:
 * they call configureSinks with a file path and a rotation size and write through a logger of
 * their own. The delegate and the Poco root channel belong to the whole process, so the fixture
 * drops them after each test, and loops that set up a log per case also drop them in between.
 */
#include "foundation/logfiles/log_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/scoped_umask.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::ScopedFileSizeLimit;
using brevanto::test::ScopedUmask;
using brevanto::test::TempDir;
using brevanto::test::TempHome;

std::vector<std::string> readLogLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "YYYY-MM-DD hh:mm:ss.mmm 0x<hex>" followed by exactly `rest`.
bool isStamped(const std::string& line, const std::string& rest) {
  // In this pattern 'd' matches one digit and any other character matches itself, so the fixed
  // part is 26 characters long.
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd 0x";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  }
  std::size_t end = line.find(' ', shape.size());
  // Rejects a line with no blank after the number, and one where the blank follows "0x" directly,
  // leaving no hex digits.
  if (end == std::string::npos || end == shape.size()) return false;
  for (std::size_t i = shape.size(); i < end; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) || std::isupper(line[i])) return false;
  }
  // The blank at `end` is part of the comparison, so `rest` has to bring its own leading blanks.
  return line.substr(end) == rest;
}

// lstat reports on the entry itself, so a link at the log's name cannot pass for a private file
// behind it.
unsigned logModeOf(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Log set-up changes process-wide state: the log delegate and the Poco root
// logger. Each test starts from none and leaves none behind.
class LogInitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    logger::setLogDelegate({});
    Poco::Logger::root().setChannel(nullptr);
    // The level is process-wide too, and set-up moves it to INFO; ERROR is put back for the next
    // test.
    logger::setLogLevel(logger::ERROR);
  }

  // Adds the running test's name, so loggers and log files of different tests do not share a name
  // within the process.
  static std::string uniqueName(const std::string& base) {
    return base + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  TempHome home_;
};

struct FolderCase {
  const char* shows;
  const char* folder;     // nullptr: not set; "@" stands for the temporary home
  const char* subfolder;  // nullptr: not set
  std::string expected;   // below the temporary home
};

// Base and subfolder have separate defaults: with only the base set, "logs" is still appended. An
// absolute subfolder wins over the base, as when two filesystem paths are joined.
TEST_F(LogInitTest, TheLogFolderIsTheBaseFolderJoinedWithARelativeSubfolder) {
  const std::string home = home_.path().string();
  const FolderCase cases[] = {
      {"nothing set: the user's state folder", nullptr, nullptr, "/.local/state/Brevanto/logs"},
      {"relative subfolder is joined", "@/base", "Brevanto", "/base/Brevanto"},
      {"absolute subfolder replaces the base", "@/base", "@/elsewhere", "/elsewhere"},
      {"only the base set", "@/base", nullptr, "/base/logs"},
  };
  // Replaces the leading "@" by the temporary home, which is known only at run time: with a home
  // of /tmp/h, "@/base" becomes /tmp/h/base.
  auto expand = [&](const char* text) {
    std::string s = text;
    return s.starts_with("@") ? home + s.substr(1) : s;
  };
  for (const FolderCase& c : cases) {
    // A new object for each case, so that a folder set by one case does not carry over to the
    // next.
    LogInit init("Proc");
    if (c.folder) init.setLogFolder(fileops::FilePath(expand(c.folder)));
    if (c.subfolder) init.setLogSubfolder(fileops::FilePath(expand(c.subfolder)));
    EXPECT_EQ(init.getLogFolderPath().toString(), home + c.expected) << c.shows;
    EXPECT_EQ(init.getLogLevel(), logger::INFO);
  }
}

TEST_F(LogInitTest, CreatesTheMissingFolderAndItsParentsPrivateToTheUser) {
  LogInit init("Proc");
  // Neither "a" nor "b" exists yet, so createLogFolder has to make three levels.
  init.setLogFolder(fileops::FilePath((home_.path() / "a" / "b").string()));
  init.setLogSubfolder(fileops::FilePath("Brevanto"));
  init.createLogFolder();
  const fs::path folder = home_.path() / "a" / "b" / "Brevanto";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(logModeOf(folder), 0700u);

  init.createLogFolder();  // an existing folder is fine
  EXPECT_TRUE(fs::is_directory(folder));
}

struct BadFolderCase {
  const char* shows;
  const char* fileAt;  // made a regular file, below the home
  std::string message;
};

// No subfolder is set, so the log folder is base/logs. A file at "base" blocks the parent and a
// file at "base/logs" blocks the folder itself; the two messages differ in their quotes.
TEST_F(LogInitTest, AFileWhereAFolderShouldBeIsRefusedWithItsPath) {
  const std::string home = home_.path().string();
  const BadFolderCase cases[] = {
      {"the parent is a file: path in quotes", "base",
       "invalid log path \"" + home + "/base\" is a file, not a folder"},
      {"the log folder is a file: no quotes", "base/logs",
       "invalid log path: " + home + "/base/logs is a file, not a folder"},
  };
  for (const BadFolderCase& c : cases) {
    // The file made for one case would block the other, so each gets a home of its own.
    TempHome home;
    home.dir().write(c.fileAt, "x");
    LogInit init("Proc");
    init.setLogFolder(fileops::FilePath(home.path().string() + "/base"));
    try {
      init.start();
      ADD_FAILURE() << c.shows << ": no exception";
    } catch (const std::runtime_error& e) {
      std::string expected = c.message;
      expected.replace(0, 0, "");
      // Each case runs in its own home; put that home into the expected text.
      auto at = expected.find(home_.path().string());
      // The expected texts were built with the fixture's home, while start() ran in this case's
      // home; swapping the prefix makes them comparable.
      expected.replace(at, home_.path().string().size(), home.path().string());
      EXPECT_EQ(std::string(e.what()), expected) << c.shows;
    }
  }
}

TEST_F(LogInitTest, StartWritesEachLineOnceToAPrivateLogFile) {
  const std::string name = uniqueName("Proc");
  LogInit init(name);
  init.start();
  const fs::path file = home_.path() / ".local/state/Brevanto/logs" / (name + ".log");

  auto log = logger::getLogger(uniqueName("Writer"));
  // The level must come from start(), since no test code sets it here.
  ASSERT_TRUE(log->isEnabled(logger::INFO)) << "log set-up makes INFO the default";
  EXPECT_FALSE(log->isEnabled(logger::DEBUG));
  log->info("first line");
  log->warn("second ", "line ", 2);

  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(logModeOf(file), 0600u);
  auto lines = readLogLines(file);
  ASSERT_EQ(lines.size(), 3u) << "the channel's own first line, then one line per call";
  EXPECT_TRUE(lines[0].starts_with("# Log file created/rotated ")) << lines[0];
  // The tag opens with two blanks because isStamped compares from the blank after the hex number
  // onwards. It ends at the dash, so that each check can add its own level and text.
  const std::string tag =
      "  " + name + "[" + std::to_string(getpid()) + "] [" + log->name() + "-";
  EXPECT_TRUE(isStamped(lines[1], tag + "INFO] first line")) << lines[1];
  EXPECT_TRUE(isStamped(lines[2], tag + "WARN] second line 2")) << lines[2];
}

TEST_F(LogInitTest, AnExistingLogFileIsAppendedToAndMadePrivate) {
  const std::string name = uniqueName("Proc");
  const fs::path file = home_.path() / ".local/state/Brevanto/logs" / (name + ".log");
  home_.dir().write(".local/state/Brevanto/logs/" + name + ".log", "old line\n");
  // Made readable by others on purpose: start() must tighten an existing file and not only create
  // new ones with the right mode.
  fs::permissions(file, fs::perms(0644));

  LogInit init(name);
  init.start();
  logger::getLogger(uniqueName("Writer"))->info("new line");

  EXPECT_EQ(logModeOf(file), 0600u);
  auto lines = readLogLines(file);
  ASSERT_GE(lines.size(), 2u);
  // The old line must still be the first one, which shows that the file was appended to and
  // neither truncated nor rotated.
  EXPECT_EQ(lines.front(), "old line");
  EXPECT_TRUE(lines.back().ends_with("] new line")) << lines.back();
}

TEST_F(LogInitTest, ALinkInPlaceOfTheLogFileIsNotFollowedAndLoggingGoesOn) {
  const std::string name = uniqueName("Proc");
  const fs::path victim = home_.dir().write("victim.txt", "keep me\n");
  fs::create_directories(home_.path() / ".local/state/Brevanto/logs");
  // The link takes the exact name the log would have, so opening it in the ordinary way would
  // append to the outside file.
  fs::create_symlink(victim, home_.path() / ".local/state/Brevanto/logs" / (name + ".log"));

  LogInit init(name);
  EXPECT_NO_THROW(init.start());
  // Logging is a side matter for the process: a log that could not be opened must not turn a later
  // log call into an exception.
  EXPECT_NO_THROW(logger::getLogger(uniqueName("Writer"))->error("not written"));
  EXPECT_EQ(TempDir::read(victim), "keep me\n");
}

TEST_F(LogInitTest, ALogFileThatCannotBeOpenedLeavesTheProcessRunningWithoutOutput) {
  const std::string name = uniqueName("Proc");
  // A folder where the log file should be: opening it for writing fails.
  fs::create_directories(home_.path() / ".local/state/Brevanto/logs" / (name + ".log"));

  LogInit init(name);
  EXPECT_NO_THROW(init.start());
  EXPECT_NO_THROW(logger::getLogger(uniqueName("Writer"))->error("dropped"));
  // Still an empty folder: nothing was written into it and it was not replaced by a file.
  EXPECT_TRUE(fs::is_empty(home_.path() / ".local/state/Brevanto/logs" / (name + ".log")));
}

TEST_F(LogInitTest, SizeRotationArchivesAsNumberedFilesAllPrivateAndLosesNoLine) {
  const fs::path file = home_.path() / "rotating.log";
  // The last argument is the rotation size in megabytes, so a new file is due at each 1 MB.
  LogInit::configureSinks(logger::INFO, file.string(), 1);
  logger::logger writer("Rotating", "");

  // About 3 MB from several threads at once: rotates at every 1 MB while
  // other threads are writing.
  constexpr int kThreads = 4;
  // Four threads with 3000 lines each make 12000 lines of more than 250 bytes, roughly 3 MB,
  // enough for at least two archives besides the current file.
  constexpr int kLines = 3000;
  const std::string filler(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) writer.info("thread ", t, " line ", i, " ", filler);
    });
  }
  for (auto& thread : threads) thread.join();

  // Archives are numbered from .0, the newest.
  std::vector<fs::path> oldestFirst;
  // Each higher number is an older file, so inserting at the front turns .0, .1, .2 into .2, .1,
  // .0. The current file is added last, which puts the whole list in writing order.
  for (int n = 0; fs::exists(file.string() + "." + std::to_string(n)); ++n) {
    oldestFirst.insert(oldestFirst.begin(), file.string() + "." + std::to_string(n));
  }
  ASSERT_GE(oldestFirst.size(), 2u) << "more than 2 MB written";
  oldestFirst.push_back(file);
  for (const fs::path& path : oldestFirst) {
    EXPECT_EQ(logModeOf(path), 0600u) << path;
    // The 512 bytes leave room for a line that crosses the limit, since rotation does not split
    // lines.
    EXPECT_LE(fs::file_size(path), 1024u * 1024u + 512u) << path;
  }

  // Every line whole and exactly once, each thread's lines in order.
  std::vector<int> next(kThreads, 0);
  for (const fs::path& path : oldestFirst) {
    for (const std::string& line : readLogLines(path)) {
      auto at = line.find("[Rotating-INFO] thread ");
      // Each line in these files must come from the writer; with size rotation no header line is
      // expected.
      ASSERT_NE(at, std::string::npos) << path << ": " << line;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + at, "[Rotating-INFO] thread %d line %d", &t, &i), 2);
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      // The increment moves the thread on after the comparison: a missing line makes i too large,
      // a repeated or reordered one makes it too small.
      ASSERT_EQ(i, next[t]++) << line;
      EXPECT_TRUE(line.ends_with(" " + filler)) << line;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST_F(LogInitTest, ADayOldLogFileIsRotatedAtTheFirstLine) {
  const std::string name = uniqueName("Proc");
  const fs::path folder = home_.path() / ".local/state/Brevanto/logs";
  const fs::path file = folder / (name + ".log");
  Poco::Timestamp twoDaysAgo = Poco::Timestamp() - Poco::Timespan(2, 0, 0, 0, 0);
  // The file itself was written a moment ago, so its age can come only from the date in this
  // header. The date has to be in the format Poco writes.
  home_.dir().write(".local/state/Brevanto/logs/" + name + ".log",
                    "# Log file created/rotated " +
                        Poco::DateTimeFormatter::format(twoDaysAgo,
                                                        Poco::DateTimeFormat::RFC1036_FORMAT) +
                        "\nyesterday's line\n");
  fs::permissions(file, fs::perms(0600));

  LogInit init(name);
  init.start();
  logger::getLogger(uniqueName("Writer"))->info("today's line");

  const fs::path archive = folder / (name + ".log.0");
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(readLogLines(archive).back(), "yesterday's line");
  auto lines = readLogLines(file);
  // Only the new header and today's line: yesterday's text went to the archive as a whole and was
  // not copied along.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("# Log file created/rotated "));
  EXPECT_TRUE(lines[1].ends_with("] today's line")) << lines[1];
  EXPECT_EQ(logModeOf(file), 0600u) << "the file rotation starts is private too";
  EXPECT_EQ(logModeOf(archive), 0600u);
}

// Lines until the file has passed `bytes`.
void fill(logger::logger& writer, const fs::path& file, std::uintmax_t bytes) {
  // Each call adds at least 1000 bytes, and the loop stops as soon as the size is reached, so the
  // next line written afterwards is the one that rotates.
  const std::string filler(1000, 'f');
  while (!fs::exists(file) || fs::file_size(file) < bytes) writer.info(filler);
}

TEST_F(LogInitTest, EveryNewLogFileIsPrivateBeforeItsFirstByte) {
  // With no umask a file created the ordinary way would be open to all; no
  // byte can be written, so the file is seen as it was created.
  struct Case {
    const char* shows;
    // A size of 1 rotates at 1 MB; the last case uses 0, which leaves the daily rotation in
    // charge.
    std::int32_t rotationSizeMb;
    const char* oldContent;  // nullptr: no file before the start
    bool fillFirst;          // write past the rotation size before the check
  };
  Poco::Timestamp twoDaysAgo = Poco::Timestamp() - Poco::Timespan(2, 0, 0, 0, 0);
  const std::string dayOld =
      "# Log file created/rotated " +
      Poco::DateTimeFormatter::format(twoDaysAgo, Poco::DateTimeFormat::RFC1036_FORMAT) +
      "\nyesterday's line\n";
  const Case cases[] = {
      {"the first file", 1, nullptr, false},
      {"the file started by size rotation", 1, nullptr, true},
      {"the file started by daily rotation", 0, dayOld.c_str(), false},
  };
  for (const Case& c : cases) {
    TempDir folder;
    const fs::path file = folder / "Proc.log";
    if (c.oldContent) {
      folder.write("Proc.log", c.oldContent);
      fs::permissions(file, fs::perms(0600));
    }
    // With the umask cleared nothing takes permission bits away, so a mode of 0600 must come from
    // the code that creates the file.
    ScopedUmask noMask(0);
    LogInit::configureSinks(logger::INFO, file.string(), c.rotationSizeMb);
    logger::logger writer("Writer", "");
    // Fills the first file before the size limit is lowered; the line below then has to start a
    // new one.
    if (c.fillFirst) fill(writer, file, 1024 * 1024);
    {
      // The limit comes after set-up and filling, so only the checked line runs into it.
      ScopedFileSizeLimit noRoom(1);
      EXPECT_ANY_THROW(writer.info("a line that does not fit")) << c.shows;
    }
    ASSERT_TRUE(fs::exists(file)) << c.shows;
    EXPECT_EQ(logModeOf(file), 0600u) << c.shows;
    if (c.fillFirst || c.oldContent) {
      // The archive is the earlier file under a new name, and rotation must not loosen its mode.
      EXPECT_EQ(logModeOf(folder / "Proc.log.0"), 0600u) << c.shows;
    }
    // Lets go of this case's channel before its folder goes out of scope and the next case sets up
    // another.
    logger::setLogDelegate({});
    Poco::Logger::root().setChannel(nullptr);
  }
}

TEST_F(LogInitTest, RotationNeverFollowsALinkAtTheLogOrArchiveNames) {
  struct Case {
    const char* shows;
    std::vector<std::string> linked;  // names made links to outside files
    bool dangling;                    // the outside files are not there
  };
  const Case cases[] = {
      {"a link put in place of the open log file", {"Proc.log"}, false},
      {"links at the archive names", {"Proc.log.0", "Proc.log.1"}, false},
      {"a dangling link at the next archive name", {"Proc.log.0"}, true},
  };
  for (const Case& c : cases) {
    TempDir folder, outside;
    const fs::path file = folder / "Proc.log";
    LogInit::configureSinks(logger::INFO, file.string(), 1);
    logger::logger writer("Writer", "");
    writer.info("first line");
    for (const std::string& name : c.linked) {
      const fs::path victim = outside.write(name, "keep me");
      // For "Proc.log" this unlinks the log while it is in use. The archive names do not exist
      // yet, and removing a missing path does nothing.
      fs::remove(folder / name);
      // The link now points to nothing, so opening it for creation would make the outside file
      // appear.
      if (c.dangling) fs::remove(victim);
      fs::create_symlink(victim, folder / name);
    }
    // Past the rotation size twice: the links are moved along, never written.
    fill(writer, file, 1024 * 1024);
    writer.info("rotates");
    fill(writer, file, 1024 * 1024);
    writer.info("rotates again");

    for (const std::string& name : c.linked) {
      if (c.dangling) {
        EXPECT_FALSE(fs::exists(outside / name)) << c.shows << ": created through the link";
      } else {
        EXPECT_EQ(TempDir::read(outside / name), "keep me") << c.shows;
      }
    }
    // After the rotations the current log must be a regular file again, whatever stood at its name
    // before.
    EXPECT_FALSE(fs::is_symlink(file)) << c.shows;
    EXPECT_EQ(logModeOf(file), 0600u) << c.shows;
    EXPECT_TRUE(readLogLines(file).back().ends_with("] rotates again")) << c.shows;
    logger::setLogDelegate({});
    Poco::Logger::root().setChannel(nullptr);
  }
}

TEST_F(LogInitTest, ClearingRemovesTheProcessLogsAndWhatThePatternNamesOnly) {
  struct Case {
    const char* shows;
    std::string pattern;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
  };
  // LogInit is given the home as its base further down, and the default subfolder makes that
  // home/logs.
  const std::string folder = (home_.path() / "logs").string();
  const Case cases[] = {
      {"empty pattern: the log file, its archives and the flag file",
       "",
       {"Proc.log", "Proc.log.0", "Proc.log.12", ".delete.Proc.log"},
       {"notes.txt", "Other.log", "Transfers/t.log"}},
      {"names that only contain the log file's name belong to others",
       "",
       {"Proc.log"},
       {"OldProc.log", "Proc.log.bak", "Proc.log.", "Proc.logs", ".delete.Proc.log.old"}},
      {"the transfer folder as pattern goes with its contents",
       folder + "/Transfers",
       {"Proc.log", "Transfers/t.log", "Transfers"},
       {"notes.txt", "Other.log", "Transfers-old/t.log"}},
      {"a trailing slash on the pattern names the same folder",
       folder + "/Transfers/",
       {"Transfers"},
       {"Transfers-old/t.log"}},
  };
  // Every case writes the full set of entries again, because the case before has removed some of
  // them.
  for (const Case& c : cases) {
    for (const char* entry :
         {"Proc.log", "Proc.log.0", "Proc.log.12", ".delete.Proc.log", "notes.txt", "Other.log",
          "Transfers/t.log", "OldProc.log", "Proc.log.bak", "Proc.log.", "Proc.logs",
          ".delete.Proc.log.old", "Transfers-old/t.log"}) {
      home_.dir().write(std::string("logs/") + entry, " ");
    }
    LogInit init("Proc");
    init.setLogFolder(fileops::FilePath(home_.path().string()));
    // A name counts as an archive only if digits alone follow "Proc.log.": "Proc.log.12" goes,
    // while "Proc.log.bak" and "Proc.log." stay. The pattern matches a whole name, so "Transfers"
    // does not take "Transfers-old" with it.
    init.clearLogFiles(c.pattern);
    for (const std::string& entry : c.removed) {
      EXPECT_FALSE(fs::exists(folder + "/" + entry)) << c.shows << ": " << entry;
    }
    for (const std::string& entry : c.kept) {
      EXPECT_TRUE(fs::exists(folder + "/" + entry)) << c.shows << ": " << entry;
    }
  }
}

TEST_F(LogInitTest, ClearingRemovesLinksButNeverWhatTheyPointTo) {
  TempDir outside;
  const fs::path target = outside.write("kept.txt", "keep me");
  outside.write("folder/inner.txt", "keep me");
  const fs::path logs = home_.path() / "logs";
  fs::create_directories(logs);
  fs::create_symlink(target, logs / "Proc.log.3");
  // A link to a folder is the harder case: removing it recursively through the link would empty
  // the outside folder.
  fs::create_directory_symlink(outside / "folder", logs / "Transfers");

  LogInit init("Proc");
  init.setLogFolder(fileops::FilePath(home_.path().string()));
  init.clearLogFiles((logs / "Transfers").string());

  // Looks at the links themselves, because exists() on a link answers for its target, and both
  // targets are still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "Proc.log.3")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "Transfers")));
  EXPECT_EQ(TempDir::read(target), "keep me");
  EXPECT_EQ(TempDir::read(outside / "folder/inner.txt"), "keep me");
}

TEST_F(LogInitTest, ClearingAMissingFolderThrowsTheFileSystemError) {
  LogInit init("Proc");
  init.setLogFolder(fileops::FilePath((home_.path() / "nowhere").string()));
  // The error for the missing folder comes through as filesystem_error and is not replaced by the
  // general "Failed to clear" message.
  EXPECT_THROW(init.clearLogFiles(""), fs::filesystem_error);
}

TEST_F(LogInitTest, AnEntryThatCannotBeRemovedIsReportedAfterTheOthersAreGone) {
  RUN_AS_UNPRIVILEGED_USER();
  home_.dir().write("logs/Proc.log", " ");
  home_.dir().write("logs/Proc.log.0/inner", " ");
  const fs::path locked = home_.path() / "logs/Proc.log.0";
  // Read and search permission alone do not allow the inner file to be unlinked, so this archive
  // cannot be removed.
  fs::permissions(locked, fs::perms(0500));

  LogInit init("Proc");
  init.setLogFolder(fileops::FilePath(home_.path().string()));
  try {
    init.clearLogFiles("");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to clear all the log files");
  }
  // Restored before the home is cleaned up, which would otherwise fail on the same entry.
  fs::permissions(locked, fs::perms(0700));
  // One failure does not stop the clearing: the log file is gone although its neighbour could not
  // be removed, and the exception is thrown only at the end.
  EXPECT_FALSE(fs::exists(home_.path() / "logs/Proc.log"));
}

}  // namespace
