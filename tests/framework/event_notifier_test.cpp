/*
 * Checks the EventNotifier bus: notify queues a message, and a single bus thread hands it to the
 * handlers subscribed to its type. Handlers write to a Journal, and the tests wait for it to reach
 * a size before they look at the entries. Where a test needs messages to stay queued, one handler
 * waits on a Latch and so holds up the bus thread. Requests take another path, in which an answer
 * finds its callback through the id of the question.
 */
#include "framework/process/event_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/journal.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Journal;
using brevanto::test::Latch;
using brevanto::test::wait_until;
using T = UserCommandType;

TEST(EventNotifier, HandlersRunOnTheBusThreadInPublicationThenSubscriptionOrder) {
  Journal journal;
  EventNotifier bus;
  UserCommandMessage first(T::QUIT);
  UserCommandMessage second(T::QUIT);
  bus.subscribe(T::QUIT, [&](const UserCommandMessage& m) { journal.add("A " + m.getId()); });
  bus.subscribe(T::QUIT, [&](const UserCommandMessage& m) { journal.add("B " + m.getId()); });
  bus.notify(first);
  bus.notify(second);
  ASSERT_TRUE(journal.waitForSize(4));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A " + first.getId(), "B " + first.getId(),
                                                         "A " + second.getId(), "B " + second.getId()}));
  auto threads = journal.threads();
  // The journal notes the thread of each entry; comparing them with the first shows that one
  // thread made all four deliveries.
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(EventNotifier, ConnectionIdsCarryTheTypeAndANumberCountedOverAllTypes) {
  Journal journal;
  EventNotifier bus;
  const std::uint64_t quit = bus.subscribe(T::QUIT, [&](const UserCommandMessage&) { journal.add("quit"); });
  const std::uint64_t warning =
      bus.subscribe(T::SHOW_FILE_INJECTION_WARNING, [&](const UserCommandMessage&) { journal.add("warning"); });
  // The upper 32 bits hold the type and the lower 32 the running number. QUIT is 9, so the first
  // id is 9 * 4294967296 + 0; the warning type is 2, so the second is 2 * 4294967296 + 1. The
  // number does not start again for another type.
  EXPECT_EQ(quit, 38654705664u);
  EXPECT_EQ(warning, 8589934593u);

  bus.unsubscribe(warning);
  bus.unsubscribe(warning);           // no longer connected: nothing happens
  bus.unsubscribe(38654705664u + 7);  // never connected
  bus.notify(UserCommandMessage(T::SHOW_FILE_INJECTION_WARNING));
  bus.notify(UserCommandMessage(T::NETWORK_IP_CHANGED));  // nobody listens
  bus.notify(UserCommandMessage(T::QUIT));
  // QUIT was published last and deliveries keep their order, so once its entry is there, a wrong
  // delivery of the earlier messages would already be in the journal.
  ASSERT_TRUE(journal.waitForSize(1));
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"quit"});
}

TEST(EventNotifier, ARequestIsAnsweredOnceThroughItsId) {
  EventNotifier bus;
  bus.subscribe(T::CHECK_FOR_UPDATE, [&](const UserCommandMessage& m) {
    // Copying the message keeps its id, which is what connects the answer with the waiting
    // request. A newly built message would have an id of its own and find nothing.
    UserCommandMessage answer = m;
    answer.setStatus("ok");
    bus.reply(answer);
    bus.reply(answer);  // a second answer finds nothing
  });
  std::atomic<int> calls{0};
  // A plain string is enough although the callback fills it: the test reads it only after the
  // latch has opened, and the callback writes it before opening the latch.
  std::string status;
  Latch answered;
  UserCommandMessage question(T::CHECK_FOR_UPDATE);
  bus.request(question, [&](const UserCommandMessage& m) {
    status = m.getStatus();
    ++calls;
    answered.open();
  });
  ASSERT_TRUE(answered.wait());
  // A late answer from another thread also finds nothing.
  std::thread([&] { bus.reply(question); }).join();
  EXPECT_EQ(status, "ok");
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventNotifier, StopForgetsTheRequestsWaitingForAnswers) {
  EventNotifier bus;
  bool answered = false;
  UserCommandMessage question(T::CHECK_FOR_UPDATE);
  bus.request(question, [&](const UserCommandMessage&) { answered = true; });
  // Stopping drops the stored callback, so the reply that follows has nothing to call and the flag
  // stays false.
  bus.stop();
  bus.reply(question);
  EXPECT_FALSE(answered);
}

