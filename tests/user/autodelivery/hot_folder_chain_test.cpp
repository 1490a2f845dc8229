// The folder monitor, the file event scheduler and the file event generator
// together on real folders, with the task scheduler's second shortened: what
// a user drops into a watched folder is released once, when it is complete.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"
#include "tests/support/child_test.h"
#include "tests/support/held_event_source.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/autodelivery/signal_recorders.h"
#include "user/autodelivery/file_event_scheduler.h"
#include "user/autodelivery/hot_folder_generator.h"
#include "user/autodelivery/linux_app_file_event_generator.h"
#include "user/autodelivery/linux_file_monitor.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::EventRecorder;
using brevanto::test::HeldEvents;
using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::RecordedEvent;
using brevanto::test::TempDir;
using namespace file_event_flag;

// One second of the task scheduler: batches go out 2 "seconds" after their
// first event and files are first looked at 1 "second" later.
constexpr std::chrono::milliseconds kSecond{100};

// Each release as the hot folder generator would take it: the path and the
// file's size at that moment.
class Releases {
 public:
  explicit Releases(const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool) {
    pool->connect(READY_FILES,
                  std::function<void(const std::vector<fileops::FilePath>&)>(
                      [this](const std::vector<fileops::FilePath>& files) { record(files); }));
  }

  bool await(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return sizes_.count(path) != 0; });
  }
  bool awaitCount(size_t paths) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return sizes_.size() >= paths; });
  }
  // Every release of the path, with the size the file had then.
  std::vector<std::uintmax_t> of(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sizes_.find(path);
    return found == sizes_.end() ? std::vector<std::uintmax_t>() : found->second;
  }
  std::map<std::string, std::vector<std::uintmax_t>> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  void record(const std::vector<fileops::FilePath>& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& file : files) {
      std::error_code error;
      const auto size = fs::file_size(file.toString(), error);
      sizes_[file.toString()].push_back(error ? 0 : size);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::uintmax_t>> sizes_;
};

class HotFolderChainTest : public ::testing::Test {
 protected:
  HotFolderChainTest() {
    EXPECT_TRUE(brevanto::test::registerJsonConfig(config_, R"({"file-detection-retry": 4})"));
    tasks_->start();
    ioc::Container::add<TaskScheduler>(tasks_);
    scheduler_->start();
    generator_->observeBufferEvent();
    monitor_->start(folder_.str());
    EXPECT_TRUE(control_->awaitWatching(1));
  }
  ~HotFolderChainTest() override {
    // In the hot folder generator's order.
    pool_->remove(READY_FILES);
    monitor_->stop();
    generator_->stopObserving();
    scheduler_->stop();
    pool_->stopAll();
    tasks_->stop();
    ioc::Container::clear();
  }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // Drops a file and waits for its release: whatever was released before it
  // was complete earlier, so it is in too.
  void settle(const std::string& sentinel) {
    folder_.write(sentinel, "");
    EXPECT_TRUE(releases_.await(path(sentinel)));
  }

  TempDir config_;
  TempDir folder_;
  std::shared_ptr<TaskScheduler> tasks_ = std::make_shared<TaskScheduler>(kSecond);
  std::shared_ptr<HeldEvents> control_ = std::make_shared<HeldEvents>();
  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool_ =
      std::make_shared<bv::qsk::BroadcastSignalPool>();
  Releases releases_{pool_};
  std::shared_ptr<FileEventScheduler> scheduler_ = std::make_shared<FileEventScheduler>(2, pool_);
  std::shared_ptr<LinuxAppFileEventGenerator> generator_ =
      std::make_shared<LinuxAppFileEventGenerator>(pool_);
  std::unique_ptr<LinuxFileMonitor> monitor_ =
      std::make_unique<LinuxFileMonitor>(pool_, control_->factory());
};

TEST_F(HotFolderChainTest, ASlowWriterIsNotReleasedUntilItCloses) {
  const std::string file = path("recording.wav");
  const std::string block(16 * 1024, 'w');
  {
    std::ofstream out(file, std::ios::binary);
    // Writes over three seconds, pausing longer than a check each time: the
    // size holds still between writes while the file stays open.
    for (int i = 0; i < 12; ++i) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      out.flush();
      std::this_thread::sleep_for(kSecond * 5 / 2);
      ASSERT_TRUE(releases_.of(file).empty())
          << "released while still being written, after " << i + 1 << " blocks";
    }
  }
  ASSERT_TRUE(releases_.await(file));
  settle("sentinel");
  EXPECT_EQ(releases_.of(file), std::vector<std::uintmax_t>{12 * block.size()});
}

