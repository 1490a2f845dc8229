// The delegator's table of running transfers: events reach only their
// transfer's handler, entries come and go as the generators and the bus say,
// and adds, removes, look-ups and dispatches from several threads at once
// keep it whole (this program also runs under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "requests/api_transfer_request.h"
#include "tests/support/log_capture.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/portal/recording_handler.h"
#include "user/portal/transfer_event_delegator.h"

using namespace brevanto::test;
using portal_test::RecordingHandler;

namespace {

// Runs a real TransferEventDelegator against RecordingHandler entries and a real EventNotifier.
// The delegator is judged from outside: by the operations each handler recorded, by what getJsId
// and isAutoDeliveryTransferRunning answer, and by the announcements counted on the bus. The
// fixture fills the ioc container before a test body runs and empties it afterwards. Work caused
// by a bus message is not done when notify returns, so a test calls settle before it checks counts
// or the effect of such a message.
std::shared_ptr<AppTransferEvent> statusEvent(const std::string& id, std::uint32_t state = 5) {
  auto e = std::make_shared<AppTransferEvent>(TransferId(id), kCategoryStatus);
  // State 1 also reaches handleTransferStartedEvent, so tests that compare operations pass 1; the
  // default 5 records handleStatusEvent alone.
  e->setCode(state);
  return e;
}

// Counts the delegator's announcements on the command bus.
class Announcements {
 public:
  // The callbacks capture this and stay subscribed, so the object has to outlive every delivery of
  // these two types; the fixture's TearDown sees to that.
  explicit Announcements(IEventNotifier& bus) {
    for (UserCommandType type :
         {UserCommandType::ACTIVE_TRANSFER_ADDED, UserCommandType::ACTIVE_TRANSFER_REMOVED}) {
      bus.subscribe(type, [this](const UserCommandMessage& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[m.getType()];
      });
    }
  }
  // A type that was not announced yet gets its map entry here and answers 0, which is why this is
  // not const.
  int count(UserCommandType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[type];
  }
  // Waits until the bus delivered what it was given so far.
  bool settle(IEventNotifier& bus) {
    // The callback shares ownership of the latch: if the wait gives up first, a late delivery
    // still opens a living object.
    auto done = std::make_shared<Latch>();
    // UNDEFINED serves as a marker. It is queued behind the messages given earlier, so its arrival
    // shows that those were delivered.
    const auto id = bus.subscribe(UserCommandType::UNDEFINED,
                                  [done](const UserCommandMessage&) { done->open(); });
    bus.notify(UserCommandMessage(UserCommandType::UNDEFINED));
    const bool settled = done->wait();
    // Without this the subscriptions of earlier calls would pile up on the bus, each run again by
    // the next marker.
    bus.unsubscribe(id);
    return settled;
  }

 private:
  std::mutex mutex_;
  std::map<UserCommandType, int> counts_;
};

// GoogleTest builds a new fixture for each test, so the table starts empty and the counts start at
// zero.
class TransferEventDelegatorTest : public ::testing::Test {
 protected:
  // The delegator is constructed before this runs and is handed no bus, so the container has to be
  // filled before a test adds handlers or calls start.
  void SetUp() override {
    ASSERT_TRUE(registerJsonConfig(home_.dir(), "{}"));
    ioc::Container::add<IEventNotifier>(bus_);
  }
  void TearDown() override {
    // Deliveries still queued would reach the counters after they are gone.
    announcements_.settle(*bus_);
    // Called whether or not the test started the delegator or already stopped it, and before the
    // container that holds the bus is emptied.
    delegator_->stop();
    ioc::Container::clear();
  }

  // Originator and session go into both the identity and the request. With withRequest false the
  // identity still names the page but getTransferRequest gives null, which shows that getJsId goes
  // by the request.
  std::shared_ptr<RecordingHandler> browserHandler(const std::string& originator,
                                                   const std::string& session,
                                                   bool withRequest = true) {
    RecordingHandler::Identity identity;
    identity.originator = originator;
    identity.pageSession = session;
    return std::make_shared<RecordingHandler>(
        withRequest ? std::make_shared<ApiTransferRequest>(originator, session, "{}") : nullptr,
        identity);
  }
  // Has no request and an empty originator and session, so it can be found through its
  // auto-delivery id but not through a page.
  std::shared_ptr<RecordingHandler> deliveryHandler(const std::string& autoDeliveryId) {
    RecordingHandler::Identity identity;
    identity.typeName = "AutoDeliveryTransferEventHandler";
    identity.idPrefix = "AD_";
    identity.autoDeliveryId = autoDeliveryId;
    return std::make_shared<RecordingHandler>(nullptr, identity);
  }

