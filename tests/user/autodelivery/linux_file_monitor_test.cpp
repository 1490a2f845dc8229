/*
 * Drives LinuxFileMonitor against real inotify on temporary folders and checks what it publishes
 * as FILE_EVENTS. The monitor takes its event source from a HeldEvents factory, through which a
 * test waits until watching has begun or holds events back while it changes the folder; an
 * EventRecorder on the same pool collects the results. To show that something is reported, a test
 * waits for a matching entry. To show that something is absent, or comes just once, it writes a
 * sentinel file and examines all that was published up to it.
 */
#include "user/autodelivery/linux_file_monitor.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/held_event_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_userns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/autodelivery/signal_recorders.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::EventRecorder;
using brevanto::test::flatten;
using brevanto::test::HeldEvents;
using brevanto::test::LogCapture;
using brevanto::test::RecordedEvent;
using brevanto::test::TempDir;
using std::chrono::milliseconds;
using namespace file_event_flag;

struct FlagCase {
  const char* shows;
  std::uint32_t mask;
  // Compared for equality, so a flag too many fails as well as one missing; 0 stands for an event
  // that gives nothing to publish.
  unsigned flags;
};

// clang-format off
const FlagCase kFlagCases[] = {
    {"created",                          IN_CREATE,             kItemCreated},
    {"a folder created",                 IN_CREATE | IN_ISDIR,  kItemCreated | kItemIsDir},
    {"deleted",                          IN_DELETE,             kItemRemoved},
    {"a watched folder deleted",         IN_DELETE_SELF,        kItemRemoved},
    {"attributes changed",               IN_ATTRIB,             kItemInodeMetaMod},
    {"moved away",                       IN_MOVED_FROM,         kItemRenamed},
    {"moved here",                       IN_MOVED_TO,           kItemRenamed},
    {"written",                          IN_MODIFY,             kItemModified},
    {"closed after writing",             IN_CLOSE_WRITE,        kItemModified},
    {"events dropped by the kernel",     IN_Q_OVERFLOW,         kMustScanSubDirs | kUserDropped},
    {"opened: nothing to report",        IN_OPEN,               0},
    {"a watch given up: nothing",        IN_IGNORED,            0},
};
// clang-format on

TEST(LinuxFileMonitorFlags, EachInotifyEventHasItsFlags) {
  for (const FlagCase& c : kFlagCases)
    EXPECT_EQ(LinuxFileMonitor::eventFlags(c.mask), c.flags) << c.shows;
}

// The inotify watches this process holds, as the kernel lists them.
int watchesHeld() {
  int watches = 0;
  // The kernel lists each watch of an inotify descriptor as one "inotify wd:" line in that
  // descriptor's fdinfo file. The sum covers the whole process, other monitors included, so a
  // caller compares it with a count taken earlier.
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) watches += line.rfind("inotify wd:", 0) == 0;
  }
  return watches;
}

// A monitor watching a fresh folder; its watches are in place when a test begins.
class LinuxFileMonitorTest : public ::testing::Test {
 protected:
  LinuxFileMonitorTest() {
    monitor_->start(folder_.str());
    // The count is of sources begun since control_ was made, so a test that starts again waits for
    // 2. EXPECT, because gtest's ASSERT macros return and cannot be used in a constructor.
    EXPECT_TRUE(control_->awaitWatching(1));
  }
  // The publisher ends first, then the pool that delivers to events_. Both must be over before the
  // members are destroyed, as the recorder's callback holds a bare pointer to the recorder.
  ~LinuxFileMonitorTest() override {
    monitor_->stop();
    pool_->stopAll();
  }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // Waits for an event of `name` carrying all of `flags`.
  bool reported(const std::string& name, unsigned flags) {
    const std::string wanted = path(name);
    // Other flags may be set too: asking for kItemCreated also accepts kItemCreated | kItemIsDir.
    // Entries are looked at and not taken out, so an event that came before the call counts, and
    // calls need not follow the order of the events.
    return events_.awaitEntry([&](const RecordedEvent& event) {
      return event.first == wanted && (event.second & flags) == flags;
    });
  }

