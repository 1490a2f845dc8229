/*
 * Checks that lists of file events arriving close together leave as one batch, broadcast as
 * PENDING_EVENTS one interval after the first list. The fixture registers a hand-driven clock as
 * the task scheduler, so the interval passes only when a test advances it. Lists enter either by a
 * direct call or through a FILE_EVENTS broadcast, which arrives on the pool's workers and has to
 * be waited for before the clock moves. A recorder on the same pool collects the batches, and
 * drain() hands them to the test.
 */
#include "user/autodelivery/file_event_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "tests/support/manual_task_scheduler.h"
#include "tests/user/autodelivery/signal_recorders.h"

namespace {

using brevanto::test::EventRecorder;
using brevanto::test::flatten;
using brevanto::test::ManualTaskScheduler;
using brevanto::test::RecordedEvent;
using std::chrono::milliseconds;
using namespace file_event_flag;

constexpr std::uint32_t kInterval = 2;

FileEventList listOf(const std::vector<RecordedEvent>& entries) {
  FileEventList list;
  for (const auto& [path, flags] : entries) list.emplace_back(fileops::FilePath(path), flags);
  return list;
}

class FileEventSchedulerTest : public ::testing::Test {
 protected:
  // The clock is registered before the scheduler starts, so it is there whenever the scheduler
  // asks the container for it.
  FileEventSchedulerTest() {
    ioc::Container::add<TaskScheduler>(clock_);
    scheduler_->start();
  }
  // Sources stop before what they use: first the scheduler, then the pool while the recorder still
  // exists, and the container last.
  ~FileEventSchedulerTest() override {
    scheduler_->stop();
    pool_->stopAll();
    ioc::Container::clear();
  }

  std::shared_ptr<ManualTaskScheduler> clock_ = std::make_shared<ManualTaskScheduler>();
  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool_ =
      std::make_shared<bv::qsk::BroadcastSignalPool>();
  std::shared_ptr<FileEventScheduler> scheduler_ =
      std::make_shared<FileEventScheduler>(kInterval, pool_);
  EventRecorder batches_{pool_, PENDING_EVENTS};
};

TEST_F(FileEventSchedulerTest, ListsWithinTheIntervalGoOutAsOneBatchOneIntervalAfterTheFirst) {
  scheduler_->handlePendingEvent(listOf({{"/w/a", kItemCreated}}));
  clock_->advance(milliseconds(500));
  scheduler_->handlePendingEvent(listOf({{"/w/b", kItemCreated}, {"/w/a", kItemModified}}));
  clock_->advance(milliseconds(500));
  scheduler_->handlePendingEvent(listOf({{"/w/a", kItemRemoved}}));

  // The lists came at 0, 500 and 1000 ms, so the batch is due at 2000. This step reaches 1999 and
  // the next one 2000; a wait restarted by each list would end only at 3000.
  clock_->advance(milliseconds(999));
  EXPECT_TRUE(batches_.drain().empty())
      << "later events must not push the hand-over back, nor bring it forward";
  clock_->advance(milliseconds(1));
  const auto handed = batches_.drain();
  ASSERT_EQ(handed.size(), 1u);
  // Events of one path are not merged: /w/a is there three times, each in its place of arrival.
  const std::vector<RecordedEvent> arrivalOrder{{"/w/a", kItemCreated},
                                                {"/w/b", kItemCreated},
                                                {"/w/a", kItemModified},
                                                {"/w/a", kItemRemoved}};
  EXPECT_EQ(handed[0], arrivalOrder);
  EXPECT_EQ(clock_->delays(), std::vector<std::uint32_t>{kInterval})
      << "one task per batch, however many lists";
}

TEST_F(FileEventSchedulerTest, AListAfterAHandOverStartsANewBatch) {
  scheduler_->handlePendingEvent(listOf({{"/w/a", kItemCreated}}));
  clock_->advance(std::chrono::seconds(kInterval));
  // Deliveries of separate broadcasts may overtake each other on the pool's
  // workers; batches are an interval apart, so the first has arrived by now.
  ASSERT_TRUE(batches_.awaitEntries(1));
  scheduler_->handlePendingEvent(listOf({{"/w/b", kItemCreated}}));
  // The first task has run, so the one waiting now belongs to the second batch.
  EXPECT_EQ(clock_->pending(), 1u);
  clock_->advance(std::chrono::seconds(kInterval));

  const auto handed = batches_.drain();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0], (std::vector<RecordedEvent>{{"/w/a", kItemCreated}}));
  EXPECT_EQ(handed[1], (std::vector<RecordedEvent>{{"/w/b", kItemCreated}}));
}

