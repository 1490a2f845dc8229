/*
 * Exercises the generator that watches a folder and announces files once they are complete.
 * Batches of path and flag pairs go in; the generator reads them as present or gone, schedules a
 * check for what is present, and broadcasts READY_FILES when a check finds the file closed and its
 * size unchanged. A scheduler moved by hand replaces real waiting, so delays can be tested to the
 * millisecond. The generator remembers pending checks and released versions between batches, which
 * is why the order of writes, batches and clock steps matters in almost every case.
 */
#include "user/autodelivery/linux_app_file_event_generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "tests/support/manual_task_scheduler.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/user/autodelivery/signal_recorders.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::flatten;
using brevanto::test::ManualTaskScheduler;
using brevanto::test::ReleaseRecorder;
using brevanto::test::tally;
using brevanto::test::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace file_event_flag;

constexpr unsigned kPresent = AppFileEventGenerator::kPresent;
constexpr unsigned kGone = AppFileEventGenerator::kGone;

// --- Reading the flags -----------------------------------------------------

struct KindCase {
  // One flag word and whether the path exists now, with the kinds expected from them. A rename
  // says nothing about its direction, so existence decides between moved in and moved out. When
  // several kinds result, their order counts too: created before removed before renamed.
  const char* shows;
  unsigned flags;
  bool exists;
  std::vector<unsigned> kinds;
};

// clang-format off
const KindCase kKindCases[] = {
    {"a created file is present",                      kItemCreated,                 true,  {kPresent}},
    {"a written file is present",                      kItemModified,                true,  {kPresent}},
    {"an attribute change counts as present",          kItemInodeMetaMod,            true,  {kPresent}},
    {"created and written: one entry",                 kItemCreated | kItemModified, true,  {kPresent}},
    {"a removed file is gone",                         kItemRemoved,                 false, {kGone}},
    {"removed but there again: nothing",               kItemRemoved,                 true,  {}},
    {"renamed and there: moved in",                    kItemRenamed,                 true,  {kPresent}},
    {"renamed and not there: moved out",               kItemRenamed,                 false, {kGone}},
    {"made and removed in one word",                   kItemCreated | kItemRemoved,  false, {kPresent, kGone}},
    {"made, removed and moved away",                   kItemCreated | kItemRemoved | kItemRenamed, false,
                                                                                            {kPresent, kGone, kGone}},
    {"a folder's creation reads as any creation",      kItemCreated | kItemIsDir,    true,  {kPresent}},
    {"dropped events stand for no path",               kMustScanSubDirs | kUserDropped, true, {}},
    {"no flag the generator reads",                    kItemIsDir,                   true,  {}},
};
// clang-format on

TEST(FileEventKinds, EachFlagWordStandsForItsKinds) {
  for (const KindCase& c : kKindCases) {
    // Existence is passed in rather than looked up, so these rows need no files on disk.
    EXPECT_EQ(LinuxAppFileEventGenerator::eventKinds(c.flags, c.exists), c.kinds) << c.shows;
  }
}

// --- The generator on a clock the test moves --------------------------------

class FileEventGeneratorTest : public ::testing::Test {
 protected:
  // Has to equal "file-detection-retry" in the constructor's configuration.
  static constexpr std::uint32_t kLongestPause = 8;

  // Members are built before this body runs, generator_ among them, so its constructor cannot
  // count on the configuration or the clock. Both are registered before observeBufferEvent, after
  // which events may arrive.
  FileEventGeneratorTest() {
    EXPECT_TRUE(brevanto::test::registerJsonConfig(
        config_, R"({"file-detection-retry": 8, "automatic-exclusion-list": ["Skip.me"]})"));
    ioc::Container::add<TaskScheduler>(clock_);
    generator_->observeBufferEvent();
  }
  // Writers are closed and waiting checks cancelled before the pool stops and the container is
  // emptied. The container is shared by the whole process, so a clock left in it would reach the
  // next test.
  ~FileEventGeneratorTest() override {
    for (int fd : open_) ::close(fd);
    generator_->stopObserving();
    pool_->stopAll();
    ioc::Container::clear();
  }

