/*
 * Drives a scheduler that runs callbacks after a delay, and checks that each accepted task is
 * either run once or reported as not run. The constructor takes the length of one delay unit, so a
 * test can shrink a second to milliseconds or keep it real to prove that a stop does not sit out
 * the delay. Callbacks signal the test through latches, atomics and a locked record, and the rest
 * is read from captured log lines. Destroying the scheduler waits for running callbacks, which is
 * why tests reset it before they read final results.
 */
#include "framework/process/task_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::kWaitBound;
using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::wait_until;
using std::chrono::milliseconds;

// One second of delay lasts this long in the tests.
constexpr milliseconds kUnit{20};

class TaskSchedulerTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the log capture and levels are in place when
  // the scheduler starts. A test that swaps in another scheduler must start that one itself.
  TaskSchedulerTest() { scheduler_->start(); }

  // Declared before the scheduler and therefore destroyed after it, so lines logged during the
  // scheduler's destruction are still captured.
  LogCapture capture_;
  // Some tests count DEBUG and TRACE lines, such as "already stopped", so the level has to let
  // those through.
  ScopedLoggerLevel schedulerLevel_{"TaskScheduler", logger::TRACE};
  ScopedLoggerLevel taskLevel_{"ScheduledTask", logger::TRACE};
  std::unique_ptr<TaskScheduler> scheduler_ = std::make_unique<TaskScheduler>(kUnit);
};

// Records which callbacks ran, in order, and on which threads.
class Runs {
 public:
  // The returned callback points back at this object, which must outlive every task that holds
  // one. Name and thread are added under one lock, so equal indexes in the two lists belong to the
  // same run.
  std::function<void()> record(int name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(name);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  // Returns a copy made under the lock, because the test polls it while callbacks may still be
  // adding.
  std::vector<int> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> names_;
  std::vector<std::thread::id> threads_;
};

TEST_F(TaskSchedulerTest, TasksRunOnceInTheOrderOfTheirDelaysEachOnAThreadOfItsOwn) {
  // Delays far enough apart that no slow thread start can swap them.
  scheduler_ = std::make_unique<TaskScheduler>(milliseconds(100));
  scheduler_->start();
  Runs runs;
  Latch secondRan;
  std::atomic<bool> firstSawSecond{false};
  auto second = runs.record(2);
  auto first = runs.record(1);
  // Scheduled first but due last: 30 units of 100 ms are 3 s against 0.1 s for the other task. The
  // order {1, 2} therefore comes from the delays and not from the order of the calls.
  const std::string later = scheduler_->scheduleTask(30, [&] {
    second();
    secondRan.open();
  });
  // Still running when the second starts: each callback has a thread of its own.
  const std::string sooner = scheduler_->scheduleTask(1, [&] {
    first();
    // With one shared thread this wait would keep the second callback from running, and the false
    // result would fail the check after the reset.
    firstSawSecond = secondRan.wait();
  });
  ASSERT_EQ(later.size(), 36u) << "a UUID text";
  ASSERT_NE(later, sooner);
  ASSERT_TRUE(wait_until([&] { return runs.names().size() == 2; }));
  EXPECT_EQ(runs.names(), (std::vector<int>{1, 2}));
  EXPECT_NE(runs.threads()[0], std::this_thread::get_id());

  // A fired task leaves the scheduler by itself.
  for (const std::string& id : {later, sooner}) {
    EXPECT_TRUE(wait_until([&] { return capture_.contains("Stopping task: " + id); })) << id;
  }
  scheduler_->stopTask(later);  // gone already: nothing happens
  scheduler_.reset();  // waits for the callbacks
  EXPECT_TRUE(firstSawSecond);
  EXPECT_FALSE(capture_.contains("will not run"));
  EXPECT_EQ(runs.names().size(), 2u) << "each ran once";
}

TEST_F(TaskSchedulerTest, ADelayOfZeroBecomesOneSecond) {
  Latch ran;
  // Taken before the call, so the measured time covers the whole delay. Only a lower bound is
  // checked, since a busy machine can make the wait longer but not shorter.
  const auto scheduled = std::chrono::steady_clock::now();
  scheduler_->scheduleTask(0, [&] { ran.open(); });
  ASSERT_TRUE(ran.wait());
  EXPECT_GE(std::chrono::steady_clock::now() - scheduled, kUnit);
  EXPECT_EQ(capture_.count(logger::WARN, "Task delay is 0 which is too small. Setting delay to \"1\" seconds"), 1u);
}

TEST_F(TaskSchedulerTest, AStoppedTaskNeverRunsAndTheStopReturnsAtOnce) {
  scheduler_ = std::make_unique<TaskScheduler>(std::chrono::seconds(1));
  scheduler_->start();
  std::atomic<bool> ran{false};
  // With a unit of one second this task is due in an hour, so a stop that waited for it could not
  // pass the time check.
  const std::string id = scheduler_->scheduleTask(3600, [&] { ran = true; });
  const auto started = std::chrono::steady_clock::now();
  scheduler_->stopTask(id);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitBound);
  EXPECT_TRUE(capture_.contains("Received quit signal. ScheduledTask thread exited."));
  // Stopping an id twice, or one that was never given out, has to be harmless.
  scheduler_->stopTask(id);
  scheduler_->stopTask("never-scheduled");
  scheduler_.reset();
  EXPECT_FALSE(ran);
}