TEST_F(HotFolderChainTest, ACopyOfALargeFileIsReleasedOnceAndWhole) {
  TempDir source;
  const auto original = source / "disk.img";
  {
    std::ofstream out(original, std::ios::binary);
    const std::string block = brevanto::test::patterned_bytes(1 << 20);
    for (int i = 0; i < 256; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ASSERT_TRUE(brevanto::test::run_program({"/bin/cp", original.string(), path("disk.img")}));
  ASSERT_TRUE(releases_.await(path("disk.img")));
  settle("sentinel");
  EXPECT_EQ(releases_.of(path("disk.img")), std::vector<std::uintmax_t>{fs::file_size(original)});
}

TEST_F(HotFolderChainTest, ASaveThroughATemporaryFileReleasesOnlyTheSavedName) {
  folder_.write("report.docx", "version one");
  ASSERT_TRUE(releases_.await(path("report.docx")));
  // Saved again as editors do: a new file beside it, renamed over it.
  folder_.write(".~report.docx.tmp", "version two, longer");
  fs::rename(path(".~report.docx.tmp"), path("report.docx"));
  ASSERT_TRUE(
      brevanto::test::wait_until([&] { return releases_.of(path("report.docx")).size() == 2; }));
  settle("sentinel");
  EXPECT_TRUE(releases_.of(path(".~report.docx.tmp")).empty());
  EXPECT_EQ(releases_.of(path("report.docx")).size(), 2u) << "each version once";
}

TEST_F(HotFolderChainTest, ExcludedNamesStayBehind) {
  folder_.write(".DS_Store", "");
  folder_.write("Thumbs.db", "");
  folder_.write("album/desktop.ini", "");
  folder_.write("album/photo.jpg", "photo");
  settle("sentinel");
  const auto released = releases_.all();
  EXPECT_EQ(released.count(path(".DS_Store")), 0u);
  EXPECT_EQ(released.count(path("Thumbs.db")), 0u);
  EXPECT_EQ(released.count(path("album/desktop.ini")), 0u);
  EXPECT_EQ(released.count(path("album/photo.jpg")), 1u);
}

TEST_F(HotFolderChainTest, AFolderFilledBeforeItsWatchIsReleasedFileByFile) {
  control_->hold();
  folder_.write("project/readme.txt", "r");
  folder_.write("project/src/main.cpp", "m");
  folder_.write("project/src/empty/.keep-me", "");
  control_->release();
  settle("sentinel");
  for (const auto& name :
       {"project/readme.txt", "project/src/main.cpp", "project/src/empty/.keep-me"}) {
    EXPECT_EQ(releases_.of(path(name)).size(), 1u) << name;
  }
  EXPECT_TRUE(releases_.of(path("project")).empty()) << "a folder goes as its files";
}

TEST_F(HotFolderChainTest, DroppedEventsLoseNoFileAndRepeatNone) {
  int queueLength = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLength;
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify queue length " << queueLength;
  EventRecorder events(pool_, FILE_EVENTS);  // beside the scheduler
  const int files = queueLength / 2 + 100;
  control_->hold();
  for (int i = 0; i < files; ++i) folder_.write(std::to_string(i) + ".dat", std::to_string(i));
  control_->release();

  EXPECT_TRUE(events.awaitEntry([&](const RecordedEvent& event) {
    return event.first == folder_.str() && event.second == (kMustScanSubDirs | kUserDropped);
  }));
  ASSERT_TRUE(releases_.awaitCount(static_cast<size_t>(files)));
  settle("sentinel");
  int missing = 0;
  int repeated = 0;
  for (int i = 0; i < files; ++i) {
    const size_t times = releases_.of(path(std::to_string(i) + ".dat")).size();
    missing += times == 0;
    repeated += times > 1;
  }
  EXPECT_EQ(missing, 0) << "of " << files;
  EXPECT_EQ(repeated, 0) << "of " << files;
}

// A hot folder its owner lets go while the folder's release is with the
// transfer callback: the release's own hold is then the last, and the whole
// chain ends on that release's thread, once the callback returns; that
// thread ends instead of joining itself.
TEST(HotFolderGeneratorLifetime, LetGoDuringAReleaseItEndsOnTheReleasesThreadAfterIt) {
  TempDir config;
  ASSERT_TRUE(brevanto::test::registerJsonConfig(config, R"({"file-detection-retry": 2})"));
  auto tasks = std::make_shared<TaskScheduler>(std::chrono::milliseconds(20));
  tasks->start();
  ioc::Container::add<TaskScheduler>(tasks);
  TempDir folder;
  Latch handed, letGo;
  auto releaseThreadEnded = std::make_shared<Latch>();
  auto generator = std::make_shared<HotFolderGenerator>();
  const std::weak_ptr<HotFolderGenerator> watched = generator;
  generator->setTransferCallback(
      [&, releaseThreadEnded](const std::vector<fileops::FilePath>&, bool) {
        if (handed.is_open()) return true;
        brevanto::test::open_at_thread_end(releaseThreadEnded);
        handed.open();
        letGo.wait();
        return true;
      });
  generator->startMonitor(folder.str());
  // The watches are set up on the monitor's thread: probe until one goes.
  int probes = 0;
  ASSERT_TRUE(brevanto::test::wait_until([&] {
    folder.write("probe-" + std::to_string(++probes), "p");
    return handed.is_open();
  }));
  generator.reset();
  letGo.open();
  EXPECT_TRUE(releaseThreadEnded->wait()) << "the release's thread did not end";
  EXPECT_TRUE(watched.expired());
  tasks->stop();
  ioc::Container::clear();
}

}  // namespace
