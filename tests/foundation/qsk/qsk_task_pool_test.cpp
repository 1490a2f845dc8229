#include "foundation/qsk/qsk_task_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/journal.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Journal;
using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::open_at_thread_end;
using brevanto::test::wait_until;

// A task that is run through its run() member, as a pooled request is.
struct Job {
  explicit Job(std::function<void()> b) : body(std::move(b)) {}
  void run() { body(); }
  std::function<void()> body;
};
using JobPtr = std::shared_ptr<Job>;

template <typename T>
T makeTask(std::function<void()> body);
template <>
std::function<void()> makeTask(std::function<void()> body) {
  return body;
}
template <>
std::packaged_task<void()> makeTask(std::function<void()> body) {
  return std::packaged_task<void()>(std::move(body));
}
template <>
JobPtr makeTask(std::function<void()> body) {
  return std::make_shared<Job>(std::move(body));
}

// Every kind of task the system queues shares these behaviours.
template <typename T>
class TaskPoolTest : public ::testing::Test {};
using TaskKinds = ::testing::Types<std::function<void()>, std::packaged_task<void()>, JobPtr>;
TYPED_TEST_SUITE(TaskPoolTest, TaskKinds);

TYPED_TEST(TaskPoolTest, OneWorkerRunsTasksInPushOrderWithoutOverlap) {
  constexpr int kTasks = 500;
  std::vector<int> order;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  {
    bv::qsk::task_pool<TypeParam> pool(1);
    for (int i = 0; i < kTasks; ++i) {
      pool.push(makeTask<TypeParam>([&, i] {
        if (active.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        active.fetch_sub(1);
      }));
    }
  }  // the destructor runs the queue and joins the worker
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TYPED_TEST(TaskPoolTest, StopRunsEveryQueuedTaskAndDropsTasksPushedAfterwards) {
  bv::qsk::task_pool<TypeParam> pool(1);
  Latch started, gate;
  std::atomic<int> ran{0};
  pool.push(makeTask<TypeParam>([&] {
    started.open();
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(started.wait());
  constexpr int kQueued = 20;
  for (int i = 0; i < kQueued; ++i) pool.push(makeTask<TypeParam>([&] { ++ran; }));

  // Probe until a push is refused: then stop has begun while the worker is
  // still busy, with the queue full behind it.
  std::atomic<int> probesAccepted{0};
  std::thread prober([&] {
    bool refused = wait_until([&] {
      auto token = std::make_shared<int>(0);
      pool.push(makeTask<TypeParam>([token, &ran] { ++ran; }));
      if (token.use_count() == 1) return true;
      ++probesAccepted;
      return false;
    });
    EXPECT_TRUE(refused);
    gate.open();
  });
  pool.stop();
  prober.join();

  EXPECT_EQ(ran.load(), 1 + kQueued + probesAccepted.load());
  auto dropped = std::make_shared<int>(0);
  pool.push(makeTask<TypeParam>([dropped, &ran] { ++ran; }));
  EXPECT_EQ(dropped.use_count(), 1) << "a task pushed after stop is destroyed at once";
  pool.stop();  // a second stop finds nothing to do
  EXPECT_EQ(ran.load(), 1 + kQueued + probesAccepted.load());
}

TYPED_TEST(TaskPoolTest, PoolWithoutWorkersKeepsTasksUnrunAndDestroysThemWithIt) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    bv::qsk::task_pool<TypeParam> pool(0);
    EXPECT_EQ(pool.threadCount(), 0u);
    for (int i = 0; i < 3; ++i) pool.push(makeTask<TypeParam>([token, &ran] { ran = true; }));
    EXPECT_EQ(token.use_count(), 4) << "the pool holds the queued tasks";
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(ran);
}

TYPED_TEST(TaskPoolTest, DestroyingAPoolWithPendingTasksRunsThemBeforeItReturns) {
  constexpr int kPending = 50;
  std::atomic<int> ran{0};
  Latch started, gate;
  auto pool = std::make_unique<bv::qsk::task_pool<TypeParam>>(2);
  for (int i = 0; i < 2; ++i) {
    pool->push(makeTask<TypeParam>([&] {
      started.open();
      gate.wait();
      ++ran;
    }));
  }
  for (int i = 0; i < kPending; ++i) pool->push(makeTask<TypeParam>([&] { ++ran; }));
  ASSERT_TRUE(started.wait());
  std::thread opener([&] { gate.open(); });
  pool.reset();
  opener.join();
  EXPECT_EQ(ran.load(), 2 + kPending);
}

TEST(TaskPool, WorkersRunTasksAtTheSameTime) {
  constexpr int kWorkers = 4;
  std::atomic<int> running{0};
  std::atomic<int> sawAll{0};
  {
    bv::qsk::task_pool<std::function<void()>> pool(kWorkers);
    EXPECT_EQ(pool.threadCount(), static_cast<std::uint32_t>(kWorkers));
    for (int i = 0; i < kWorkers; ++i) {
      pool.push([&] {
        ++running;
        // Only possible if every task is running at once.
        if (wait_until([&] { return running.load() == kWorkers; })) ++sawAll;
      });
    }
  }
  EXPECT_EQ(sawAll.load(), kWorkers);
}

TEST(TaskPool, ConcurrentStopsBothReturnAfterTheQueueIsDrained) {
  std::atomic<int> ran{0};
  bv::qsk::task_pool<std::function<void()>> pool(3);
  for (int i = 0; i < 100; ++i) pool.push([&] { ++ran; });
  std::thread other([&] { pool.stop(); });
  pool.stop();
  other.join();
  EXPECT_EQ(ran.load(), 100);
}

// A task can hold the last reference to its pool's owner; when it lets go,
// the pool is destroyed on the very worker it would join. With one worker
// and with the others busy: what was queued behind the task still runs, the
// other workers are joined before the owner is gone, and that worker ends.
class TaskPoolOwnerLetGoInATask : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(TaskPoolOwnerLetGoInATask, RunsTheQueueJoinsTheOtherWorkersAndEndsThatOne) {
  struct Owner {
    struct Gone {
      Journal& record;
      ~Gone() { record.add("owner gone"); }  // after the pool, declared below
    } gone;
    bv::qsk::task_pool<std::function<void()>> pool;
    Owner(Journal& record, std::uint32_t workers) : gone{record}, pool(workers) {}
  };
  const std::uint32_t workers = GetParam();
  Journal record;
  Latch othersHeld, othersGo, holding, letGo;
  auto ended = std::make_shared<Latch>();
  std::atomic<std::uint32_t> busy{0};
  auto owner = std::make_shared<Owner>(record, workers);
  for (std::uint32_t i = 1; i < workers; ++i) {
    owner->pool.push([&] {
      if (++busy == workers - 1) othersHeld.open();
      othersGo.wait();
      record.add("other worker");
    });
  }
  if (workers > 1) ASSERT_TRUE(othersHeld.wait());
  owner->pool.push([&, last = owner, ended] {
    open_at_thread_end(ended);
    holding.open();
    letGo.wait();
  });
  owner->pool.push([&] { record.add("queued 1"); });
  owner->pool.push([&] { record.add("queued 2"); });
  ASSERT_TRUE(holding.wait());
  owner.reset();  // the task's copy is the last one now
  letGo.open();
  othersGo.open();

  ASSERT_TRUE(ended->wait()) << "the worker that let its pool go did not end";
  const std::vector<std::string> lines = record.entries();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "owner gone");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "other worker"), std::ptrdiff_t{workers} - 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "queued 1"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "queued 2"), 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, TaskPoolOwnerLetGoInATask, ::testing::Values(1u, 3u),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

// A task that stops its own pool does not wait for itself: stop returns once
// the queue behind it has run, and the owner joins the worker later.
TEST(TaskPool, AStopFromOneOfItsTasksReturnsOnceTheQueueHasRun) {
  Journal record;
  Latch queued;
  {
    bv::qsk::task_pool<std::function<void()>> pool(1);
    pool.push([&] {
      ASSERT_TRUE(queued.wait());
      pool.stop();
      record.add("stop returned");
    });
    pool.push([&] { record.add("queued"); });
    queued.open();
    ASSERT_TRUE(wait_until([&] { return record.entries().size() == 2; }));
  }
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"queued", "stop returned"}));
}