  // Every event reported until `sentinel` was: the monitor publishes in the
  // kernel's order, so whatever happened before the sentinel is in.
  std::vector<RecordedEvent> eventsUntil(const std::string& sentinel) {
    folder_.write(sentinel, "");
    EXPECT_TRUE(reported(sentinel, kItemCreated));
    // Deliveries of separate broadcasts may overtake each other, so having the sentinel is not
    // enough: drain() first runs those still queued. It also empties the recorder, and a later
    // reported() no longer finds the events returned here.
    return flatten(events_.drain());
  }
  std::set<std::string> pathsUntil(const std::string& sentinel) {
    std::set<std::string> paths;
    for (const auto& [entry, flags] : eventsUntil(sentinel)) paths.insert(entry);
    return paths;
  }

  // The order matters: events_ needs pool_, and monitor_ needs both pool_ and control_. The
  // recorder is connected before the constructor's body starts the monitor, so it misses no event.
  TempDir folder_;
  std::shared_ptr<HeldEvents> control_ = std::make_shared<HeldEvents>();
  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool_ =
      std::make_shared<bv::qsk::BroadcastSignalPool>();
  EventRecorder events_{pool_, FILE_EVENTS};
  std::unique_ptr<LinuxFileMonitor> monitor_ =
      std::make_unique<LinuxFileMonitor>(pool_, control_->factory());
};

TEST_F(LinuxFileMonitorTest, ChangesInTheFolderAreReportedWithTheirFlags) {
  TempDir outside;
  folder_.write("new.txt", "made here");
  EXPECT_TRUE(reported("new.txt", kItemCreated));
  EXPECT_TRUE(reported("new.txt", kItemModified));

  ::chmod(path("new.txt").c_str(), 0600);
  EXPECT_TRUE(reported("new.txt", kItemInodeMetaMod));

  // Only the arriving half of this move happens in the watched folder, and only the leaving half
  // of the next one; both give kItemRenamed. The two temporary folders must be on one file system,
  // since rename does not copy across.
  fs::rename(outside.write("arrived.txt", "moved in"), path("arrived.txt"));
  EXPECT_TRUE(reported("arrived.txt", kItemRenamed));

  fs::rename(path("new.txt"), outside / "left.txt");
  EXPECT_TRUE(reported("new.txt", kItemRenamed));

  fs::remove(path("arrived.txt"));
  EXPECT_TRUE(reported("arrived.txt", kItemRemoved));

  fs::create_directory(path("album"));
  EXPECT_TRUE(reported("album", kItemCreated | kItemIsDir));
}

TEST_F(LinuxFileMonitorTest, AFolderMadeWithFilesBeforeItsWatchIsLookedThrough) {
  control_->hold();  // the monitor sees the new folder only after it is filled
  fs::create_directories(path("shoot/day2"));
  folder_.write("shoot/a.raw", "a");
  folder_.write("shoot/day2/b.raw", "b");
  control_->release();

  EXPECT_TRUE(reported("shoot", kItemCreated | kItemIsDir));
  // An inotify watch does not reach into subfolders, and these entries were made before "shoot"
  // had a watch. The kernel sent no event for them, so the reports must come from listing the
  // folder.
  EXPECT_TRUE(reported("shoot/a.raw", kItemCreated));
  EXPECT_TRUE(reported("shoot/day2", kItemCreated | kItemIsDir));
  EXPECT_TRUE(reported("shoot/day2/b.raw", kItemCreated));
  // The folders found this way are watched too.
  folder_.write("shoot/day2/c.raw", "c");
  EXPECT_TRUE(reported("shoot/day2/c.raw", kItemCreated));
}

TEST_F(LinuxFileMonitorTest, AFolderRenamedInsideTheTreeIsWatchedUnderItsNewName) {
  fs::create_directories(path("draft/inner"));
  // Waits until the inner folder is known under its old name; otherwise it could be found for the
  // first time under "final", and the rename would go untested.
  ASSERT_TRUE(reported("draft/inner", kItemCreated | kItemIsDir));
  fs::rename(path("draft"), path("final"));
  EXPECT_TRUE(reported("draft", kItemRenamed | kItemIsDir));
  EXPECT_TRUE(reported("final", kItemRenamed | kItemIsDir));

  // A watch stays with its folder through a rename, and its events name only "page.txt". The path
  // in front comes from the monitor's own record, which must have changed from draft/inner to
  // final/inner.
  folder_.write("final/inner/page.txt", "p");
  EXPECT_TRUE(reported("final/inner/page.txt", kItemCreated));
}