TEST(EventNotifier, AnUnsubscribedHandlerStillGetsWhatWasQueuedBeforeAndNothingAfter) {
  Journal journal;
  EventNotifier bus;
  Latch release;
  // This handler occupies the bus thread until release opens, which guarantees that the QUIT
  // message is still waiting when its handler is unsubscribed.
  bus.subscribe(T::APP_STATE_CHANGED, [&](const UserCommandMessage&) { release.wait(); });
  const auto id = bus.subscribe(T::QUIT, [&](const UserCommandMessage&) { journal.add("quit"); });
  bus.notify(UserCommandMessage(T::APP_STATE_CHANGED));  // holds the bus thread
  bus.notify(UserCommandMessage(T::QUIT));
  bus.unsubscribe(id);
  release.open();
  ASSERT_TRUE(journal.waitForSize(1));
  bus.notify(UserCommandMessage(T::QUIT));
  // The marker gives the test something to wait for. Had the second QUIT still reached the old
  // handler, its entry would stand before the marker.
  bus.subscribe(T::QUIT, [&](const UserCommandMessage&) { journal.add("marker"); });
  bus.notify(UserCommandMessage(T::QUIT));
  ASSERT_TRUE(journal.waitForSize(2));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"quit", "marker"}));
}

TEST(EventNotifier, AHandlerThatThrowsDoesNotStopTheDeliveries) {
  Journal journal;
  EventNotifier bus;
  // The throwing handler is subscribed first, so the other one is reached only if the bus carries
  // on after the exception, within a publication as well as between two.
  bus.subscribe(T::QUIT, [&](const UserCommandMessage&) { throw std::runtime_error("handler failed"); });
  bus.subscribe(T::QUIT, [&](const UserCommandMessage&) { journal.add("after"); });
  bus.notify(UserCommandMessage(T::QUIT));
  bus.notify(UserCommandMessage(T::QUIT));
  ASSERT_TRUE(journal.waitForSize(2));
}

TEST(EventNotifier, DestroyingTheBusStillDeliversWhatWasQueued) {
  Journal journal;
  // Journal and latch are declared outside the inner block because the handlers still use them
  // while the bus is being destroyed.
  Latch release;
  {
    EventNotifier bus;
    bus.subscribe(T::APP_STATE_CHANGED, [&](const UserCommandMessage&) { release.wait(); });
    bus.subscribe(T::QUIT, [&](const UserCommandMessage&) { journal.add("quit"); });
    bus.notify(UserCommandMessage(T::APP_STATE_CHANGED));
    for (int i = 0; i < 3; ++i) bus.notify(UserCommandMessage(T::QUIT));
    // The latch must open before the block ends: the destructor delivers what is queued and would
    // otherwise wait behind the blocked handler.
    release.open();
  }
  EXPECT_EQ(journal.entries().size(), 3u);
}

TEST(EventNotifier, TheDeliveriesOfOnePublicationStayTogetherWhenThreadsPublishAtOnce) {
  Journal journal;
  EventNotifier bus;
  bus.subscribe(T::NEW_MANIFEST, [&](const UserCommandMessage& m) { journal.add("A " + m.getPayload()); });
  bus.subscribe(T::NEW_MANIFEST, [&](const UserCommandMessage& m) { journal.add("B " + m.getPayload()); });
  constexpr int kPublishers = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    // p is captured by value, since the loop goes on changing it while the threads run.
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        UserCommandMessage message(T::NEW_MANIFEST);
        message.setPayload(std::to_string(p) + "." + std::to_string(i));
        bus.notify(message);
      }
    });
  }
  for (auto& publisher : publishers) publisher.join();
  // Four publishers send 50 messages each to two handlers, which makes 400 entries.
  ASSERT_TRUE(journal.waitForSize(2 * kPublishers * kEach));
  auto entries = journal.entries();
  std::vector<int> lastSeen(kPublishers, -1);
  // Entries are read in pairs, such as "A 2.17" followed by "B 2.17". The text after the letter
  // must match, so no other publication may come between the two.
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    ASSERT_EQ(entries[i][0], 'A');
    ASSERT_EQ(entries[i + 1], "B" + entries[i].substr(1));
    // Each publisher's messages arrive in the order it sent them.
    const std::string payload = entries[i].substr(2);
    const int publisher = std::stoi(payload.substr(0, payload.find('.')));
    const int index = std::stoi(payload.substr(payload.find('.') + 1));
    // lastSeen starts at -1, so each publisher's first index has to be 0 and each later one
    // exactly one higher; a lost, repeated or swapped message fails here.
    EXPECT_EQ(index, lastSeen[publisher] + 1);
    lastSeen[publisher] = index;
  }
}

}  // namespace
