// The page's "getautodeliveryinfo": answered at once when the state is known,
// kept while the subscriptions are being settled and then answered once, each
// answer carrying its own request's ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format/json_forms.h"
#include "foundation/module/ioc_container.h"
#include "tests/support/manual_task_scheduler.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/autodelivery/subscription_state_observer.h"

namespace {

using brevanto::test::TempDir;
using brevanto::test::wait_until;

// An adapter whose state the test sets.
class SettledAdapter : public AutoDeliveryAdapter {
 public:
  // State and ids are read under one lock, so an answer cannot pair a new state with the ids of an
  // old one. Ids are added to `valid` only when the state is CONFIGURED; otherwise the list is
  // left as it came.
  AutoDeliveryConfigState reportConfigurationState(std::vector<Json::Value>& valid) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == AutoDeliveryConfigState::CONFIGURED) {
      for (const auto& id : ids) {
        Json::Value subscription(Json::objectValue);
        subscription["autoDeliveryId"] = id;
        subscription["emailAddress"] = id + "@example.com";
        valid.push_back(subscription);
      }
    }
    return state;
  }
  // Leaving out the subscriptions empties the ids as well: after set(CONFIGURED, {"a", "b"}), a
  // plain set(NOT_CONFIGURED) leaves no ids behind.
  void set(AutoDeliveryConfigState now, std::vector<std::string> subscriptions = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    state = now;
    ids = std::move(subscriptions);
  }

 private:
  std::mutex mutex;
  // A test that sets no state starts out settling, so its first requests are kept rather than
  // answered.
  AutoDeliveryConfigState state = AutoDeliveryConfigState::CONFIGURING;
  std::vector<std::string> ids;
};

// What the page received, kept beyond the observer's life.
struct Answer {
  std::string messageid, context, type, configured;
  std::vector<std::string> ids;
};
// Held by shared_ptr from both the fixture and the observer, so the answers can still be read once
// the observer is destroyed. While the observer lives, `answers` is touched only under the mutex.
struct Received {
  std::mutex mutex;
  std::vector<Answer> answers;
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size();
  }
};

class KeptAnswers : public SubscriptionStateObserver {
 public:
  // The base gets a lookup instead of an adapter. The fixture builds the observer before it puts
  // the adapter into the container, so the adapter has to be found later, when it is needed.
  explicit KeptAnswers(std::shared_ptr<Received> received)
      : SubscriptionStateObserver([] { return ioc::Container::find<AutoDeliveryAdapter>(); }),
        received_(std::move(received)) {}
  // stop() has to run here and not be left to the base destructor: once this destructor is done,
  // received_ is gone and a late answer would no longer reach this class's publishMessage().
  ~KeptAnswers() override { stop(); }

 protected:
  // Overrides the last step, the sending, so the tests see the finished message. The content
  // travels as JSON text and is parsed back here; text that does not parse fails the test.
  void publishMessage(const Request& message) override {
    Json::Value content;
    EXPECT_TRUE(json_forms::read(message.content, content)) << message.content;
    Answer answer{message.messageid,
                  message.context,
                  message.type,
                  content["autodeliveryinfo"]["configured"].asString(),
                  {}};
    for (const auto& id : content["autodeliveryinfo"]["autoDeliveryIds"])
      answer.ids.push_back(id.asString());
    // The answer is built in a local first, so the lock covers only the append.
    std::lock_guard<std::mutex> lock(received_->mutex);
    received_->answers.push_back(answer);
  }

 private:
  std::shared_ptr<Received> received_;
};

class SubscriptionStateObserverTest : public ::testing::Test {
 protected:
  SubscriptionStateObserverTest() {
    // Members are initialised before this body runs, so observer_ already exists when the
    // configuration and the adapter are registered.
    EXPECT_TRUE(brevanto::test::registerJsonConfig(config_, "{}"));
    ioc::Container::add<AutoDeliveryAdapter>(adapter_);
  }
  ~SubscriptionStateObserverTest() override { ioc::Container::clear(); }

  static SubscriptionStateObserver::Request request(const std::string& id) {
    SubscriptionStateObserver::Request message;
    message.originator = "page";
    message.messageid = id;
    message.type = "request";
    message.context = "getautodeliveryinfo";
    message.sessionId = "s-1";
    return message;
  }
  // Every answer, once the observer has finished what it started.
  std::vector<Answer> finished() {
    // Destroying the observer runs its stop(), and that is why the answers can then be read
    // without the lock. A test calls this last, as observer_ is null afterwards.
    observer_.reset();
    return received_->answers;
  }

  TempDir config_;
  std::shared_ptr<SettledAdapter> adapter_ = std::make_shared<SettledAdapter>();
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  std::unique_ptr<KeptAnswers> observer_ = std::make_unique<KeptAnswers>(received_);
};

TEST_F(SubscriptionStateObserverTest, AKnownStateAnswersAtOnceAndOnlyTheRequestAsked) {
  adapter_->set(AutoDeliveryConfigState::CONFIGURED, {"a", "b"});
  observer_->onRequest(request("m-1"));
  // The first answer must have arrived before the state changes, or m-1 could be answered with the
  // state meant for m-2.
  ASSERT_TRUE(wait_until([&] { return received_->size() == 1; }));
  adapter_->set(AutoDeliveryConfigState::NOT_CONFIGURED);
  observer_->onRequest(request("m-2"));
  ASSERT_TRUE(wait_until([&] { return received_->size() == 2; }));
  // An answered request that was still on the waiting list would be answered again here and make
  // the count below 3 instead of 2.
  observer_->publishState();  // nobody waits any more

  const auto answers = finished();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].messageid, "m-1");
  EXPECT_EQ(answers[0].context, "getautodeliveryinfo");
  EXPECT_EQ(answers[0].type, "response");
  EXPECT_EQ(answers[0].configured, "true");
  EXPECT_EQ(answers[0].ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answers[1].messageid, "m-2");
  EXPECT_EQ(answers[1].configured, "false");
  EXPECT_TRUE(answers[1].ids.empty());
}