TEST_F(LinuxFileMonitorTest, NothingIsReportedFromFoldersOutsideTheTree) {
  TempDir outside;
  TempDir linked;
  const int rootOnly = watchesHeld();
  fs::create_directories(path("leaving/sub"));
  ASSERT_TRUE(reported("leaving/sub", kItemCreated | kItemIsDir));
  // One watch each for "leaving" and "leaving/sub". The counts here and below are read as soon as
  // the event is in, so the monitor must add or give up its watches before it publishes.
  EXPECT_EQ(watchesHeld(), rootOnly + 2);
  fs::rename(path("leaving"), outside / "left");
  ASSERT_TRUE(reported("leaving", kItemRenamed | kItemIsDir));
  EXPECT_EQ(watchesHeld(), rootOnly) << "a folder moved out gives its watches back";
  fs::create_directory_symlink(linked.path(), path("link"));
  // The link itself is an entry of the folder and is reported; only what lies behind it must stay
  // out.
  ASSERT_TRUE(reported("link", kItemCreated));

  outside.write("left/after.txt", "moved out, still watched?");
  outside.write("left/sub/deeper.txt", "");
  linked.write("through-link.txt", "");
  const auto paths = pathsUntil("sentinel");
  for (const std::string& entry : paths) {
    EXPECT_EQ(entry.find("after.txt"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("deeper.txt"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("through-link.txt"), std::string::npos) << entry;
  }
}

TEST_F(LinuxFileMonitorTest, DroppedEventsAreReportedAndEverythingIsLookedThroughAgain) {
  int queueLength = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLength;
  // An unreadable length stays 0 and skips the test; the upper bound keeps the number of files at
  // 100100 or less.
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify queue length " << queueLength;
  // Each file costs a creation, a write and a close: far past the queue.
  const int files = queueLength / 2 + 100;
  // Nothing may be taken from the queue while the files are written, or it might not overflow.
  // With a length of 16384 there are 8292 files, and three events each make 24876.
  control_->hold();
  for (int i = 0; i < files; ++i) folder_.write(std::to_string(i) + ".dat", "x");
  control_->release();

  EXPECT_TRUE(events_.awaitEntry([&](const RecordedEvent& event) {
    return event.first == folder_.str() && event.second == (kMustScanSubDirs | kUserDropped);
  }));
  // A file may be reported both from the queue and by the new listing; the set ignores the repeat,
  // and only a file never reported counts as missing.
  const auto paths = pathsUntil("sentinel");
  int missing = 0;
  for (int i = 0; i < files; ++i) missing += paths.count(path(std::to_string(i) + ".dat")) == 0;
  EXPECT_EQ(missing, 0) << "of " << files << " files";
}

TEST_F(LinuxFileMonitorTest, AStartAfterAStopWatchesAgainAndReportsWhatCameMeanwhile) {
  monitor_->stop();
  folder_.write("while-away.txt", "added while the folder was not watched");
  monitor_->start(folder_.str());
  ASSERT_TRUE(control_->awaitWatching(2));
  // No watch was in place when the file was written, so only a look through the folder at the
  // start can find it.
  EXPECT_TRUE(reported("while-away.txt", kItemCreated));
  folder_.write("after.txt", "");
  EXPECT_TRUE(reported("after.txt", kItemCreated));
}

TEST_F(LinuxFileMonitorTest, AStartOnARunningMonitorLeavesOneWatcher) {
  monitor_->start(folder_.str());
  ASSERT_TRUE(control_->awaitWatching(2));
  folder_.write("once.txt", "");
  int created = 0;
  for (const auto& [entry, flags] : eventsUntil("sentinel")) {
    // The same file also gives events for its closing, so only those with kItemCreated are
    // counted.
    created += entry == path("once.txt") && (flags & kItemCreated) != 0;
  }
  EXPECT_EQ(created, 1) << "a second watcher would report it twice";
}

TEST_F(LinuxFileMonitorTest, StopEndsAMonitorThatHasNotBegunToWait) {
  // There is no wait between start and stop, and the rounds let stop arrive at different moments.
  // Nothing is expected by value: a failure would show as a hang or a crash.
  for (int i = 0; i < 50; ++i) {
    monitor_->start(folder_.str());
    monitor_->stop();
  }
}

TEST_F(LinuxFileMonitorTest, AWatchedFolderMadeAgainIsWatchedAgain) {
  const struct {
    const char* shows;
    bool whileStopped;  // removed while stopped; the start comes before it is back
  } cases[] = {
      {"removed and made again while watched", false},
      {"removed while stopped, started again before it is back", true},
  };
  // control_ counts the sources of all monitors made from its factory, so the number runs on
  // across the cases: the first waits for 2, the second for 3 and then 4.
  int sources = 1;  // the fixture's monitor
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    TempDir parent;  // outside the fixture's watched folder
    const fs::path root = parent / "outbox";
    fs::create_directories(root / "sub");
    LinuxFileMonitor monitor(pool_, control_->factory(), milliseconds(100));
    monitor.start(root.string());
    ASSERT_TRUE(control_->awaitWatching(++sources));
    if (c.whileStopped) monitor.stop();
    fs::remove_all(root);
    if (c.whileStopped) {
      monitor.start(root.string());
      // The folder does not exist at this point, yet the monitor, which watched it before, must
      // begin watching and not give up.
      ASSERT_TRUE(control_->awaitWatching(++sources));
    }
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "back.txt") << "in the folder made again";
    // reported() builds paths under folder_ only, so the full path is matched here. Each case has
    // its own parent folder, and an event of the first cannot satisfy the second.
    const std::string wanted = (root / "sub" / "back.txt").string();
    EXPECT_TRUE(events_.awaitEntry([&](const RecordedEvent& event) {
      return event.first == wanted && (event.second & kItemCreated) != 0;
    }));
    // Watched again, not only looked through.
    std::ofstream(root / "sub" / "later.txt") << "later";
    const std::string later = (root / "sub" / "later.txt").string();
    EXPECT_TRUE(events_.awaitEntry([&](const RecordedEvent& event) {
      return event.first == later && (event.second & kItemCreated) != 0;
    }));
    monitor.stop();
  }
}

