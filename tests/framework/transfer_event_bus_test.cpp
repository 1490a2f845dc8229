/*
 * Checks how transfer and progress events travel from a publisher through the bus to registered
 * handlers, and on to user sessions as JSON. Publishing hands the delivery to a shared pool, so
 * tests call drain() before they look at results. Handlers are plain pointers that must be removed
 * before they die, and the bus keeps a subscription number inside each handler. Sessions find the
 * bus through the global container, so the fixture registers it before a test body runs and clears
 * the container afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/link/session_controller.h"
#include "framework/process/transfer_event_bus.h"
#include "framework/process/zelk_topic.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_connection.h"
#include "tests/support/wait.h"

using brevanto::test::Latch;
using brevanto::test::LogCapture;
using brevanto::test::RecordingConnection;
using brevanto::test::wait_until;

namespace {

class RecordingHandler : public IAppTransferEventHandler {
 public:
  // The journal and its mutex belong together: record() locks the mutex whenever a journal is
  // given. Both stay owned by the test and can be shared by several handlers.
  explicit RecordingHandler(std::string name, std::vector<std::string>* journal = nullptr, std::mutex* m = nullptr)
      : name_(std::move(name)), journal_(journal), journalMutex_(m) {}
  void onTransferEvent(std::shared_ptr<AppTransferEvent> event) override {
    // The raw address serves only to compare identity; the handler does not keep the event alive.
    record("T:" + event->getTransferId().str(), event.get());
  }
  void onProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) override {
    record("P:" + event->getTransferId().str(), event.get());
  }
  std::vector<const void*> objects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_;
  }
  std::size_t count() { return objects().size(); }

 private:
  void record(const std::string& what, const void* object) {
    {
      // This lock is released before the journal's is taken, so the two are never held together.
      std::lock_guard<std::mutex> lock(mutex_);
      objects_.push_back(object);
    }
    if (journal_ != nullptr) {
      std::lock_guard<std::mutex> lock(*journalMutex_);
      journal_->push_back(name_ + what);
    }
  }

  std::string name_;
  std::vector<std::string>* journal_;
  std::mutex* journalMutex_;
  std::mutex mutex_;
  std::vector<const void*> objects_;
};

class TransferBus : public ::testing::Test {
 protected:
  // The bus is registered under its interface, the type by which a user session looks it up.
  // Without that entry createSession throws, as the last test shows.
  void SetUp() override {
    bus = std::make_shared<TransferZELKEventBus>();
    ioc::Container::add<IAppTransferEventBroker>(bus);
    bus->initialize();
  }
  void TearDown() override {
    bus->stop();
    // The container is global, so an entry left behind would carry this test's bus into the next
    // one.
    ioc::Container::clear();
  }
  // Waits until everything published so far has been delivered.
  void drain() {
    Latch drained;
    // The job queues up behind the deliveries already submitted, so once it runs they are done.
    // This rests on the pool taking its jobs in order, one after the other.
    Utilities::ZELK::sharedPool().submit([&] { drained.open(); });
    ASSERT_TRUE(drained.wait());
  }
  std::shared_ptr<AppTransferEvent> transfer(const std::string& id) {
    return std::make_shared<AppTransferEvent>(TransferId(id), kCategoryStatus);
  }
  std::shared_ptr<AppTransferProgressEvent> progress(const std::string& id) {
    return std::make_shared<AppTransferProgressEvent>(TransferId(id));
  }

  std::shared_ptr<TransferZELKEventBus> bus;
};

}  // namespace

TEST_F(TransferBus, HandlersGetTheirOwnKindInRegistrationOrderAndShareTheEventObject) {
  std::vector<std::string> journal;
  std::mutex journalMutex;
  RecordingHandler a("A", &journal, &journalMutex);
  RecordingHandler b("B", &journal, &journalMutex);
  RecordingHandler transfersOnly("X");
  bus->registerTransferEventHandler(&a);
  bus->registerProgressEventHandler(&a);
  bus->registerTransferEventHandler(&b);
  bus->registerTransferEventHandler(&transfersOnly);
  auto first = transfer("1");
  bus->publishTransferEvent(first);
  bus->publishProgressEvent(progress("2"));
  bus->publishTransferEvent(transfer("3"));
  drain();
  // Event 1 goes to A and then B, event 2 only to A, the one progress handler, and event 3 to A
  // and B again. X was given no journal and shows up only in its own count. After drain() nothing
  // else writes, so the journal is read without its lock.
  EXPECT_EQ(journal, (std::vector<std::string>{"AT:1", "BT:1", "AP:2", "AT:3", "BT:3"}));
  EXPECT_EQ(a.objects()[0], first.get());
  EXPECT_EQ(b.objects()[0], first.get());
  EXPECT_EQ(transfersOnly.count(), 2u);
  for (RecordingHandler* h : {&a, &b, &transfersOnly}) {
    // The handlers live on this test's stack while the bus belongs to the fixture, so they must be
    // taken out before the test returns. Removing a kind that was never registered is allowed.
    bus->removeTransferEventHandler(h);
    bus->removeProgressEventHandler(h);
  }
}

TEST_F(TransferBus, RemovingResetsTheNumberAndRegisteringAgainGivesAHigherOneWithoutDoubleDelivery) {
  RecordingHandler h("H");
  bus->registerTransferEventHandler(&h);
  // The bus writes this number into the handler: 0 means not registered, and each registration
  // gets a higher number than the one before, even after a removal.
  const auto first = h.transferEventSubscription;
  EXPECT_NE(first, 0u);
  bus->registerTransferEventHandler(&h);  // again while registered: replaced, not doubled
  const auto second = h.transferEventSubscription;
  EXPECT_GT(second, first);
  bus->publishTransferEvent(transfer("1"));
  drain();
  EXPECT_EQ(h.count(), 1u);
  bus->removeTransferEventHandler(&h);
  EXPECT_EQ(h.transferEventSubscription, 0u);
  bus->registerTransferEventHandler(&h);
  EXPECT_GT(h.transferEventSubscription, second);
  bus->removeTransferEventHandler(&h);
}

TEST_F(TransferBus, AStoppedBusIgnoresPublications) {
  RecordingHandler h("H");
  bus->registerTransferEventHandler(&h);
  TransferZELKEventBus keeper;  // keeps the shared pool running past the first bus's stop
  // Has to come before the first bus stops: drain() below still needs the shared pool to run its
  // job.
  keeper.initialize();
  bus->stop();
  EXPECT_NO_THROW(bus->publishTransferEvent(transfer("1")));
  drain();
  EXPECT_EQ(h.count(), 0u);
  // Removal still works on a stopped bus, and TearDown will stop that bus a second time.
  bus->removeTransferEventHandler(&h);
  keeper.stop();
}

TEST_F(TransferBus, AHandlerDestroyedWhileEventsFlowIsNeverCalledAfterItsRemoval) {
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    int n = 0;
    while (publishing) bus->publishTransferEvent(transfer(std::to_string(++n)));
  });
  for (int round = 0; round < 50; ++round) {
    auto h = std::make_unique<RecordingHandler>("H");
    bus->registerTransferEventHandler(h.get());
    // The handler is freed right after this call, so removal may not return while a delivery to it
    // is still running or can still start.
    bus->removeTransferEventHandler(h.get());
    h.reset();  // ASan reports any delivery that still reaches it
  }
  publishing = false;
  // Joining comes before drain(), so that no publication can slip in behind the draining job.
  publisher.join();
  drain();
}

TEST_F(TransferBus, UserSessionsForwardEveryEventAsJsonAndOtherSessionsGetNone) {
  SessionController sessions;
  auto userConnection = std::make_shared<RecordingConnection>();
  auto secondUser = std::make_shared<RecordingConnection>();
  auto watchdogConnection = std::make_shared<RecordingConnection>();
  auto user = sessions.createSession(userConnection, "BrevantoUser");
  auto user2 = sessions.createSession(secondUser, "BrevantoUser");
  // Only the session name differs here, and it alone decides whether a session subscribes to the
  // bus.
  sessions.createSession(watchdogConnection, "BrevantoWatchdog");
  bus->publishTransferEvent(transfer("t1"));
  bus->publishProgressEvent(progress("t1"));
  drain();
  for (auto& connection : {userConnection, secondUser}) {
    auto sent = connection->documents();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["type"].asString(), "transfer_event");
    EXPECT_EQ(sent[0]["category"].asString(), "status");
    EXPECT_EQ(sent[1]["type"].asString(), "transfer_progress_event");
    EXPECT_EQ(sent[1]["transfer_id"].asString(), "t1");
  }
  EXPECT_TRUE(watchdogConnection->documents().empty());
  auto found = sessions.findSessionsByName("BrevantoUser");
  ASSERT_EQ(found.size(), 2u);
  // The ids are random, so this order comes from sorting by id and not from the order of creation.
  EXPECT_LT(found[0]->getId(), found[1]->getId());
  // Drops the test's own references, so that after the stop nothing here keeps the sessions alive
  // to receive "t2".
  found.clear();
  user.reset();
  user2.reset();
  sessions.stop();
  bus->publishTransferEvent(transfer("t2"));
  drain();
  EXPECT_EQ(userConnection->documents().size(), 2u);
}

TEST_F(TransferBus, ASessionWhoseConnectionIsGoneRefusesEverySend) {
  LogCapture capture;
  SessionController sessions;
  auto connection = std::make_shared<RecordingConnection>();
  auto session = sessions.createSession(connection, "BrevantoWatchdog");
  // This was the last strong reference. The session does not keep its connection alive, so each
  // send has to notice the loss, return false and log its own line.
  connection.reset();
  EXPECT_FALSE(session->sendText("x"));
  EXPECT_FALSE(session->sendJson(Json::Value("y")));
  EXPECT_EQ(capture.count(logger::ERROR, "Cannot send send message to session with name BrevantoWatchdog, and id " +
                                             session->getId() + " because the connection is gone"),
            2u);
}

TEST_F(TransferBus, SessionIdsAreVersionFourUuidsAndRemovalByNameOrIdIsExact) {
  SessionController sessions;
  auto connection = std::make_shared<RecordingConnection>();
  auto a = sessions.createSession(connection, "BrevantoUser");
  // Differs from the first name only in case and shares its connection, so removing by name must
  // match the exact spelling and leave this session alone.
  auto b = sessions.createSession(connection, "brevantouser");
  const std::string id = a->getId();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[8], '-');
  sessions.removeSessionsByName("nobody");
  EXPECT_EQ(sessions.findSession(id), a);
  sessions.removeSessionsByName("BrevantoUser");
  EXPECT_EQ(sessions.findSession(id), nullptr);
  EXPECT_EQ(sessions.findSession(b->getId()), b);
  sessions.removeSession(b->getId());
  EXPECT_TRUE(sessions.findSessionsByName("brevantouser").empty());
  EXPECT_THROW(sessions.addSession(nullptr), std::invalid_argument);
}

TEST(SessionWithoutBus, CreatingAUserSessionFailsWhenNoBusIsRegistered) {
  // No fixture here, so the container is emptied explicitly in case an earlier test left a bus in
  // it.
  ioc::Container::clear();
  SessionController sessions;
  auto connection = std::make_shared<RecordingConnection>();
  EXPECT_THROW(sessions.createSession(connection, "BrevantoUser"), std::out_of_range);
  // The failed creation must leave no half-made session behind in the controller.
  EXPECT_TRUE(sessions.findSessionsByName("BrevantoUser").empty());
}
