// The channel base: callbacks by topic, the error and presence callbacks, and
// the one delivery thread on which all of them run in order.

#include "user/messaging/abstract_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "tests/user/messaging/loopback_channel.h"
#include "user/messaging/message_channel_decorator.h"

namespace messaging {
namespace {

using brevanto::test::Latch;
using brevanto::test::wait_until;
using test::loopback_channel;

message withId(const std::string& id) {
  message m;
  m.messageid = id;
  return m;
}

// Collects what the callbacks saw, from the delivery thread.
class Seen {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(what);
  }
  std::vector<std::string> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Returns at count items or more. The tests stop the channel afterwards and compare the whole
  // list, so that a surplus item still shows.
  bool waitFor(std::size_t count) const {
    return wait_until([&] { return items().size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// The counter belongs to the channel and not to the topic: the first callback under "b" gets id 1,
// not 0.
TEST(ChannelCallbacks, IdsCountFromZeroAcrossTopics) {
  loopback_channel channel("t");
  const auto first = channel.subscribe("a", [](const message&) {});
  const auto second = channel.subscribe("b", [](const message&) {});
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(first.topic, "a");
  EXPECT_EQ(second.id, 1u);
  EXPECT_EQ(second.topic, "b");
}

TEST(ChannelCallbacks, EveryCallbackOfTheTopicGetsTheMessageLowerIdFirst) {
  loopback_channel channel("t");
  Seen seen;
  channel.subscribe("t", [&](const message& m) { seen.add("first " + m.messageid); });
  channel.subscribe("other", [&](const message& m) { seen.add("other " + m.messageid); });
  channel.subscribe("t", [&](const message& m) { seen.add("second " + m.messageid); });
  channel.deliverMessage("t", withId("m1"));
  channel.deliverMessage("nobody", withId("m2"));
  channel.deliverMessage("t", withId("m3"));
  // Two messages times two callbacks under "t". The one for "nobody" finds no callback and is
  // dropped without disturbing what follows.
  ASSERT_TRUE(seen.waitFor(4));
  channel.stop();
  EXPECT_EQ(seen.items(),
            (std::vector<std::string>{"first m1", "second m1", "first m3", "second m3"}));
}

TEST(ChannelCallbacks, UnsubscribingTwiceLeavesTheOtherCallbacks) {
  loopback_channel channel("t");
  Seen seen;
  const auto gone = channel.subscribe("t", [&](const message&) { seen.add("gone"); });
  channel.subscribe("t", [&](const message&) { seen.add("kept"); });
  // The first call removes the callback; the second one and the unknown id 77 must find nothing
  // and leave "kept" in place.
  channel.unsubscribe(gone);
  channel.unsubscribe(gone);
  channel.unsubscribe(subscription{77, "t"});
  channel.deliverMessage("t", withId("m"));
  ASSERT_TRUE(seen.waitFor(1));
  channel.stop();
  EXPECT_EQ(seen.items(), std::vector<std::string>{"kept"});
}

TEST(ChannelCallbacks, RunOnTheDeliveryThreadNotTheReceivingOne) {
  loopback_channel channel("t");
  // Starts as true, so the check at the end holds only if the callback ran and stored false.
  std::atomic<bool> sameThread{true};
  Latch done;
  const auto receiver = std::this_thread::get_id();
  channel.subscribe("t", [&](const message&) {
    sameThread = std::this_thread::get_id() == receiver;
    // Opened after the result is stored, so the test reads it once it is final.
    done.open();
  });
  channel.deliverMessage("t", withId("m"));
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(sameThread);
}

TEST(ChannelErrors, WithoutAHandlerNothingHappens) {
  loopback_channel channel("t");
  channel.reportError({format, "nobody listens"});
  channel.setErrorHandler([](const messaging_error&) { FAIL() << "cleared handler called"; });
  // Cleared before the second report, so the handler above must not run. stop() works off the
  // queue, so a wrong call would still come within the test.
  channel.clearErrorHandler();
  channel.reportError({format, "nobody listens either"});
  channel.stop();
}

TEST(ChannelErrors, ReachTheHandlerInstalledWhenReportedWithTheirType) {
  loopback_channel channel("t");
  Seen seen;
  channel.setErrorHandler([&](const messaging_error& e) {
    // The type is written as its number; authorization is 1, which gives "old 1 403".
    seen.add("old " + std::to_string(e.type) + " " + e.message);
  });
  channel.reportError({authorization, "403"});
  // The first error may still be queued at this point. It must go to the old handler all the same,
  // as the handler is picked when the error is reported and not when it is delivered.
  channel.setErrorHandler([&](const messaging_error& e) { seen.add("new " + e.message); });
  channel.reportError({service, "500"});
  ASSERT_TRUE(seen.waitFor(2));
  channel.stop();
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"old 1 403", "new 500"}));
}

TEST(ChannelErrors, AHandlerMayReplaceItselfFromItsOwnCall) {
  loopback_channel channel("t");
  Seen seen;
  channel.setErrorHandler([&](const messaging_error& e) {
    seen.add("first " + e.message);
    // The running handler is replaced while it still executes. Its captures are used again below,
    // so the channel has to keep it alive until it returns, and must not hold the handler's lock
    // during the call.
    channel.setErrorHandler(
        [&](const messaging_error& later) { seen.add("second " + later.message); });
    // Reported from the delivery thread itself: it is queued, and runs after this call has
    // returned, with the second handler.
    channel.reportError({connection, "again"});
  });
  channel.reportError({connection, "once"});
  ASSERT_TRUE(seen.waitFor(2));
  channel.stop();
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"first once", "second again"}));
}