TEST(LinuxFileMonitorStart, WithoutAFolderOrOnAMissingOneNothingRuns) {
  LogCapture capture;
  auto pool = std::make_shared<bv::qsk::BroadcastSignalPool>();
  LinuxFileMonitor monitor(pool);
  monitor.start("");
  // Checked without waiting: the empty path must be refused before start returns. The missing
  // folder below may be logged later, so that check waits.
  EXPECT_EQ(capture.count(logger::ERROR, "Missing folder path"), 1u);
  monitor.stop();

  TempDir dir;
  monitor.start((dir / "not-there").string());
  EXPECT_TRUE(brevanto::test::wait_until([&] {
    return capture.count(logger::ERROR, "Could not start event monitor for folder: ") == 1;
  }));
  monitor.stop();
}

// The user's inotify watches set to three in a namespace of its own: the
// folder and two of its subfolders get a watch, the rest are looked through.
TEST(LinuxFileMonitorWatchLimit, FoldersBeyondTheLimitAreLookedThroughAndNothingIsLost) {
  // The limit under /proc/sys/user belongs to a user namespace, so it has to be written after
  // entering the private one.
  RUN_IN_PRIVATE_USERNS();
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << 3;
    // The stream buffers the number, so a refusal by the kernel shows only at the flush.
    ASSERT_TRUE(limit.flush()) << "cannot set the namespace's watch limit";
  }
  TempDir folder;
  const std::vector<std::string> subfolders{"a", "b", "c", "d"};
  for (const auto& name : subfolders) fs::create_directory(folder / name);
  auto pool = std::make_shared<bv::qsk::BroadcastSignalPool>();
  EventRecorder events(pool, FILE_EVENTS);
  auto control = std::make_shared<HeldEvents>();
  LogCapture capture;
  brevanto::test::ScopedLoggerLevel level("FileMonitor", logger::WARN);
  LinuxFileMonitor monitor(pool, control->factory(), milliseconds(200));
  monitor.start(folder.str());
  ASSERT_TRUE(control->awaitWatching(1));
  // The folder and its four subfolders want five watches and get three. Two are refused, but the
  // warning must come once, and before watching is announced.
  EXPECT_EQ(capture.count(logger::WARN, "max_user_watches"), 1u);

  for (const auto& name : subfolders) folder.write(name + "/new.txt", name);
  // With no watch left, "e" is seen through the folder's own watch, while "e/f" and its file can
  // only be found by looking through.
  fs::create_directories(folder / "e/f");
  folder.write("e/f/deep.txt", "");
  for (const auto& name : {"a/new.txt", "b/new.txt", "c/new.txt", "d/new.txt", "e/f/deep.txt"}) {
    const std::string wanted = (folder / name).string();
    EXPECT_TRUE(events.awaitEntry([&](const RecordedEvent& event) {
      // Any flags will do: whether a file was reported through a watch or found by a listing, its
      // path must turn up.
      return event.first == wanted;
    })) << name;
  }
  monitor.stop();
  pool->stopAll();
}

}  // namespace