struct EscapingCase {
  const char* name;
  std::function<void()> fail;
  const char* logged;
};

class TaskPoolEscapingException : public ::testing::TestWithParam<EscapingCase> {};

TEST_P(TaskPoolEscapingException, IsLoggedAndTheWorkerGoesOnWithTheNextTask) {
  LogCapture capture;
  Latch next;
  bv::qsk::task_pool<std::function<void()>> pool(1);
  pool.push(GetParam().fail);
  pool.push([&] { next.open(); });
  ASSERT_TRUE(next.wait()) << "the worker died with the failed task";
  EXPECT_EQ(capture.count(logger::ERROR, GetParam().logged), 1u);
  EXPECT_EQ(capture.count(logger::ERROR, "[task_pool-ERROR]"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TaskPoolEscapingException,
    ::testing::Values(
        EscapingCase{"StandardException", [] { throw std::runtime_error("disk vanished"); },
                     "Task failed: disk vanished"},
        EscapingCase{"OtherException", [] { throw 42; }, "Task failed with an unknown exception"},
        EscapingCase{"EmptyFunction", std::function<void()>(), "Task failed: bad_function_call"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskPool, PackagedTaskExceptionGoesToItsFutureAndTheWorkerGoesOn) {
  LogCapture capture;
  bv::qsk::task_pool<std::packaged_task<void()>> pool(1);
  std::packaged_task<void()> failing([] { throw std::runtime_error("no route"); });
  std::packaged_task<void()> fine([] {});
  auto failed = failing.get_future();
  auto done = fine.get_future();
  pool.push(std::move(failing));
  pool.push(std::move(fine));
  ASSERT_EQ(done.wait_for(brevanto::test::kWaitBound), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  try {
    failed.get();
    ADD_FAILURE() << "the future did not carry the task's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no route");
  }
  EXPECT_TRUE(capture.lines("[task_pool-").empty()) << "the future owns the failure";
}

TEST(TaskPool, PackagedTaskDestroyedUnrunReportsABrokenPromise) {
  std::future<void> result;
  {
    bv::qsk::task_pool<std::packaged_task<void()>> pool(0);
    std::packaged_task<void()> task([] {});
    result = task.get_future();
    pool.push(std::move(task));
  }
  try {
    result.get();
    ADD_FAILURE() << "an unrun task's future became ready";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

}  // namespace