  TempHome home_;
  std::shared_ptr<EventNotifier> bus_ = std::make_shared<EventNotifier>();
  // Subscribes while it is constructed, so it must stay declared after bus_.
  Announcements announcements_{*bus_};
  std::shared_ptr<TransferEventDelegator> delegator_ = std::make_shared<TransferEventDelegator>();
};

}  // namespace

TEST_F(TransferEventDelegatorTest, EventsReachOnlyTheHandlerOfTheirTransfer) {
  LogCapture capture;
  auto a = browserHandler("p", "s");
  auto b = browserHandler("p", "s");
  delegator_->addTransferEventHandler("a", a);
  delegator_->addTransferEventHandler("b", b);
  // Drops what the two adds logged, so the check at the end sees the dispatches alone.
  capture.clear();
  delegator_->dispatchEvent(statusEvent("a", 1));
  delegator_->dispatchEvent(std::make_shared<AppTransferProgressEvent>(TransferId("a")));
  delegator_->dispatchEvent(statusEvent("b", 1));
  delegator_->dispatchEvent(
      std::make_shared<AppTransferProgressEvent>(TransferId("never-registered")));
  // A null event must be ignored: it may neither crash nor show up in the operations of a or b.
  delegator_->dispatchEvent(nullptr);
  EXPECT_EQ(a->operations(),
            (std::vector<std::string>{"handleStatusEvent", "handleTransferStartedEvent",
                                      "handleProgressEvent"}));
  EXPECT_EQ(b->operations(),
            (std::vector<std::string>{"handleStatusEvent", "handleTransferStartedEvent"}));
  EXPECT_TRUE(capture.lines("never-registered").empty()) << "dropped without a word";
}

TEST_F(TransferEventDelegatorTest, TheFirstHandlerOfAnIdStaysAndEveryChangeIsAnnounced) {
  auto first = browserHandler("p", "s");
  auto second = browserHandler("p", "s");
  delegator_->addTransferEventHandler("t", first);
  // The id is taken, so this handler is ignored; the first one must not be replaced while its
  // transfer runs.
  delegator_->addTransferEventHandler("t", second);
  delegator_->dispatchEvent(statusEvent("t"));
  EXPECT_EQ(first->received().size(), 1u);
  EXPECT_TRUE(second->received().empty());

  delegator_->removeTransferEventHandler("t");
  delegator_->removeTransferEventHandler("t");
  delegator_->removeTransferEventHandler("never-registered");
  delegator_->dispatchEvent(statusEvent("t"));
  EXPECT_EQ(first->received().size(), 1u) << "gone with its entry";
  ASSERT_TRUE(announcements_.settle(*bus_));
  // The ignored second add is announced too, which makes 2. Of the three removes only the first
  // found an entry, which makes 1.
  EXPECT_EQ(announcements_.count(UserCommandType::ACTIVE_TRANSFER_ADDED), 2);
  EXPECT_EQ(announcements_.count(UserCommandType::ACTIVE_TRANSFER_REMOVED), 1);
}