  // An empty name stands for the watched folder itself, as the rescan batches use it.
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  std::string write(const std::string& name, const std::string& content = "content") {
    return folder_.write(name, content).string();
  }
  // Keeps the file open for writing, as a writer still at work does.
  int holdOpen(const std::string& name) {
    // Opened without O_TRUNC and never written to, so content and size stay as they were. The open
    // descriptor alone is what holds the release back.
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    open_.push_back(fd);
    return fd;
  }
  void closeWriter(int fd) {
    // Forgotten before it is closed, or the destructor would close the number again, which by then
    // could belong to another file.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  // Calls the generator directly instead of going through the signal pool, so the batch has been
  // handled when this returns.
  void batch(const std::vector<std::pair<std::string, unsigned>>& events) {
    FileEventList list;
    for (const auto& [name, flags] : events)
      list.emplace_back(fileops::FilePath(path(name)), flags);
    generator_->handlePendingEvents(list);
  }
  // The paths released since the last call.
  std::vector<std::string> released() { return flatten(releases_.drain()); }

  TempDir config_;
  TempDir folder_;
  std::vector<int> open_;
  std::shared_ptr<ManualTaskScheduler> clock_ = std::make_shared<ManualTaskScheduler>();
  // Declared before generator_ and releases_, whose initialisers use it; members are built in the
  // order of declaration.
  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool_ =
      std::make_shared<bv::qsk::BroadcastSignalPool>();
  std::shared_ptr<LinuxAppFileEventGenerator> generator_ =
      std::make_shared<LinuxAppFileEventGenerator>(pool_);
  ReleaseRecorder releases_{pool_, READY_FILES};
};

TEST_F(FileEventGeneratorTest, AStillClosedFileIsReleasedOneSecondAfterItsBatchAndNotBefore) {
  const std::string file = write("report.pdf");
  batch({{"report.pdf", kItemCreated}, {"report.pdf", kItemModified}});

  // One millisecond short of the delay, so that a check made too early is caught.
  clock_->advance(milliseconds(999));
  EXPECT_TRUE(released().empty());
  clock_->advance(milliseconds(1));
  const auto broadcasts = releases_.drain();
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0], std::vector<std::string>{file})
      << "created and written in one batch: one entry";
}

TEST_F(FileEventGeneratorTest, WhatABatchMadeAndRemovedIsNotLookedAt) {
  // The file is never created on disk; the flags alone tell that it came and went. The later gone
  // entry has to cancel the present ones from the same batch.
  batch({{"temp.part", kItemCreated}, {"temp.part", kItemModified}, {"temp.part", kItemRemoved}});
  EXPECT_EQ(clock_->pending(), 0u) << "no check is made for a file the batch saw go";
  clock_->advance(seconds(60));
  EXPECT_TRUE(released().empty());
}

TEST_F(FileEventGeneratorTest, ARenameInIsPresentAndARenameOutCancelsTheWaitingCheck) {
  TempDir outside;
  const std::string movedIn = path("moved-in.txt");
  // Moved from outside the watched folder, so a rename is the single event the generator would see
  // for it.
  fs::rename(outside.write("moved-in.txt", "in"), movedIn);
  write("moved-out.txt");
  batch({{"moved-in.txt", kItemRenamed}, {"moved-out.txt", kItemCreated}});
  // The file has to leave before the second batch is handled. Existence is read at that moment,
  // and a path still there would count as moved in.
  fs::rename(path("moved-out.txt"), outside / "moved-out.txt");
  batch({{"moved-out.txt", kItemRenamed}});

  clock_->advance(seconds(60));
  EXPECT_EQ(released(), std::vector<std::string>{movedIn});
}