TEST_F(FileEventSchedulerTest, ListsArriveThroughTheMonitorsSignal) {
  pool_->broadcast(FILE_EVENTS, listOf({{"/w/a", kItemCreated}}));
  // The broadcast may return before a worker has delivered the list. Advancing before the task
  // exists would use up the interval, and the batch would not come due in this test.
  ASSERT_TRUE(brevanto::test::wait_until([&] { return clock_->pending() == 1; }));
  clock_->advance(std::chrono::seconds(kInterval));
  EXPECT_EQ(flatten(batches_.drain()), (std::vector<RecordedEvent>{{"/w/a", kItemCreated}}));
}

TEST_F(FileEventSchedulerTest, StopCancelsAWaitingHandOverAndHearsNoMore) {
  scheduler_->handlePendingEvent(listOf({{"/w/a", kItemCreated}}));
  scheduler_->stop();
  // The task itself is gone from the clock, not merely without effect when it comes due.
  EXPECT_EQ(clock_->pending(), 0u);

  // Nobody listens on FILE_EVENTS any more: this reaches nothing.
  pool_->broadcast(FILE_EVENTS, listOf({{"/w/b", kItemCreated}}));
  clock_->advance(std::chrono::seconds(10 * kInterval));
  EXPECT_TRUE(batches_.drain().empty());
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(FileEventSchedulerTest, ASchedulerReleasedWithoutAStopHearsNothing) {
  scheduler_->handlePendingEvent(listOf({{"/w/a", kItemCreated}}));
  // Drops the fixture's hold without a stop. The task is still waiting in the clock, and must not
  // keep the scheduler alive or reach into it once it is gone.
  scheduler_.reset();
  pool_->broadcast(FILE_EVENTS, listOf({{"/w/b", kItemCreated}}));
  clock_->advance(std::chrono::seconds(kInterval));  // the waiting task finds nobody
  EXPECT_TRUE(batches_.drain().empty());
  scheduler_ = std::make_shared<FileEventScheduler>(kInterval, pool_);  // for the fixture's stop
}

// Lists keep arriving on the signal's workers while hand-overs run on the
// test's thread: every event goes out once, none is kept back.
TEST_F(FileEventSchedulerTest, NoEventIsLostOrRepeatedWhileListsArriveDuringHandOvers) {
  constexpr int kLists = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kLists; ++i) {
      pool_->broadcast(FILE_EVENTS, listOf({{"/w/" + std::to_string(i), kItemCreated}}));
    }
  });
  // Counts what has arrived without taking it, so that the drain at the end still sees the whole
  // run.
  auto delivered = [&] { return flatten(batches_.broadcasts()).size(); };
  const auto deadline = std::chrono::steady_clock::now() + brevanto::test::kWaitBound;
  // The deadline turns a lost event into a failed count below instead of an endless loop.
  while (delivered() < static_cast<size_t>(kLists) && std::chrono::steady_clock::now() < deadline) {
    // Eight of these steps make one interval, so batches fall due in between while the producer is
    // still sending.
    clock_->advance(milliseconds(250));
    std::this_thread::yield();
  }
  producer.join();
  // One more full interval brings out a batch that is still waiting, and with it any late repeat.
  clock_->advance(std::chrono::seconds(kInterval));
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& [path, flags] : flatten(batches_.drain())) {
    seen.insert(path);
    ++total;
  }
  // Both counts are needed: with one event lost and another sent twice the total would still be
  // 2000, but only 1999 paths would be seen.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLists));
  EXPECT_EQ(total, static_cast<size_t>(kLists)) << "an event was handed over twice";
  EXPECT_EQ(clock_->pending(), 0u);
}

}  // namespace