TEST(ChannelPresence, ReachesThePresenceCallbackUntilCleared) {
  loopback_channel channel("t");
  channel.clearPresenceCallback();  // none set: nothing to do
  Seen seen;
  channel.setPresenceCallback([&](const presence_event& e) { seen.add(e.action); });
  channel.presence("join");
  ASSERT_TRUE(seen.waitFor(1));
  // "join" has been delivered by now, so clearing cannot affect it; "leave" is then raised with no
  // callback set and is dropped.
  channel.clearPresenceCallback();
  channel.presence("leave");
  channel.stop();
  EXPECT_EQ(seen.items(), std::vector<std::string>{"join"});
}

TEST(ChannelPresence, AnEventReadsItsActionFromAnObjectOnly) {
  Json::Value object(Json::objectValue);
  object["action"] = "timeout";
  EXPECT_EQ(presence_event(object).action, "timeout");
  EXPECT_EQ(presence_event(Json::Value(Json::objectValue)).action, "");
  // jsoncpp throws when a string value is indexed by a key, so the type has to be looked at before
  // the action is read.
  EXPECT_EQ(presence_event(Json::Value("action")).action, "");
}

// A presence callback takes an event and not a message, so the mismatch is refused with an
// exception in the thread that called deliverMessage().
TEST(ChannelPresence, AMessageUnderThePresenceTopicIsRefused) {
  loopback_channel channel("t");
  channel.setPresenceCallback([](const presence_event&) {});
  try {
    channel.deliverMessage(kPresenceTopic, withId("m"));
    FAIL() << "a message reached the presence callback";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Type is invalid");
  }
}

// Messages, errors and presence notices raised from many threads at once:
// the callbacks never overlap, and what one thread raised arrives in the order
// it raised it. Also run under ThreadSanitizer.
TEST(ChannelDelivery, CallbacksNeverOverlapAndKeepEachSourcesOrder) {
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  loopback_channel channel("t");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex orderMutex;
  std::map<std::string, int> lastSeen;  // per source: the last number delivered
  std::atomic<bool> outOfOrder{false};
  std::atomic<int> delivered{0};
  // Shared by all three kinds of callback. A count other than zero on entry means that another
  // callback is still inside.
  auto enter = [&](const std::string& source, int number) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      // The first number of a source is just stored. Later ones must be greater, so a repeated
      // number counts as out of order too: 4 after 4 fails as 3 after 4 does.
      auto [it, fresh] = lastSeen.emplace(source, number);
      if (!fresh) {
        if (number <= it->second) outOfOrder = true;
        it->second = number;
      }
    }
    // Gives other threads a chance to run while this one counts as inside, which makes an overlap
    // more likely to be noticed.
    std::this_thread::yield();
    inside.fetch_sub(1);
    // Counted last, so once the total is reached the checks of each delivery are done.
    ++delivered;
  };
  // Turns "s2:17" into the source "s2" and the number 17.
  auto split = [](const std::string& text) {
    const auto at = text.find(':');
    return std::make_pair(text.substr(0, at), std::stoi(text.substr(at + 1)));
  };
  channel.subscribe("t", [&](const message& m) {
    auto [source, number] = split(m.messageid);
    enter(source, number);
  });
  channel.setErrorHandler([&](const messaging_error& e) {
    auto [source, number] = split(e.message);
    enter(source, number);
  });
  channel.setPresenceCallback([&](const presence_event& e) {
    auto [source, number] = split(e.action);
    enter(source, number);
  });

  std::vector<std::thread> sources;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    sources.emplace_back([&, t] {
      const std::string source = "s" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = source + ":" + std::to_string(i);
        // Each source cycles through the three kinds, shifted by its number: s0 begins with a
        // message, s1 with an error, s2 with a presence notice. So order is tested across kinds,
        // and different kinds are raised at the same time.
        switch ((i + t) % 3) {
          case 0: channel.deliverMessage("t", withId(tag)); break;
          case 1: channel.reportError({connection, tag}); break;
          default: channel.presence(tag); break;
        }
      }
    });
  }
  // The error handler is replaced meanwhile; replacing and reading it race
  // unless both hold the same lock.
  std::thread replacer([&] {
    for (int i = 0; i < 200; ++i) {
      // Each replacement does the same as the handler before it, and none is ever cleared, so no
      // error goes uncounted.
      channel.setErrorHandler([&](const messaging_error& e) {
        auto [source, number] = split(e.message);
        enter(source, number);
      });
    }
  });
  for (auto& s : sources) s.join();
  replacer.join();
  // Joining the sources means that everything is queued, not that it is delivered; 6 threads with
  // 300 items each make 1800.
  ASSERT_TRUE(wait_until([&] { return delivered.load() == kThreads * kEach; }))
      << delivered.load() << " of " << kThreads * kEach;
  channel.stop();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(outOfOrder);
}