TEST_F(FileEventGeneratorTest, ExcludedNamesAreNeverReleased) {
  write(".DS_Store");
  write("skip.ME");  // configured as "Skip.me": names are compared without case
  write("Thumbs.db");
  const std::string kept = write("keep.txt");
  // This one is never named in the batch. It is found by going through the album folder, so the
  // exclusion has to apply to a folder's contents as well as to reported paths. Its name is not in
  // the configured list either, nor are .DS_Store and Thumbs.db.
  write("album/desktop.ini");
  const std::string inAlbum = write("album/photo.jpg");
  batch({{".DS_Store", kItemCreated},
         {"skip.ME", kItemModified},
         {"Thumbs.db", kItemRenamed},
         {"keep.txt", kItemCreated},
         {"album", kItemCreated | kItemIsDir}});

  clock_->advance(seconds(1));
  auto all = released();
  // Sorted because the order of the two releases is not what is being tested.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{inAlbum, kept}));
}

TEST_F(FileEventGeneratorTest, AFileStillOpenForWritingIsLookedAtOnAGrowingPauseUntilItIsClosed) {
  const std::string file = write("movie.mov", "first frames");
  const int writer = holdOpen("movie.mov");
  batch({{"movie.mov", kItemCreated}});

  // One second, then 1, 2, 4, 8 and never longer than "file-detection-retry".
  const std::vector<std::uint32_t> pauses{1, 1, 2, 4, 8, 8, 8};
  for (std::uint32_t pause : pauses) {
    // Each step is exactly as long as the waiting delay, so every turn runs one check, which finds
    // the file open and schedules the next.
    clock_->advance(seconds(pause));
    EXPECT_TRUE(released().empty());
  }
  // Seven checks but eight delays: the last 8 belongs to the check that is still waiting.
  EXPECT_EQ(clock_->delays(), (std::vector<std::uint32_t>{1, 1, 2, 4, 8, 8, 8, 8}))
      << "it is never given up";

  closeWriter(writer);
  // Closing the file triggers nothing by itself. The release comes with the check already
  // scheduled, at most the longest pause later.
  clock_->advance(seconds(kLongestPause));
  EXPECT_EQ(released(), std::vector<std::string>{file});
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(FileEventGeneratorTest, AGrowingFileIsReleasedOnceItsSizeHoldsStill) {
  const std::string file = write("log.txt", "0123456789");
  batch({{"log.txt", kItemModified}});
  // Written again after the batch and closed: the size moved during the wait.
  write("log.txt", "01234567890123456789");

  // The batch saw 10 bytes and this check finds 20, so the file is held back although nobody has
  // it open.
  clock_->advance(seconds(1));
  EXPECT_TRUE(released().empty());
  // Now 20 bytes are compared with 20, and the file may go.
  clock_->advance(seconds(1));
  EXPECT_EQ(released(), std::vector<std::string>{file});
}

TEST_F(FileEventGeneratorTest, EachVersionOfAFileIsReleasedOnce) {
  const std::string file = write("notes.txt", "one");
  batch({{"notes.txt", kItemCreated}});
  clock_->advance(seconds(1));
  ASSERT_EQ(released(), std::vector<std::string>{file});

  // A change of attributes, or a rescan that reports everything: the same
  // version, not released again.
  ::chmod(file.c_str(), 0600);
  // Changed permissions must not make a new version, or each chmod would send the file again.
  batch({{"notes.txt", kItemInodeMetaMod}});
  // The entry with the dropped-events flags yields no kind of its own. A rescan reports existing
  // files as created, so the record of released versions is what prevents a second release.
  batch({{"", kMustScanSubDirs | kUserDropped}, {"notes.txt", kItemCreated}});
  clock_->advance(seconds(1));
  EXPECT_TRUE(released().empty());

  // The new text has another length as well as other content, which makes it plainly a different
  // version.
  write("notes.txt", "two, longer");
  batch({{"notes.txt", kItemModified}});
  clock_->advance(seconds(1));
  EXPECT_EQ(released(), std::vector<std::string>{file}) << "a new version goes again";
}

TEST_F(FileEventGeneratorTest, AFileWhoseUploadFailedIsReleasedByTheNextLookUnlessNewerWent) {
  struct Case {
    const char* shows;
    bool changedSince;  // a newer version was released after the failed one
    bool releasedAgain;
  };
  const Case cases[] = {
      {"the version that failed", false, true},
      {"an older version failed: the newer one stays released", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // The generator outlives each row and remembers released paths, so every row needs a name of
    // its own.
    const std::string name = "upload-" + std::to_string(++n) + ".txt";
    const std::string file = write(name, "one");
    batch({{name, kItemCreated}});
    clock_->advance(seconds(1));
    ASSERT_EQ(released(), std::vector<std::string>{file});
    // Read before the file changes, so it describes the version that was just released.
    const auto sent = DeliveredFiles::versionOf(file);
    ASSERT_TRUE(sent.has_value());
    if (c.changedSince) {
      write(name, "two, longer");
      batch({{name, kItemModified}});
      clock_->advance(seconds(1));
      ASSERT_EQ(released(), std::vector<std::string>{file});
    }

    // The entry names a path and a version. In the second row the remembered version is already
    // the newer one, so the older entry must not erase it, and the rescan finds nothing to send.
    generator_->forgetReleased({DeliveredFiles::Entry{file, *sent}});
    EXPECT_EQ(clock_->pending(), 0u) << "forgetting looks at nothing by itself";
    // A rescan reports everything.
    batch({{"", kMustScanSubDirs | kUserDropped}, {name, kItemCreated}});
    clock_->advance(seconds(1));
    // Tells the two rows apart: forgotten, the same content goes again; not forgotten, the rescan
    // stays silent.
    EXPECT_EQ(released(),
              c.releasedAgain ? std::vector<std::string>{file} : std::vector<std::string>{});
  }
}

TEST_F(FileEventGeneratorTest, ANewerBatchTakesOverAPathsCheck) {
  const std::string file = write("big.iso", "part");
  const int writer = holdOpen("big.iso");
  batch({{"big.iso", kItemCreated}});
  clock_->advance(seconds(1));  // still open: a retry waits
  // Time is now 1.5 seconds, and the retry from the first check is due at 2 seconds.
  clock_->advance(milliseconds(500));
  closeWriter(writer);
  // Starts a new check due at 2.5 seconds in place of that retry. If both ran, the file could be
  // announced twice.
  batch({{"big.iso", kItemModified}});  // the close, reported in the next batch

  clock_->advance(seconds(60));
  // Counts the releases per path, so a duplicate would show as 2.
  EXPECT_EQ(tally(released()), (std::map<std::string, int>{{file, 1}}));
}

TEST_F(FileEventGeneratorTest, AFolderIsReleasedAsItsFilesOnceEveryOneIsComplete) {
  const std::string a = write("shoot/a.raw");
  const std::string b = write("shoot/b.raw");
  const std::string c = write("shoot/day2/c.raw");
  const int writer = holdOpen("shoot/b.raw");
  // Just the folder is reported, as when a filled folder is moved in. Its files, including those
  // in day2, have to be found by looking inside.
  batch({{"shoot", kItemRenamed | kItemIsDir}});

  clock_->advance(seconds(1));
  EXPECT_TRUE(released().empty()) << "nothing of the folder goes while one of its files is written";
  // The other two files were complete at the first check, but had to wait for this one. The retry
  // one second later finds all three closed.
  closeWriter(writer);
  clock_->advance(seconds(1));
  const auto broadcasts = releases_.drain();
  ASSERT_EQ(broadcasts.size(), 1u) << "the folder's files go together";
  auto files = broadcasts[0];
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{a, b, c}));
}

