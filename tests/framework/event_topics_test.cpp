/*
 * Checks the task pool and, on top of it, the typed topics that deliver events through a pool
 * shared by the whole process. A running BaseZELKEventBus keeps that pool alive; publishing
 * without one throws, and the last bus to stop drains the queue. Subscribers are identified by
 * numbers, and unsubscribing takes effect even for deliveries that are already queued. Several
 * tests block the pool with a Latch to fix the moment at which something happens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/process/async_task_pool.h"
#include "framework/process/base_zelk_event_bus.h"
#include "framework/process/zelk_topic.h"
#include "tests/support/journal.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

using brevanto::test::Journal;
using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::wait_until;
using Utilities::ZELK::Topic;

namespace {

// Each test publishes its own event type, so no topic carries another test's subscribers.
template <int N>
struct Event {
  int value;
};

// A running bus for the test; stopped at the end so the shared pool is free again.
class EventTopics : public ::testing::Test {
 protected:
  void SetUp() override { bus.initialize(); }
  void TearDown() override { bus.stop(); }
  BaseZELKEventBus bus;
};

}  // namespace

TEST(AsyncTaskPoolTest, RefusesWorkWhileStoppedAndRunsEverythingQueuedBeforeStop) {
  AsyncTaskPool pool;
  EXPECT_FALSE(pool.isRunning());
  try {
    pool.submit([] {});
    FAIL() << "submit before start must throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "AsyncTaskPool is not running");
  }
  pool.start(1);
  try {
    pool.start(1);
    FAIL() << "a second start must throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "AsyncTaskPool is already running");
  }
  Latch gate;
  std::atomic<int> ran{0};
  // With a single worker held at the gate, the 50 tasks that follow are sure to be waiting in the
  // queue.
  pool.submit([&] { gate.wait(); });
  for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
  // The gate has to open before stop(), which waits for the queued tasks and would otherwise never
  // get past the blocked one.
  gate.open();
  pool.stop();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(pool.isRunning());
  // A stopped pool can be started again, even with another number of threads, and takes work as
  // before.
  pool.start(2);
  pool.submit([&] { ++ran; }).wait();
  EXPECT_EQ(ran.load(), 51);
}

TEST_F(EventTopics, NumbersStartAtOneAndAreNeverReused) {
  auto& topic = Topic<Event<1>>::getInstance();
  const auto first = topic.subscribe([](const Event<1>&) {});
  const auto second = topic.subscribe([](const Event<1>&) {});
  topic.unsubscribe(second);
  // Numbers start at 1, so 0 belongs to no subscriber and removing it changes nothing.
  topic.unsubscribe(0);
  const auto third = topic.subscribe([](const Event<1>&) {});
  // A topic is process-wide: under --gtest_repeat it keeps its count.
  static std::uint64_t expectedFirst = 1;
  EXPECT_EQ(first, expectedFirst);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  expectedFirst = third + 1;
  topic.unsubscribe(first);
  topic.unsubscribe(third);
}

TEST_F(EventTopics, PublicationsReachSubscribersInPublicationThenSubscriptionOrder) {
  auto& topic = Topic<Event<2>>::getInstance();
  Journal journal;
  std::vector<std::uint64_t> numbers;
  for (const char* name : {"A", "B", "C"}) {
    numbers.push_back(topic.subscribe(
        [&journal, name](const Event<2>& e) { journal.add(name + std::to_string(e.value)); }));
  }
  topic.publish({1});
  topic.publish({2});
  ASSERT_TRUE(wait_until([&] { return journal.size() == 6; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "C2"}));
  for (auto n : numbers) topic.unsubscribe(n);
}

TEST_F(EventTopics, AThrowingSubscriberIsLoggedAndLaterDeliveriesGoOn) {
  LogCapture capture;
  auto& topic = Topic<Event<3>>::getInstance();
  Journal journal;
  auto thrower = topic.subscribe([](const Event<3>&) { throw std::runtime_error("handler broke"); });
  auto listener = topic.subscribe([&](const Event<3>& e) { journal.add(std::to_string(e.value)); });
  topic.publish({1});
  topic.publish({2});
  ASSERT_TRUE(wait_until([&] { return journal.size() == 2; }));
  // The thrower subscribed first and so runs before the listener for each event. Once the listener
  // has both events, both errors have been logged and no further waiting is needed.
  EXPECT_EQ(capture.count(logger::ERROR, "handler broke"), 2u);
  topic.unsubscribe(thrower);
  topic.unsubscribe(listener);
}

namespace {
// Runs after everything queued on the shared pool so far.
void drainSharedPool() {
  Latch drained;
  Utilities::ZELK::sharedPool().submit([&] { drained.open(); });
  // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
  ASSERT_TRUE(drained.wait());
}
}  // namespace

TEST_F(EventTopics, DeliveriesQueuedBeforeUnsubscribeAreDropped) {
  auto& topic = Topic<Event<4>>::getInstance();
  std::atomic<int> calls{0};
  auto number = topic.subscribe([&](const Event<4>&) { ++calls; });
  Latch gate;
  // The blocked pool keeps both publications queued until the subscriber is gone. Unlike
  // EventNotifier, which still delivers what was queued before, a topic drops such deliveries.
  Utilities::ZELK::sharedPool().submit([&] { gate.wait(); });
  topic.publish({1});
  topic.publish({2});
  topic.unsubscribe(number);
  gate.open();
  // Without this wait the count could be read before the pool had reached the two queued
  // deliveries.
  drainSharedPool();
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(EventTopics, UnsubscribeFromAnotherThreadWaitsForTheDeliveryInProgress) {
  auto& topic = Topic<Event<7>>::getInstance();
  Latch inDelivery;
  Latch release;
  std::atomic<bool> unsubscribed{false};
  std::atomic<bool> endedAfterUnsubscribe{false};
  auto number = topic.subscribe([&](const Event<7>&) {
    inDelivery.open();
    release.wait();
    // Read as the handler's last step, this becomes true only if unsubscribe returned while the
    // delivery was still running.
    endedAfterUnsubscribe = unsubscribed.load();
  });
  topic.publish({1});
  ASSERT_TRUE(inDelivery.wait());
  // A second thread is needed because unsubscribe blocks until the handler ends, and the handler
  // waits for release. Called on the test's own thread, it would never reach release.open().
  std::thread remover([&] {
    topic.unsubscribe(number);
    unsubscribed = true;
  });
  release.open();
  remover.join();
  drainSharedPool();
  EXPECT_FALSE(endedAfterUnsubscribe.load());
}

TEST_F(EventTopics, ASubscriberMayUnsubscribeItselfDuringItsDelivery) {
  auto& topic = Topic<Event<5>>::getInstance();
  // The number is written by the test's thread and read by the handler on the pool's thread, hence
  // the atomic. It is set before the first event is published.
  std::atomic<std::uint64_t> number{0};
  Latch done;
  std::atomic<int> calls{0};
  number = topic.subscribe([&](const Event<5>&) {
    ++calls;
    // Here unsubscribe must not wait for the delivery in progress, as it does for a call from
    // another thread, because that delivery is the caller itself. The second event is then dropped
    // and the count stays at 1.
    topic.unsubscribe(number);
    done.open();
  });
  topic.publish({1});
  topic.publish({2});
  ASSERT_TRUE(done.wait());
  drainSharedPool();
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventBuses, StoppingOneBusLeavesTheOtherDeliveringAndTheLastStopDrainsTheQueue) {
  auto& topic = Topic<Event<6>>::getInstance();
  // This test does without the EventTopics fixture, whose running bus would keep the pool alive
  // and make this publish succeed.
  try {
    topic.publish({0});
    FAIL() << "publishing without a bus must throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ZELK task pool is not running");
  }
  BaseZELKEventBus first;
  BaseZELKEventBus second;
  first.initialize();
  second.initialize();
  Journal journal;
  auto number = topic.subscribe([&](const Event<6>& e) { journal.add(std::to_string(e.value)); });
  // The second bus still holds the pool, so the topic goes on delivering.
  first.stop();
  topic.publish({1});
  ASSERT_TRUE(wait_until([&] { return journal.size() == 1; }));
  Latch gate;
  Utilities::ZELK::sharedPool().submit([&] { gate.wait(); });
  // These 19 events wait behind the gate. stop() has to deliver them before it returns, which with
  // the earlier one makes 20 entries, checked without further waiting.
  for (int i = 2; i <= 20; ++i) topic.publish({i});
  gate.open();
  second.stop();
  EXPECT_EQ(journal.size(), 20u);
  EXPECT_THROW(topic.publish({21}), std::logic_error);
  // Unsubscribing works after the pool has stopped. It is also necessary, since the topic outlives
  // the test and its handler refers to the local journal.
  topic.unsubscribe(number);
}

TEST(EventBuses, ABusStoppedTwiceOrDestroyedReleasesThePoolOnce) {
  // The keeper's hold makes a double release visible: if the other bus gave up its hold more than
  // once, the pool would stop while the keeper still needs it.
  BaseZELKEventBus keeper;
  keeper.initialize();
  {
    BaseZELKEventBus shortLived;
    shortLived.initialize();
    shortLived.stop();
    shortLived.stop();
  }  // the destructor stops once more
  EXPECT_TRUE(Utilities::ZELK::sharedPool().isRunning());
  keeper.stop();
  EXPECT_FALSE(Utilities::ZELK::sharedPool().isRunning());
}