TEST_F(TaskSchedulerTest, StopEndsEveryWaitReportsWhatWillNotRunAndRefusesNewTasks) {
  scheduler_ = std::make_unique<TaskScheduler>(std::chrono::seconds(1));
  scheduler_->start();
  std::atomic<int> ran{0};
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(scheduler_->scheduleTask(3600, [&] { ++ran; }));
  // A task without a callback still gets an id. It is logged at once as not started and, like the
  // three waiting tasks, reported again when the scheduler stops.
  const std::string missing = scheduler_->scheduleTask(3600, nullptr);
  EXPECT_EQ(capture_.count(logger::DEBUG, "Will not start task: " + missing + " because callback is missing"), 1u);

  const auto started = std::chrono::steady_clock::now();
  scheduler_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWaitBound);
  ids.push_back(missing);
  for (const std::string& id : ids) {
    EXPECT_EQ(capture_.count(logger::INFO, "Task " + id + " will not run: the scheduler has stopped"), 1u) << id;
  }

  // After the stop an empty id is the caller's sign of refusal, matched by exactly one ERROR line.
  EXPECT_EQ(scheduler_->scheduleTask(1, [&] { ++ran; }), "");
  EXPECT_EQ(capture_.count(logger::ERROR, "Will not start task because app is trying to shut down"), 1u);
  scheduler_->stop();
  EXPECT_EQ(capture_.count(logger::TRACE, "already stopped"), 1u);
  scheduler_.reset();
  EXPECT_EQ(ran, 0);
}

// Tasks scheduled from another thread while the scheduler stops: each one
// either gets an id and is then either run or reported as not run, or is
// refused with the ERROR line. None is lost without a word.
TEST_F(TaskSchedulerTest, ATaskScheduledAsTheSchedulerStopsRunsOrIsReported) {
  std::atomic<int> ran{0};
  std::vector<std::string> ids;
  Latch scheduling;
  // Only this thread touches `ids` until its future is ready; the test reads the list after that,
  // so it needs no lock.
  auto scheduler = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      // The delays alternate between 1 and 2 units, 20 and 40 ms, so tasks can fall due around the
      // moment of the stop.
      ids.push_back(scheduler_->scheduleTask(1 + i % 2, [&] { ++ran; }));
      // Opens after the 21st call, so the stop meets tasks already scheduled while up to 179 more
      // calls are still to come.
      if (i == 20) scheduling.open();
    }
  });
  ASSERT_TRUE(scheduling.wait());
  scheduler_->stop();
  // The scheduling thread has to be finished before the reset below, because it calls through the
  // same pointer.
  ASSERT_EQ(scheduler.wait_for(kWaitBound), std::future_status::ready);
  scheduler_.reset();  // waits for callbacks still running

  int accepted = 0;
  int refused = 0;
  for (const std::string& id : ids) id.empty() ? ++refused : ++accepted;
  const auto notRun = static_cast<int>(capture_.count(logger::INFO, "will not run: the scheduler has stopped"));
  // If, say, 150 of the 200 calls got an id and 60 of those tasks ran, there must be 90 "will not
  // run" lines here and 50 ERROR lines below.
  EXPECT_EQ(ran + notRun, accepted);
  EXPECT_EQ(static_cast<int>(capture_.count(logger::ERROR, "Will not start task")), refused);
}

TEST_F(TaskSchedulerTest, ACallbackThatThrowsIsLoggedAndTheProcessGoesOn) {
  Latch after;
  const std::string id = scheduler_->scheduleTask(1, [] { throw std::runtime_error("boom"); });
  scheduler_->scheduleTask(2, [&] { after.open(); });
  ASSERT_TRUE(after.wait());
  // Each callback has its own thread, so the second one may finish before the first one's failure
  // is logged; hence the polling. An exception that left its thread would end the whole process
  // through std::terminate.
  EXPECT_TRUE(wait_until([&] { return capture_.count(logger::ERROR, "Task " + id + " failed: boom") == 1; }));
}

TEST_F(TaskSchedulerTest, NoCallbackOutlivesTheScheduler) {
  Latch started;
  Latch release;
  std::atomic<bool> finished{false};
  scheduler_->scheduleTask(1, [&] {
    started.open();
    release.wait();
    finished = true;
  });
  ASSERT_TRUE(started.wait());
  // The reset blocks until the callback returns, so it needs a thread of its own; the callback is
  // held by `release`, which only the test opens.
  auto destroyed = std::async(std::launch::async, [&] { scheduler_.reset(); });
  EXPECT_EQ(destroyed.wait_for(milliseconds(0)), std::future_status::timeout);
  release.open();
  ASSERT_EQ(destroyed.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_TRUE(finished);
}

TEST(TaskSchedulerModule, IsRegisteredUnderItsClassName) {
  // The key has the form of a mangled type name under the Itanium C++ ABI: the length of the name,
  // 13, and then the name. Renaming the class or moving it into a namespace would change it.
  EXPECT_EQ(ioc::Container::keyOf<TaskScheduler>(), "13TaskScheduler");
  EXPECT_EQ(TaskScheduler().getName(), "TaskScheduler");
}

}  // namespace