TEST_F(FileEventGeneratorTest, AnEmptyFolderIsReleasedAsItself) {
  // The inner folder holds no files either, so there is nothing to announce but the reported
  // folder. The inner one is not announced separately.
  fs::create_directories(folder_ / "empty/inner");
  batch({{"empty", kItemCreated | kItemIsDir}});
  clock_->advance(seconds(1));
  EXPECT_EQ(released(), std::vector<std::string>{path("empty")});
}

TEST_F(FileEventGeneratorTest, LinksAndPathsThatWentAreDroppedNotRetried) {
  TempDir outside;
  // Both links lead out of the watched folder. Following either would announce content that does
  // not lie in it.
  fs::create_symlink(outside.write("secret.txt", "outside the folder"), folder_ / "link.txt");
  fs::create_directory_symlink(outside.path(), folder_ / "linked-folder");
  write("short-lived.tmp");
  batch({{"link.txt", kItemCreated},
         {"linked-folder", kItemCreated},
         {"short-lived.tmp", kItemCreated}});
  // Removed after the batch, with no event of its own, so it is the check that has to notice the
  // missing file.
  fs::remove(folder_ / "short-lived.tmp");

  clock_->advance(seconds(1));
  EXPECT_TRUE(released().empty());
  // An open file is tried again, but a link or a missing path is given up at once and leaves no
  // check behind.
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(FileEventGeneratorTest, StopObservingCancelsWaitingChecks) {
  write("late.txt");
  batch({{"late.txt", kItemCreated}});
  // The fixture's destructor calls this a second time, so stopping must be harmless when already
  // stopped.
  generator_->stopObserving();
  EXPECT_EQ(clock_->pending(), 0u);
  clock_->advance(seconds(10));
  EXPECT_TRUE(released().empty());
}

TEST_F(FileEventGeneratorTest, BatchesArriveThroughTheSchedulersSignal) {
  const std::string file = write("via-signal.txt");
  pool_->broadcast(PENDING_EVENTS, FileEventList{{fileops::FilePath(file), kItemCreated}});
  // The signal may be handled on another thread. The clock must not move until the check exists,
  // or the step would pass before there is anything to run.
  ASSERT_TRUE(brevanto::test::wait_until([&] { return clock_->pending() == 1; }));
  clock_->advance(seconds(1));
  EXPECT_EQ(released(), std::vector<std::string>{file});
}

// --- Folders and the entries inside them ------------------------------------

struct NestedCase {
  // Paths relative to the watched folder, given to removeNestedEvents in this order and expected
  // back in this order. An entry is dropped when it is a folder on disk and another entry lies
  // inside it.
  const char* shows;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

// On disk: d/f, d/e/g, x/ab, x/abc, x/a/ (a folder), x/a-b; "gone" is not there.
// clang-format off
const NestedCase kNestedCases[] = {
    {"a folder gives way to an entry inside it",    {"d", "d/f"},             {"d/f"}},
    {"whatever the order",                          {"d/f", "d"},             {"d/f"}},
    {"a folder alone stays",                        {"d"},                    {"d"}},
    {"only the deepest of a chain stays",           {"d", "d/e", "d/e/g"},    {"d/e/g"}},
    {"in any order",                                {"d/e/g", "d", "d/e"},    {"d/e/g"}},
    {"a folder with nothing of the list inside",    {"d", "d/e", "d/f"},      {"d/e", "d/f"}},
    {"a name that merely begins like another",      {"x/ab", "x/abc"},        {"x/ab", "x/abc"}},
    {"siblings that sort between a folder and its inside", {"x/a", "x/a-b"},  {"x/a", "x/a-b"}},
    {"a file is no folder",                         {"d/f", "d/f/ghost"},     {"d/f", "d/f/ghost"}},
    {"a folder that is gone is no folder",          {"gone", "gone/f"},       {"gone", "gone/f"}},
    {"the others keep their order",                 {"x/ab", "d", "d/f", "x/abc"}, {"x/ab", "d/f", "x/abc"}},
};
// clang-format on

TEST_F(FileEventGeneratorTest, NestedEventsGiveWayToTheMostSpecificPath) {
  write("d/f");
  write("d/e/g");
  write("x/ab");
  write("x/abc");
  // Made on its own because no file goes into it. Its neighbour x/a-b sorts before anything under
  // x/a/, as '-' comes before '/', so looking just at the next entry of a sorted list would not be
  // enough to find what lies inside a folder.
  fs::create_directories(folder_ / "x/a");
  write("x/a-b");
  for (const NestedCase& c : kNestedCases) {
    FileEventList list;
    for (const auto& name : c.in) list.emplace_back(fileops::FilePath(path(name)), kPresent);
    // Works on the list in place; what remains is turned back into relative names for the
    // comparison.
    generator_->removeNestedEvents(list);
    std::vector<std::string> kept;
    for (const auto& [entry, kind] : list)
      kept.push_back(fs::relative(entry.toString(), folder_.path()).string());
    EXPECT_EQ(kept, c.out) << c.shows;
  }
}

}  // namespace