TEST(ChannelStop, FromACallbackEndsDeliveryWithoutWaitingForItself) {
  // Held by pointer so that the test can destroy the channel before it reads what was seen.
  auto channel = std::make_unique<loopback_channel>("t");
  Seen seen;
  Latch stopped;
  channel->subscribe("t", [&](const message& m) {
    seen.add(m.messageid);
    if (m.messageid == "stop") {
      // stop() is called on the delivery thread here. Waiting for that thread to end would be
      // waiting for itself, so the join is left to the destructor.
      channel->stop();
      stopped.open();
    }
  });
  channel->deliverMessage("t", withId("stop"));
  // The latch opens after stop() has returned, so "after" is certain to be raised on a stopped
  // channel.
  ASSERT_TRUE(stopped.wait());
  channel->deliverMessage("t", withId("after"));
  channel.reset();  // joins the delivery thread
  EXPECT_EQ(seen.items(), std::vector<std::string>{"stop"});
}

TEST(ChannelStop, RunsWhatWasQueuedBeforeIt) {
  loopback_channel channel("t");
  Seen seen;
  Latch release;
  channel.subscribe("t", [&](const message& m) {
    // Holds up the delivery thread, so that "second" can still be queued when stop() is called.
    if (m.messageid == "first") release.wait();
    seen.add(m.messageid);
  });
  channel.deliverMessage("t", withId("first"));
  channel.deliverMessage("t", withId("second"));
  // Opened from another thread because stop() waits for the queue, and the queue waits for this
  // latch.
  std::thread opener([&] { release.open(); });
  channel.stop();
  opener.join();
  // The delivery thread has ended, so this message is not run and the list can be compared without
  // a wait.
  channel.deliverMessage("t", withId("late"));
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"first", "second"}));
}

// A decorator that only counts the configure calls it gets.
class counting_decorator : public message_channel_decorator {
 public:
  using message_channel_decorator::message_channel_decorator;
  // Counts without passing the call on, so a configure call that came through from the outer
  // decorator would show here.
  void configure(const Json::Value&) override { ++configured; }
  int configured = 0;
};

TEST(ChannelDecorator, PassesEverythingButConfigureToTheInnerChannel) {
  auto inner = std::make_shared<loopback_channel>("t");
  auto middle = std::make_shared<counting_decorator>(inner);
  auto outer = std::make_shared<message_channel_decorator>(middle);
  Seen seen;
  outer->subscribe("t", [&](const message& m) { seen.add(m.messageid); });
  outer->setErrorHandler([&](const messaging_error& e) { seen.add("error " + e.message); });
  outer->setPresenceCallback([&](const presence_event& e) { seen.add("presence " + e.action); });
  // From here on, calls enter at the outer decorator and pass through both layers, while the
  // callbacks set above must have reached the inner channel to be run.
  outer->listen();
  outer->configure(Json::Value(Json::objectValue));
  outer->publish(withId("m"));
  outer->reportError({format, "bad"});
  // Raised on the inner channel directly; it arrives only if the presence callback was handed down
  // to it.
  inner->presence("join");
  ASSERT_TRUE(seen.waitFor(3));
  outer->stop();
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"m", "error bad", "presence join"}));
  // The outer decorator kept configure to itself, so the middle one saw none, while publish went
  // all the way down.
  EXPECT_EQ(middle->configured, 0);
  EXPECT_EQ(inner->published().size(), 1u);
}

// Refused on construction, so the forwarding methods can rely on having a channel to call.
TEST(ChannelDecorator, NeedsAnInnerChannel) {
  EXPECT_THROW(message_channel_decorator(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace messaging
