/*
 * Checks which files a log pruner deletes, which it leaves alone, and how its scan loop ends. Each
 * test builds a real temporary folder, sets file times relative to a pinned clock, runs the pruner
 * and then compares what is left on disk with what was logged. The pruning tests mostly call
 * pruneOnce on the test's own thread, while the service tests go through start and stop. Where
 * threads meet, latches or polling fix the order, so no test has to sleep out the pause of 3600.
 */
#include "client/log_pruner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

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
using brevanto::test::wait_until;

constexpr std::int64_t kDay = 86400LL * 1000000LL;  // microseconds

// The pinned "now" of the pruner: a whole second, so ages are exact.
const std::int64_t kNowSeconds = 1800000000;
std::chrono::system_clock::time_point pinnedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds));
}

// Sets the last write time of `path` (not following a link) to now - age.
void setAge(const fs::path& path, std::int64_t ageMicros) {
  const std::int64_t written = kNowSeconds * 1000000 - ageMicros;
  // Division truncates towards zero, so a time before the epoch can leave a negative remainder,
  // which a timespec does not accept. The next lines borrow a second: -1500000 gives -1 and
  // -500000, which becomes -2 and 500000.
  std::int64_t seconds = written / 1000000;
  std::int64_t micros = written % 1000000;
  if (micros < 0) micros += 1000000, --seconds;
  // The first entry is the access time and the second the modification time. Both get the same
  // value, with the microseconds scaled to nanoseconds.
  const timespec times[2] = {{static_cast<time_t>(seconds), micros * 1000}, {static_cast<time_t>(seconds), micros * 1000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The default age of eight days lies past both limits used here, three and seven days, so such a
// file survives only for a reason other than its age.
fs::path oldFile(const TempDir& dir, const std::string& name, std::int64_t age = 8 * kDay) {
  fs::path path = dir.write(name, "line\n");
  setAge(path, age);
  return path;
}

// Lines of `level` that end in `text` ("x.log" is also the start of "x.log.3").
std::size_t linesEndingIn(const LogCapture& capture, logger::level level, const std::string& text) {
  std::size_t found = 0;
  for (const LogCapture::Entry& entry : capture.entries()) found += entry.level == level && entry.line.ends_with(text);
  return found;
}

TEST(LogPruning, AgesAndNamesDecideWhatGoes) {
  struct Case {
    const char* shows;
    std::string name;
    std::int64_t age;
    bool looked;  // a log file's name: examined, with the TRACE line
    bool deleted;
  };
  const Case cases[] = {
      {"written eight days ago", "BrevantoClient.log", 8 * kDay, true, true},
      {"written six days ago", "BrevantoUser.log", 6 * kDay, true, false},
      {"exactly at the limit stays", "at-limit.log", 7 * kDay, true, false},
      {"a microsecond past the limit goes", "past-limit.log", 7 * kDay + 1, true, true},
      {"a rotated log", "BrevantoClient.log.3", 8 * kDay, true, true},
      {"a transfer's engine trace", "5f0c2a9e_control.log", 30 * kDay, true, true},
      {"written in the future", "future.log", -kDay, true, false},
      {"written long before the epoch", "ancient.log", (kNowSeconds + 2147483648LL) * 1000000, true, true},
      {"a name that only contains .log", "a.logs", 8 * kDay, false, false},
      {"a backup of a log", "a.log.bak", 8 * kDay, false, false},
      {"an upper-case extension", "a.LOG", 8 * kDay, false, false},
      {"the extension alone", ".log", 8 * kDay, false, false},
      {"a rotation without its number", "a.log.", 8 * kDay, false, false},
      {"another file", "notes.txt", 8 * kDay, false, false},
  };
  TempDir dir;
  for (const Case& c : cases) oldFile(dir, c.name, c.age);
  LogCapture capture;
  // The "Checking expiry" lines are logged at TRACE, so the level has to be lowered before the
  // scan for them to be counted.
  ScopedLoggerLevel level("LogFilePruner", logger::TRACE);
  // The age limit in days comes before the pause here. LogPruneService takes the same two numbers
  // the other way round, so they are easy to swap.
  LogFilePruner pruner(dir.str(), 7, 3600, pinnedNow);
  pruner.pruneOnce();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string path = (dir / c.name).string();
    EXPECT_EQ(!fs::exists(dir / c.name), c.deleted);
    EXPECT_EQ(linesEndingIn(capture, logger::TRACE, "Checking expiry on log file:" + path), c.looked ? 1u : 0u);
    EXPECT_EQ(linesEndingIn(capture, logger::INFO, "Expiring log file:" + path), c.deleted ? 1u : 0u);
    if (!c.looked) {
      // Searching for the bare path works because no skipped name in the table is the start of an
      // examined one. A new case such as "x.log." beside "x.log.3" would break this.
      EXPECT_FALSE(capture.contains(path));
    }
  }
  EXPECT_EQ(capture.count(logger::ERROR), 0u);
}

// Nothing is followed out of the folder, and nothing that is not a file of it
// is deleted.
TEST(LogPruning, LinksFoldersAndPipesAreLeftAlone) {
  TempDir dir;
  TempDir outside;
  const fs::path target = oldFile(outside, "elsewhere.log");
  const fs::path logs = dir / "logs.log";  // the folder's own name says nothing
  fs::create_directories(logs / "Transfers.log");
  // Old and named like a log, so it stays only because the scan does not descend into subfolders.
  oldFile(dir, "logs.log/Transfers.log/inner.log");
  oldFile(dir, "logs.log/plain.txt");
  fs::create_symlink(target, logs / "link.log");
  // A status call that followed this link would fail on the missing target, and the check for zero
  // ERROR lines would then catch it.
  fs::create_symlink(outside / "missing.log", logs / "dangling.log");
  ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0600), 0);
  // Ages are set once everything exists, because creating an entry in a folder renews that
  // folder's own modification time.
  for (const char* name : {"link.log", "dangling.log", "pipe.log", "Transfers.log"}) setAge(logs / name, 8 * kDay);
  setAge(logs / "Transfers.log", 8 * kDay);

  LogCapture capture;
  LogFilePruner pruner(logs.string(), 7, 3600, pinnedNow);
  pruner.pruneOnce();
  for (const char* name : {"link.log", "dangling.log", "pipe.log", "Transfers.log/inner.log", "plain.txt"}) {
    // symlink_status looks at the link itself. A plain exists(path) would follow "dangling.log"
    // and report it as gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(logs / name))) << name;
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(capture.count(logger::INFO), 0u);
  EXPECT_EQ(capture.count(logger::ERROR), 0u);
}

TEST(LogPruning, AFolderThatIsALinkIsNotScanned) {
  TempDir dir;
  fs::create_directories(dir / "real");
  const fs::path old = oldFile(dir, "real/old.log");
  fs::create_symlink(dir / "real", dir / "Transfers");
  LogCapture capture;
  LogFilePruner pruner((dir / "Transfers").string(), 3, 3600, pinnedNow);
  // run is called directly instead of pruneOnce, since it is the loop that must end on this error.
  // If it went on to pause and scan again, the test would hang here.
  pruner.run();  // returns: the folder cannot be scanned
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(capture.count(logger::ERROR, "Prune log file got an error, exit pruner thread: "), 1u);
}

TEST(LogPruning, AMissingFolderIsOnlyNoted) {
  TempDir dir;
  LogCapture capture;
  ScopedLoggerLevel level("LogFilePruner", logger::DEBUG);
  LogFilePruner pruner((dir / "Transfers").string(), 3, 3600, pinnedNow);
  pruner.pruneOnce();
  // The second scan shows that a missing folder is noted on each scan and does not turn into an
  // error, unlike the linked folder above.
  pruner.pruneOnce();
  EXPECT_EQ(capture.count(logger::DEBUG, "No log files to prune in folder: " + (dir / "Transfers").string()), 2u);
  EXPECT_EQ(capture.count(logger::ERROR), 0u);
}

// Entries that cannot be examined or deleted are each logged, the scan goes
// on, and a later scan deletes them once it can.
TEST(LogPruning, AnEntryThatFailsDoesNotEndTheScan) {
  // Root ignores the permission bits that this test relies on to make the scan fail.
  RUN_AS_UNPRIVILEGED_USER();
  TempDir dir;
  fs::create_directories(dir / "logs");
  const fs::path locked = oldFile(dir, "logs/unreadable.log");
  const fs::path other = oldFile(dir, "logs/other.log");
  oldFile(dir, "logs/notes.txt");
  // Deleting a file needs write and search permission on its folder, not access to the file, so
  // mode 0 must not save it in the last step.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  LogFilePruner pruner((dir / "logs").string(), 7, 3600, pinnedNow);
  struct Step {
    const char* shows;
    mode_t folderMode;
    // Two is the number of log files. "notes.txt" never adds a third failure, even when no status
    // can be read, so names must be filtered before the status is asked for.
    std::size_t failures;
    bool deleted;
  };
  const Step steps[] = {
      {"a folder without write permission: no deletion", 0500, 2, false},
      {"a folder without search permission: no status", 0600, 2, false},
      {"the folder open again: both go, unreadable or not", 0700, 0, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.shows);
    LogCapture capture;
    ASSERT_EQ(::chmod((dir / "logs").c_str(), s.folderMode), 0);
    EXPECT_NO_THROW(pruner.pruneOnce());
    EXPECT_EQ(capture.count(logger::ERROR, "Failed to prune log file: "), s.failures);
    // Search permission has to be back before the checks below, because fs::exists throws when it
    // is denied access to the folder.
    ASSERT_EQ(::chmod((dir / "logs").c_str(), 0700), 0);
    EXPECT_EQ(!fs::exists(locked), s.deleted);
    EXPECT_EQ(!fs::exists(other), s.deleted);
  }
  EXPECT_TRUE(fs::exists(dir / "logs/notes.txt"));
}

TEST(LogPruneServiceRun, ScansAtOnceAndStopEndsThePause) {
  TempDir dir;
  const fs::path old = oldFile(dir, "old.log");
  LogPruneService service(dir.str(), 3600, 7, pinnedNow);
  service.start();
  // The file disappears long before a pause could end, which proves that the first scan comes
  // before the first pause.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(old); }));
  Latch stopped;
  // stop runs on a second thread so that this one can observe through the latch that it returned.
  std::thread stopper([&] {
    service.stop();
    stopped.open();
  });
  EXPECT_TRUE(stopped.wait());
  stopper.join();
}

TEST(LogPruneServiceRun, StopBeforeTheThreadRunsIsNotLost) {
  TempDir dir;
  LogPruneService service(dir.str(), 3600, 7);
  service.start();
  service.stop();  // returns although the thread may not have begun its loop
  // stop must also return when there was never a thread to end.
  LogPruneService neverStarted(dir.str(), 3600, 7);
  neverStarted.stop();
}

// A stop that comes in the middle of a scan ends it there, and no pause
// follows.
TEST(LogPruneServiceRun, StopDuringALongScanReturnsPromptly) {
  TempDir dir;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) oldFile(dir, "f" + std::to_string(i) + ".log");
  Latch inScan;
  Latch release;
  int calls = 0;
  auto clock = [&] {
    // Only the first reading of the clock blocks. Later ones return at once, so a scan that
    // ignored the stop would go on to delete all the files.
    if (++calls == 1) {
      inScan.open();
      release.wait();
    }
    return pinnedNow();
  };
  LogFilePruner pruner(dir.str(), 7, 3600, clock);
  Latch finished;
  std::thread thread([&] {
    pruner.run();
    finished.open();
  });
  ASSERT_TRUE(inScan.wait());
  // The stop has to come before the release. In the other order the scan could delete further
  // files before it saw the stop, and the count below would vary.
  pruner.stop();  // while the scan is held on its first file
  release.open();
  EXPECT_TRUE(finished.wait());
  thread.join();
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) left += entry.is_regular_file() ? 1 : 0;
  // The file held at the clock is still finished and deleted, and the stop takes effect before the
  // next one, so 299 of 300 remain.
  EXPECT_EQ(left, static_cast<std::size_t>(kFiles - 1)) << "the scan went on after the stop";
}

}  // namespace