// The adapter is still in its initial CONFIGURING state, so both requests are kept. The first
// publishState() must not release them, the second answers both, and the third must find nobody
// waiting.
TEST_F(SubscriptionStateObserverTest, RequestsWaitWhileSettlingAndAreThenAnsweredOnceEach) {
  observer_->onRequest(request("m-1"));
  observer_->onRequest(request("m-2"));
  observer_->publishState();  // still settling
  adapter_->set(AutoDeliveryConfigState::NOT_CONFIGURED);
  observer_->publishState();
  observer_->publishState();
  // The test waits for at least two, so a surplus answer does not stall it here; the exact count
  // is checked after finished(), when no more can come.
  ASSERT_TRUE(wait_until([&] { return received_->size() >= 2; }));

  auto answers = finished();
  ASSERT_EQ(answers.size(), 2u);
  std::vector<std::string> ids = {answers[0].messageid, answers[1].messageid};
  // The order in which kept requests are answered is not part of the contract, so the ids are
  // sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"m-1", "m-2"}));
  for (const auto& answer : answers) EXPECT_EQ(answer.configured, "false");
}

// Four threads send 25 requests each while the state changes under them. A request may be kept or
// answered at once, depending on which side of the change it falls; either way it must get one
// answer.
TEST_F(SubscriptionStateObserverTest, ManyRequestsAcrossAChangeAreEachAnsweredOnce) {
  std::vector<std::thread> pages;
  for (int page = 0; page < 4; ++page) {
    pages.emplace_back([&, page] {
      for (int i = 0; i < 25; ++i)
        observer_->onRequest(request("m-" + std::to_string(page) + "-" + std::to_string(i)));
    });
  }
  adapter_->set(AutoDeliveryConfigState::CONFIGURED, {"a"});
  observer_->publishState();
  for (auto& page : pages) page.join();
  // With every page joined, this last call reaches a request that was kept while the first
  // publishState() was already under way.
  observer_->publishState();

  const auto answers = finished();
  std::map<std::string, int> seen;
  for (const auto& answer : answers) ++seen[answer.messageid];
  // 4 x 25 distinct ids: a lost request lowers the number of keys, while a doubled answer shows up
  // as a count of 2 in the loop below.
  EXPECT_EQ(seen.size(), 100u) << "every request answered";
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

TEST_F(SubscriptionStateObserverTest, ARequestIsAnsweredWithinTheWaitWhateverTheState) {
  // The limit on the wait runs on this hand-driven clock, so its ten seconds pass without real
  // waiting.
  auto clock = std::make_shared<brevanto::test::ManualTaskScheduler>();
  ioc::Container::add<TaskScheduler>(std::static_pointer_cast<TaskScheduler>(clock));
  struct Case {
    const char* shows;
    AutoDeliveryConfigState later;  // reported once the wait is over
    std::vector<std::string> ids;
    const char* configured;
  };
  const Case cases[] = {
      {"still settling", AutoDeliveryConfigState::CONFIGURING, {}, "false"},
      {"settled meanwhile without a word", AutoDeliveryConfigState::CONFIGURED, {"a"}, "true"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    adapter_->set(AutoDeliveryConfigState::CONFIGURING);
    observer_->onRequest(request("m-1"));
    observer_->onRequest(request("m-2"));
    // Nine seconds fall just short of the ten-second limit, so nothing may be answered yet.
    clock->advance(std::chrono::seconds(9));
    EXPECT_EQ(received_->size(), seen) << "waiting for the state";
    // The state changes without a publishState(), so only the end of the wait can bring the
    // answers. They must carry the state as it is then, not as it was when the requests came.
    adapter_->set(c.later, c.ids);
    clock->advance(std::chrono::seconds(1));
    // Both requests of the round: the count goes from 0 to 2 in the first case and from 2 to 4 in
    // the second.
    ASSERT_TRUE(wait_until([&] { return received_->size() == seen + 2; }));
    // A known state later answers neither again.
    adapter_->set(AutoDeliveryConfigState::CONFIGURED, {"a"});
    observer_->publishState();
    // The lock is held to the end of the round, so the loop reads the vector directly;
    // received_->size() would lock the same mutex again and hang.
    std::lock_guard<std::mutex> lock(received_->mutex);
    for (std::size_t i = seen; i < received_->answers.size(); ++i) {
      EXPECT_EQ(received_->answers[i].configured, c.configured);
      EXPECT_EQ(received_->answers[i].ids, c.ids);
    }
    seen = received_->answers.size();
  }
  // One that was answered by the state has no late second answer.
  observer_->onRequest(request("m-3"));
  // The loop leaves the state CONFIGURED, so m-3 is answered by the state itself. Letting the full
  // ten seconds pass then gives a leftover timer its chance to answer again, which would make the
  // total 6 instead of 5.
  clock->advance(std::chrono::seconds(10));
  const auto answers = finished();
  ASSERT_EQ(answers.size(), seen + 1);
  EXPECT_EQ(answers.back().messageid, "m-3");
  EXPECT_EQ(answers.back().configured, "true");
}

}  // namespace
