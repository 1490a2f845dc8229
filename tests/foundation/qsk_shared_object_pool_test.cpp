#include "foundation/qsk/qsk_shared_object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::wait_until;

// A pooled object that counts how many of its kind are alive.
struct Request {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<int> mostAlive{0};

  explicit Request(int n, bool fail = false) : id(n) {
    if (fail) throw std::runtime_error("cannot build request");
    int now = ++alive;
    int seen = mostAlive.load();
    while (now > seen && !mostAlive.compare_exchange_weak(seen, now)) {
    }
  }
  ~Request() { --alive; }

  int id;
};

using Pool = bv::qsk::shared_object_pool<Request>;

// Threads that each acquire one object and keep it. On the way out the pool is
// cancelled, so a taker still waiting (after a failed check) ends, and all are
// joined.
class Takers {
 public:
  explicit Takers(Pool& pool) : pool_(pool) {}
  ~Takers() {
    pool_.cancel();
    for (auto& t : threads_) t.join();
  }
  Takers(const Takers&) = delete;
  Takers& operator=(const Takers&) = delete;

  void start(int id) {
    threads_.emplace_back([this, id] {
      try {
        auto object = pool_.acquire(id);
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(std::move(object));
      } catch (const Pool::cancelled_exception&) {
        ++cancelled_;
      }
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
  }
  // The i-th object acquired; the takers keep their own copy until reset().
  std::shared_ptr<Request> object(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.at(i);
  }
  void reset(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.at(i).reset();
  }
  int cancelled() const { return cancelled_.load(); }

 private:
  Pool& pool_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Request>> got_;
  std::atomic<int> cancelled_{0};
  std::vector<std::thread> threads_;
};

class SharedObjectPoolTest : public ::testing::Test {
 protected:
  SharedObjectPoolTest() {
    Request::alive = 0;
    Request::mostAlive = 0;
  }
  ~SharedObjectPoolTest() override { EXPECT_EQ(Request::alive.load(), 0) << "an object leaked"; }

  // Each line means one acquire found the pool full and went to wait.
  size_t fullLines() const { return capture_.count(logger::DEBUG, "object pool is full"); }

  LogCapture capture_;
  ScopedLoggerLevel debug_{"shared_object_pool", logger::DEBUG};
};

TEST_F(SharedObjectPoolTest, FullPoolWaitsUntilAnObjectIsGivenBackThenBuildsInItsStorage) {
  Pool pool(1);
  auto first = pool.acquire(1);
  const Request* firstStorage = first.get();

  Takers takers(pool);
  takers.start(2);
  ASSERT_TRUE(wait_until([&] { return fullLines() == 1; }));
  EXPECT_EQ(takers.count(), 0u);
  EXPECT_EQ(capture_.lines("[shared_object_pool-DEBUG] ").size(), 1u);
  EXPECT_TRUE(capture_.contains("object pool is full, waiting for an open spot. Objects in flight: 1, "
                                "max pool size: 1"));

  first.reset();
  ASSERT_TRUE(wait_until([&] { return takers.count() == 1; }));
  auto second = takers.object(0);
  EXPECT_EQ(second.get(), firstStorage);
  EXPECT_EQ(second->id, 2);
  EXPECT_EQ(Request::alive.load(), 1);
}

TEST_F(SharedObjectPoolTest, OneGiveBackLetsExactlyOneOfTwoWaitersProceed) {
  Pool pool(1);
  auto held = pool.acquire(0);
  Takers takers(pool);
  takers.start(1);
  takers.start(2);
  ASSERT_TRUE(wait_until([&] { return fullLines() == 2; }));

  held.reset();
  // The loser rechecks, finds the pool full again, says so and waits on.
  ASSERT_TRUE(wait_until([&] { return takers.count() == 1 && fullLines() == 3; }));
  EXPECT_EQ(Request::mostAlive.load(), 1);

  takers.reset(0);
  ASSERT_TRUE(wait_until([&] { return takers.count() == 2; }));
  EXPECT_EQ(takers.cancelled(), 0);
}

TEST_F(SharedObjectPoolTest, StorageIsReusedInTheOrderItWasGivenBack) {
  Pool pool(3);
  auto a = pool.acquire(1), b = pool.acquire(2), c = pool.acquire(3);
  const std::vector<const Request*> givenBack = {b.get(), c.get(), a.get()};
  b.reset();
  c.reset();
  a.reset();

  auto x = pool.acquire(4), y = pool.acquire(5), z = pool.acquire(6);
  EXPECT_EQ((std::vector<const Request*>{x.get(), y.get(), z.get()}), givenBack);
  EXPECT_EQ(fullLines(), 0u);
}

TEST_F(SharedObjectPoolTest, BusyThreadsNeverHaveMoreThanTheMaximumOutOrTakeMoreStorage) {
  constexpr int kMax = 3, kThreads = 8, kRounds = 200;
  Pool pool(kMax);
  std::mutex mutex;
  std::set<const Request*> storage;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto object = pool.acquire(t * kRounds + r);
        std::lock_guard<std::mutex> lock(mutex);
        storage.insert(object.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(Request::mostAlive.load(), kMax);
  EXPECT_LE(storage.size(), static_cast<size_t>(kMax));
}

TEST_F(SharedObjectPoolTest, FailedConstructionLeavesThePoolAsItWas) {
  Pool pool(1);
  EXPECT_THROW(pool.acquire(1, true), std::runtime_error);

  // Had the failure kept a place, this acquire would wait for ever.
  Latch acquired;
  std::thread taker([&] {
    try {
      auto object = pool.acquire(2);
      acquired.open();
    } catch (const Pool::cancelled_exception&) {
    }
  });
  if (!acquired.wait()) pool.cancel();
  taker.join();
  EXPECT_TRUE(acquired.is_open());
  EXPECT_EQ(fullLines(), 0u);
}

TEST_F(SharedObjectPoolTest, CancelledPoolRefusesAcquireEvenWithRoomLeft) {
  Pool pool(4);
  pool.cancel();
  try {
    pool.acquire(1);
    ADD_FAILURE() << "a cancelled pool handed out an object";
  } catch (const Pool::cancelled_exception& e) {
    EXPECT_STREQ(e.what(), "The shared object pool has been cancelled");
  }
}

TEST_F(SharedObjectPoolTest, CancelWakesEveryWaiterWithCancelledException) {
  Pool pool(1);
  auto held = pool.acquire(0);
  Takers takers(pool);
  for (int i = 1; i <= 3; ++i) takers.start(i);
  ASSERT_TRUE(wait_until([&] { return fullLines() == 3; }));
  pool.cancel();
  ASSERT_TRUE(wait_until([&] { return takers.cancelled() == 3; }));
  EXPECT_EQ(takers.count(), 0u);
}

TEST_F(SharedObjectPoolTest, ObjectsMayOutliveTheirPool) {
  std::shared_ptr<Request> survivor;
  {
    Pool pool(2);
    survivor = pool.acquire(7);
    auto gone = pool.acquire(8);
  }
  EXPECT_EQ(survivor->id, 7);
  survivor.reset();  // gives the object back to storage the pool left behind
}

TEST(SharedObjectPool, MaximumOfZeroIsRefused) { EXPECT_THROW(Pool(0), std::invalid_argument); }

}  // namespace