TEST_F(TransferEventDelegatorTest, TransferCompletedOnTheBusDropsTheHandlerWhileStarted) {
  auto done = browserHandler("p", "done");
  auto unnamed = browserHandler("p", "unnamed");
  auto other = browserHandler("p", "other");
  delegator_->addTransferEventHandler("done", done);
  // The empty id is an ordinary key here, so that the message without a transfer id has an entry
  // to hit.
  delegator_->addTransferEventHandler("", unnamed);
  delegator_->addTransferEventHandler("other", other);
  delegator_->start();

  UserCommandMessage completed(UserCommandType::TRANSFER_COMPLETED);
  completed.setParam(user_command_params::kTransferId, "done");
  bus_->notify(completed);
  // Without "transferid" only an entry under the empty id goes.
  bus_->notify(UserCommandMessage(UserCommandType::TRANSFER_COMPLETED));
  // The entries go when the bus delivers, not inside notify, so the look-ups below have to wait
  // for this.
  ASSERT_TRUE(announcements_.settle(*bus_));
  EXPECT_EQ(delegator_->getJsId("p", "done"), "");
  EXPECT_EQ(delegator_->getJsId("p", "unnamed"), "");
  EXPECT_EQ(delegator_->getJsId("p", "other"), "other");

  delegator_->stop();
  UserCommandMessage late(UserCommandType::TRANSFER_COMPLETED);
  late.setParam(user_command_params::kTransferId, "other");
  bus_->notify(late);
  // Without this wait the next check could pass merely because the message had not been delivered
  // yet.
  ASSERT_TRUE(announcements_.settle(*bus_));
  EXPECT_EQ(delegator_->getJsId("p", "other"), "other") << "stopped: the bus no longer removes";
}

TEST_F(TransferEventDelegatorTest, LookUpsFindThePagesTransferAndRunningSubscriptions) {
  EXPECT_EQ(delegator_->getJsId("p", "s"), "");
  EXPECT_FALSE(delegator_->isAutoDeliveryTransferRunning(""));

  // Added ahead of "a-first" on purpose: the answer must follow the order of the ids, not the
  // order of the adds.
  delegator_->addTransferEventHandler("b-later", browserHandler("p", "s"));
  delegator_->addTransferEventHandler("a-first", browserHandler("p", "s"));
  delegator_->addTransferEventHandler("c-other-session", browserHandler("p", "s2"));
  EXPECT_FALSE(delegator_->isAutoDeliveryTransferRunning("ad-1")) << "browser transfers only";
  // Browser handlers answer an empty autoDeliveryId, so a plain comparison would match here; an
  // empty id must count as not running.
  EXPECT_FALSE(delegator_->isAutoDeliveryTransferRunning(""));

  LogCapture capture;
  // The message about the missing request is logged at DEBUG, so the level is set to let it
  // through.
  ScopedLoggerLevel level("TransferEventDelegator", logger::DEBUG);
  // Its page matches and its id sorts before "a-first", yet it has no request: the look-up must
  // pass over it and go on instead of stopping or answering with it.
  delegator_->addTransferEventHandler("0-without-request", browserHandler("p", "s", false));
  delegator_->addTransferEventHandler("1-delivery", deliveryHandler("ad-1"));
  struct Case {
    const char* originator;
    const char* session;
    const char* jsId;
  };
  const Case cases[] = {
      {"p", "s", "a-first"},  // the smaller id in byte order
      {"p", "s2", "c-other-session"},
      {"p", "", ""},  // both must match
      {"", "s", ""},
      {"q", "s", ""},
      {"", "", ""},  // the auto-delivery handler's empty page never matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delegator_->getJsId(c.originator, c.session), c.jsId)
        << c.originator << "/" << c.session;
  }
  // At least one, because the number depends on how many look-ups come past the entries without a
  // request.
  EXPECT_GE(capture.count(logger::DEBUG, "Transfer request ptr is empty. Cannot get jsID"), 1u);
  EXPECT_TRUE(delegator_->isAutoDeliveryTransferRunning("ad-1"));
  EXPECT_FALSE(delegator_->isAutoDeliveryTransferRunning("ad-2"));
  EXPECT_FALSE(delegator_->isAutoDeliveryTransferRunning(""));
}

TEST_F(TransferEventDelegatorTest, AHandlerRemovedWhileItWorksFinishesItsEvent) {
  auto handler = browserHandler("p", "s");
  Latch inside;
  Latch release;
  // Holds the dispatching thread inside handleEvent until the test opens release. Both latches are
  // captured by reference and outlive the thread, which is joined below.
  handler->onEvent = [&](const AppTransferEventIdentifier&) {
    inside.open();
    release.wait();
  };
  delegator_->addTransferEventHandler("t", handler);
  std::weak_ptr<RecordingHandler> watch = handler;
  // From here on the table and a running dispatch are the only owners, so watch tells when both
  // have let go.
  handler.reset();
  std::thread dispatcher([&] { delegator_->dispatchEvent(statusEvent("t", 1)); });
  ASSERT_TRUE(inside.wait());
  // release opens only after this call, so it has to return while the handler is still busy; a
  // dispatch that kept the table locked while the handler runs would hold it up.
  delegator_->removeTransferEventHandler("t");
  EXPECT_FALSE(watch.expired()) << "the event in progress holds it";
  release.open();
  dispatcher.join();
  // The dispatch held the last reference, so the handler is gone once its thread has ended.
  EXPECT_TRUE(watch.expired());
}

TEST_F(TransferEventDelegatorTest,
       AddsRemovesLookUpsAndDispatchesFromManyThreadsKeepTheTableWhole) {
  delegator_->start();
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  std::atomic<bool> writing{true};
  // These entries are never removed, so each must receive every event sent to it however much the
  // table changes around it.
  std::vector<std::shared_ptr<RecordingHandler>> kept;
  for (int w = 0; w < kWriters; ++w) {
    kept.push_back(browserHandler("p", "kept-" + std::to_string(w)));
    delegator_->addTransferEventHandler("kept-" + std::to_string(w), kept.back());
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Seven ids per writer are used again and again, for example w0-0 in rounds 0, 7 and 14,
        // so adds also meet entries whose removal over the bus is still pending. Writers share the
        // table but no id.
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(round % 7);
        // Odd rounds add browser handlers and even ones delivery handlers, so both look-ups of the
        // asking thread have entries to find.
        delegator_->addTransferEventHandler(
            id, round % 2 ? browserHandler("p", id) : deliveryHandler(id));
        // Rounds 0, 3, 6 and so on remove through the bus, the others directly, so removals come
        // from the bus and from the writers at once.
        if (round % 3 == 0) {
          UserCommandMessage completed(UserCommandType::TRANSFER_COMPLETED);
          completed.setParam(user_command_params::kTransferId, id);
          bus_->notify(completed);
        } else {
          delegator_->removeTransferEventHandler(id);
        }
      }
    });
  }
  // One dispatcher, as the link has, and one thread asking.
  std::atomic<std::size_t> rounds{0};
  std::thread dispatcher([&] {
    // The flag is read only between full passes, so a pass once begun sends one event to each kept
    // handler and is counted in rounds.
    while (writing) {
      for (int w = 0; w < kWriters; ++w) {
        for (int n = 0; n < 7; ++n)
          delegator_->dispatchEvent(statusEvent("w" + std::to_string(w) + "-" + std::to_string(n)));
        delegator_->dispatchEvent(statusEvent("kept-" + std::to_string(w)));
      }
      ++rounds;
    }
  });
  std::thread asker([&] {
    while (writing) {
      // The answers are ignored, since they depend on timing; the calls are here to read the table
      // while it changes.
      delegator_->getJsId("p", "w1-3");
      delegator_->isAutoDeliveryTransferRunning("w2-4");
    }
  });
  for (auto& t : threads) t.join();
  // Set after the writers are joined, so dispatches and look-ups go on as long as the table is
  // being changed.
  writing = false;
  dispatcher.join();
  asker.join();
  ASSERT_TRUE(announcements_.settle(*bus_));

  for (int w = 0; w < kWriters; ++w) {
    // The dispatcher is joined, so rounds is final and equals the events sent to each kept
    // handler.
    EXPECT_EQ(kept[w]->received().size(), rounds.load())
        << "every event of a kept transfer arrived, once";
    EXPECT_EQ(delegator_->getJsId("p", "kept-" + std::to_string(w)), "kept-" + std::to_string(w));
  }
  // Ignored adds are announced as well, so the number is exact: 4 + 4 * 200 = 804.
  EXPECT_EQ(announcements_.count(UserCommandType::ACTIVE_TRANSFER_ADDED),
            kWriters + kWriters * kRounds);
  // Only an upper bound of 800: an add that finds its id still in the table makes no new entry, so
  // there may be fewer entries to remove than adds.
  EXPECT_LE(announcements_.count(UserCommandType::ACTIVE_TRANSFER_REMOVED), kWriters * kRounds);
}
