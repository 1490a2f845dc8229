// Auto-delivery's set-up against the portal stand-in: stored tokens
// validated into subscriptions ("Subscription valid" / "invalid"), tokens
// the portal rejects removed, unanswered calls retried with growing pauses
// on a clock the test moves, portal sessions ended; and the adapter keeping
// one generator per subscription across refreshes, terminations and
// rejections.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/delivery_folders_file.h"
#include "tests/support/earlier_picks.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/user/autodelivery/delivery_fixture.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/autodelivery/auto_delivery_init_helper.h"
#include "user/autodelivery/auto_delivery_init_local.h"
#include "user/portal/chosen_folders.h"

namespace brevanto::test {
namespace {

using Type = UserCommandType;

std::shared_ptr<DVUserSubscription> stored(const std::string& id, const std::string& token) {
  auto subscription = std::make_shared<DVUserSubscription>();
  subscription->setAutoDeliveryId(id);
  subscription->setToken(token);
  return subscription;
}

class DeliverySetupTest : public DeliveryFixture {};

struct StartupCase {
  const char* shows;
  std::optional<StandinAnswer> session;  // every session refresh answer
  std::optional<StandinAnswer> config;   // every configuration answer
  std::vector<Type> commands;            // after the first attempt
  bool tokenKept;
  std::size_t retries;  // tasks scheduled by the first attempt
  bool invalidated;     // the portal session was ended
};

TEST_F(DeliverySetupTest, AStoredTokenBecomesAValidSubscriptionOrGoes) {
  const StartupCase cases[] = {
      {"both answers good", {}, {}, {Type::SUBSCRIPTION_VALID}, true, 0, false},
      {"the session refused",
       standin_status(401),
       {},
       {Type::SUBSCRIPTION_INVALID},
       false,
       0,
       false},
      {"no configuration", {}, standin_status(404), {Type::SUBSCRIPTION_INVALID}, false, 0, false},
      {"a session without address",
       standin_status(200, "{}"),
       {},
       {Type::SUBSCRIPTION_INVALID},
       false,
       0,
       false},
      {"an incomplete configuration",
       {},
       standin_status(200, R"({"folder":"/x"})"),
       {Type::SUBSCRIPTION_INVALID},
       false,
       0,
       true},
      {"the portal unavailable", standin_status(503), {}, {}, true, 1, false},
      {"the portal silent", standin_close(), {}, {}, true, 1, false},
      {"the configuration unavailable", {}, standin_status(502), {}, true, 1, false},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    standin_.update_subscription("ad-download", [&] {
      Json::Value fields;
      fields["folder"] = local("download").string();
      fields["token"] = "tok-ad-download";
      return fields;
    }());
    if (c.session) standin_.script("portal.session_refresh", {}, c.session);
    if (c.config) standin_.script("portal.app_config", {}, c.config);
    config()->addToken("ad-download", "tok-ad-download");
    const std::size_t before = commands_.drained().size();
    const std::size_t tasks = clock_->pending();
    auto validation = std::make_shared<AutoDeliveryInitLocal>();
    auto subscription = stored("ad-download", "tok-ad-download");
    validation->startValidation(subscription);

    const auto seen = commands_.drained();
    std::vector<Type> types;
    for (std::size_t i = before; i < seen.size(); ++i) types.push_back(seen[i].getType());
    EXPECT_EQ(types, c.commands);
    for (std::size_t i = before; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].getParam("token"), "") << "no token on the bus";
    EXPECT_EQ(config()->getToken("ad-download").empty(), !c.tokenKept);
    EXPECT_EQ(clock_->pending() - tasks, c.retries);
    EXPECT_EQ(standin_.requests("portal.auth_session").size(), c.invalidated ? 1u : 0u);
    if (c.commands == std::vector<Type>{Type::SUBSCRIPTION_VALID}) {
      EXPECT_TRUE(subscription->isValid()) << "filled in place";
      EXPECT_EQ(seen.back().getParam("folder"), local("download").string());
    }
    // What is left to retry now succeeds.
    standin_.unscript("portal.session_refresh");
    standin_.unscript("portal.app_config");
    clock_->advance(std::chrono::hours(1));
    if (c.retries != 0) {
      EXPECT_EQ(commands_.types().back(), Type::SUBSCRIPTION_VALID);
    }
  }
}

TEST_F(DeliverySetupTest, RetriesWaitLongerEachTimeUpToTheCapAndNeverEnd) {
  LogCapture capture;
  config()->addToken("ad-download", "tok-ad-download");
  standin_.script("portal.session_refresh", {}, standin_status(503));
  AutoDeliveryTiming timing;
  timing.maxBackoff = 8;
  auto validation = std::make_shared<AutoDeliveryInitLocal>(timing);
  validation->startValidation(stored("ad-download", "tok-ad-download"));
  clock_->advance(std::chrono::hours(2));

  // "rest-call-timeout" (30 s) doubled up to eight times it, then at that
  // pause for hours, and still waiting for the next.
  const auto delays = clock_->delays();
  ASSERT_GE(delays.size(), 2u * 3600 / 240);
  EXPECT_EQ(std::vector<std::uint32_t>(delays.begin(), delays.begin() + 6),
            (std::vector<std::uint32_t>{30, 60, 120, 240, 240, 240}));
  EXPECT_EQ(*std::max_element(delays.begin(), delays.end()), 240u);
  EXPECT_EQ(clock_->pending(), 1u);
  EXPECT_EQ(config()->getToken("ad-download"), "tok-ad-download");
  EXPECT_TRUE(commands_.types().empty());

  // Back after hours: the next retry settles it.
  standin_.unscript("portal.session_refresh");
  clock_->advance(std::chrono::seconds(240));
  EXPECT_EQ(commands_.types(), std::vector<Type>{Type::SUBSCRIPTION_VALID});
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(DeliverySetupTest, ARetryOfATokenThePageEndedMeanwhileIsDropped) {
  config()->addToken("ad-download", "tok-ad-download");
  standin_.script("portal.session_refresh", {}, standin_status(503));
  auto validation = std::make_shared<AutoDeliveryInitLocal>();
  validation->startValidation(stored("ad-download", "tok-ad-download"));
  ASSERT_EQ(clock_->pending(), 1u);
  config()->removeToken("ad-download");
  standin_.unscript("portal.session_refresh");
  const std::size_t asked = standin_.requests("portal.session_refresh").size();
  clock_->advance(std::chrono::hours(1));
  EXPECT_EQ(standin_.requests("portal.session_refresh").size(), asked);
  EXPECT_TRUE(commands_.types().empty()) << "not brought back by a late answer";
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(DeliverySetupTest, EndingAPortalSessionIsRetriedUntilThePortalAnswers) {
  struct Case {
    const char* shows;
    std::vector<StandinAnswer> answers;
    std::size_t retries;
  };
  const Case cases[] = {
      {"ended at once", {}, 0},
      {"already gone", {standin_status(404)}, 0},
      {"refused", {standin_status(403)}, 0},
      {"twice unavailable", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    // Every request of an attempt gets the same answer.
    if (c.answers.size() == 1) standin_.script("portal.auth_session", {}, c.answers[0]);
    if (c.retries != 0) standin_.script("portal.auth_session", {}, standin_status(500));
    const std::size_t before = clock_->delays().size();
    auto helper = std::make_shared<AutoDeliveryInitHelper>();
    helper->invalidateToken(stored("ad-upload", "tok-ad-upload"));
    for (std::size_t i = 0; i < c.retries; ++i) {
      if (i + 1 == c.retries) standin_.unscript("portal.auth_session");
      clock_->advance(std::chrono::seconds(30 << i));  // each pause twice the last
    }
    EXPECT_EQ(clock_->delays().size() - before, c.retries);
    EXPECT_EQ(clock_->pending(), 0u) << "the portal answered";
    const auto seen = standin_.requests("portal.auth_session");
    ASSERT_FALSE(seen.empty());
    for (const auto& request : seen)
      EXPECT_EQ(request.header("authorization"), "DovraneSvc authToken=tok-ad-upload");
  }
}

// A generator that only counts what the adapter asks of it.
class CountingGenerator : public AutoDeliveryTransferGenerator {
 public:
  explicit CountingGenerator(std::shared_ptr<DVUserSubscription> subscription)
      : AutoDeliveryTransferGenerator(std::move(subscription), {}, "CountingGenerator") {}
  void start() override { ++starts; }
  void shutdownNow() override {
    ++now;
    AutoDeliveryTransferGenerator::shutdownNow();
  }
  void shutdownLater() override { ++later; }
  std::string getName() const override { return "CountingGenerator"; }
  std::atomic<int> starts{0}, now{0}, later{0};

 protected:
  void handleTransferComplete(const UserCommandMessage&) override {}
  void handleGenerateResult(std::shared_ptr<CommandResponse>) override {}
  std::string getAnalyticsLabel() const override { return "test"; }
  void onTransferLost() override {}
};

class CountingAdapter : public AutoDeliveryAdapter {
 public:
  std::vector<std::shared_ptr<CountingGenerator>> made;

 protected:
  std::shared_ptr<AutoDeliveryTransferGenerator> makeGenerator(
      const std::shared_ptr<DVUserSubscription>& subscription) override {
    auto generator = std::make_shared<CountingGenerator>(subscription);
    generator->setAnalyticsReporter(std::make_shared<ActionRecorder>());
    made.push_back(generator);
    return generator;
  }
};

class AdapterTest : public DeliverySetupTest {
 protected:
  void SetUp() override {
    config()->addToken("ad-download", "tok-ad-download");
    // The user picked the download's folder in its chooser.
    ChosenFolders().addDeliveryFolder("ad-download", local("download").string(), "DOWNLOAD");
    adapter_->start();
    ASSERT_TRUE(commands_.awaitCount(Type::AUTO_DELIVERY_CONFIGURED, 1));
  }
  void TearDown() override { adapter_->stop(); }

  // The subscription's command as its validation posts it.
  // `id` by default the fixture's subscription of that direction.
  UserCommandMessage command(Type type, const std::string& folder,
                             const std::string& direction = "DOWNLOAD", std::string id = "") {
    if (id.empty()) id = direction == "UPLOAD" ? "ad-upload" : "ad-download";
    auto subscription = stored(id, "tok-" + id);
    subscription->setEmailAddress("dana@dovrane.example");
    auto portal = subscription->getPortalSubscription();
    portal->setPortalId("portal-1001");
    portal->setPortalUrl("demo");
    portal->setFolder(folder);
    portal->setTransferDirection(direction);
    return subscription->toCommandMessage(type);
  }
  void deliver(const UserCommandMessage& message) {
    bus_->notify(message);
    commands_.drained();
  }

  std::shared_ptr<CountingAdapter> adapter_ = std::make_shared<CountingAdapter>();
};

TEST_F(AdapterTest, AStoredTokenStartsItsGeneratorAndARefreshReachesIt) {
  ASSERT_EQ(adapter_->made.size(), 1u);
  const auto generator = adapter_->made[0];
  EXPECT_EQ(generator->starts, 1);
  EXPECT_EQ(generator->subscription()->getToken(), "tok-ad-download") << "looked up, not bused";
  std::vector<Json::Value> valid;
  EXPECT_EQ(adapter_->reportConfigurationState(valid), AutoDeliveryConfigState::CONFIGURED);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0]["autoDeliveryId"].asString(), "ad-download");

  ChosenFolders().addDeliveryFolder("ad-download", "/elsewhere", "DOWNLOAD");
  deliver(command(Type::SUBSCRIPTION_VALID, "/elsewhere"));
  EXPECT_EQ(adapter_->made.size(), 1u) << "never replaced";
  EXPECT_EQ(generator->starts, 2);
  EXPECT_EQ(generator->subscription()->getPortalSubscription()->getFolder(), "/elsewhere");
  EXPECT_EQ(adapter_->getSubscription("ad-download")->getPortalSubscription()->getFolder(),
            "/elsewhere");
}

TEST_F(AdapterTest, ATerminatedSubscriptionStartsAgainWhenValidAgain) {
  const auto generator = adapter_->made[0];
  deliver(command(Type::AUTO_DELIVERY_TERMINATE, local("download").string()));
  EXPECT_EQ(generator->later, 1);
  EXPECT_FALSE(adapter_->getSubscription("ad-download"));
  EXPECT_EQ(commands_.types().back(), Type::AUTO_DELIVERY_NOT_CONFIGURED);
  deliver(command(Type::SUBSCRIPTION_VALID, local("download").string()));
  EXPECT_EQ(adapter_->made.size(), 1u);
  EXPECT_EQ(generator->starts, 2);
  // A second terminate, and one for an id never seen, leave no entry.
  deliver(command(Type::AUTO_DELIVERY_TERMINATE, "/x"));
  UserCommandMessage unknown(Type::AUTO_DELIVERY_TERMINATE);
  unknown.setParam("autoDeliveryId", "ad-unknown");
  deliver(unknown);
  deliver(command(Type::AUTO_DELIVERY_TERMINATE, "/x"));
  EXPECT_FALSE(adapter_->getSubscription("ad-unknown"));
}

TEST_F(AdapterTest, AnInvalidSubscriptionLosesItsTokenAndGenerator) {
  const auto generator = adapter_->made[0];
  deliver(command(Type::SUBSCRIPTION_INVALID, "/from-the-command"));
  EXPECT_EQ(generator->now, 1);
  EXPECT_FALSE(adapter_->getGenerator("ad-download"));
  EXPECT_EQ(config()->getToken("ad-download"), "");
  const auto seen = commands_.drained();
  EXPECT_EQ(seen.back().getType(), Type::AUTO_DELIVERY_NOT_CONFIGURED);
  EXPECT_EQ(seen.back().getParam("folder"), "/from-the-command");
  std::vector<Json::Value> valid;
  EXPECT_EQ(adapter_->reportConfigurationState(valid), AutoDeliveryConfigState::NOT_CONFIGURED);
}

TEST_F(AdapterTest, APassDoneReadsTheConfigurationAgainOrEndsTheSession) {
  deliver(command(Type::AUTO_DELIVERY_MONITOR_DONE, local("download").string()));
  ASSERT_TRUE(commands_.awaitCount(Type::SUBSCRIPTION_VALID, 2));
  EXPECT_EQ(standin_.requests("portal.session_refresh").size(), 1u) << "only at start";
  EXPECT_EQ(standin_.requests("portal.app_config").size(), 2u);

  // The page ended it meanwhile: the session the pass ran with is ended.
  config()->removeToken("ad-download");
  deliver(command(Type::AUTO_DELIVERY_MONITOR_DONE, local("download").string()));
  ASSERT_TRUE(commands_.awaitCount(Type::SUBSCRIPTION_INVALID, 1));
  const auto ended = standin_.wait_for_requests(1, "portal.auth_session");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].header("authorization"), "DovraneSvc authToken=tok-ad-download");
  EXPECT_EQ(standin_.requests("portal.app_config").size(), 2u);
}

TEST_F(AdapterTest, ThePagesFolderChoiceGoesToTheUserInterfaceOnce) {
  CommandRecorder choices(*bus_, {Type::AUTO_DELIVERY_FOLDER_SELECT});
  MessagingService::SessionMessage request;
  request.originator = "page-1";
  request.messageid = "m-9";
  request.type = "request";
  request.context = "autodeliveryfolderselect";
  request.content = "{\"autoDeliveryId\":\"ad-upload\"}\n";
  request.sessionId = "s-1";
  adapter_->processAutoDeliveryFolderSelect(request);
  const auto seen = choices.drained();
  ASSERT_EQ(seen.size(), 1u);
  Json::Value text;
  ASSERT_TRUE(Json::Reader().parse(seen[0].getPayload(), text)) << seen[0].getPayload();
  EXPECT_EQ(text["context"].asString(), "autodeliveryfolderselect");
  EXPECT_EQ(text["messageid"].asString(), "m-9");
  EXPECT_EQ(text["session"].asString(), "s-1");
  EXPECT_NE(seen[0].getPayload().find("\n   "), std::string::npos) << "styled";
}

TEST_F(AdapterTest, AnUploadRunsOnlyOnAFolderTheUserChoseHere) {
  config()->addToken("ad-upload", "tok-ad-upload");
  const std::string home = local("..").string();
  const std::string watched = local("upload").string();
  std::filesystem::create_directories(watched);
  // The portal names a folder nobody chose here: held, and it says why.
  deliver(command(Type::SUBSCRIPTION_VALID, home, "UPLOAD"));
  EXPECT_EQ(adapter_->made.size(), 1u) << "only the download's";
  EXPECT_FALSE(adapter_->getGenerator("ad-upload"));
  EXPECT_EQ(adapter_->heldReason("ad-upload"), AutoDeliveryAdapter::kFolderNotChosen);
  const UserCommandMessage shown = commands_.drained().back();
  EXPECT_EQ(shown.getType(), Type::AUTO_DELIVERY_CONFIGURED);
  EXPECT_EQ(shown.getParam("held"), AutoDeliveryAdapter::kFolderNotChosen);
  std::vector<Json::Value> valid;
  EXPECT_EQ(adapter_->reportConfigurationState(valid), AutoDeliveryConfigState::CONFIGURED);
  ASSERT_EQ(valid.size(), 2u);
  EXPECT_EQ(valid[1]["autoDeliveryId"].asString(), "ad-upload");
  EXPECT_EQ(valid[1]["held"].asString(), AutoDeliveryAdapter::kFolderNotChosen);

  // Chosen for another subscription: not this one's.
  ChosenFolders().addDeliveryFolder("ad-other", watched, "UPLOAD");
  deliver(command(Type::SUBSCRIPTION_VALID, watched, "UPLOAD"));
  EXPECT_FALSE(adapter_->getGenerator("ad-upload")) << "picked for another subscription";
  // Chosen in the subscription's folder chooser: the next validation starts it.
  ChosenFolders().addDeliveryFolder("ad-upload", watched, "UPLOAD");
  deliver(command(Type::SUBSCRIPTION_VALID, home, "UPLOAD"));
  EXPECT_FALSE(adapter_->getGenerator("ad-upload")) << "still not the home folder";
  deliver(command(Type::SUBSCRIPTION_VALID, watched, "UPLOAD"));
  ASSERT_EQ(adapter_->made.size(), 2u);
  EXPECT_EQ(adapter_->made[1]->starts, 1);
  EXPECT_EQ(adapter_->heldReason("ad-upload"), "");
  EXPECT_EQ(commands_.drained().back().getParam("held"), "");

  // The portal moves it elsewhere: it stops and is held again.
  deliver(command(Type::SUBSCRIPTION_VALID, home, "UPLOAD"));
  EXPECT_EQ(adapter_->made[1]->now, 1);
  EXPECT_FALSE(adapter_->getGenerator("ad-upload"));
  EXPECT_EQ(adapter_->heldReason("ad-upload"), AutoDeliveryAdapter::kFolderNotChosen);
}

// A download subscription runs on the folder picked for it or inside one
// every download may use (Downloads, the whitelist); a folder picked for
// another subscription, or by an earlier version for none, holds it, and
// its requests name it for the client's own check.
TEST_F(AdapterTest, ADownloadRunsOnlyOnItsOwnPickOrAnOrdinaryDownloadFolder) {
  const auto environment = AppEnvironment::create();
  const std::string downloads = environment->getDownloadsFolder().toString();
  const std::string whitelisted = local("whitelisted").string();
  const std::string earlier = local("earlier").string();
  const std::filesystem::path whitelist = environment->getWhitelistFilePath().toString();
  std::filesystem::create_directories(whitelist.parent_path());
  std::ofstream(whitelist) << R"({"folder-whitelist": [")" << whitelisted << R"("]})";
  const std::filesystem::path file =
      delivery_folders_file::besideWhitelist(environment->getWhitelistFilePath()).toString();
  auto stored = delivery_folders_file::readDocument(fileops::FilePath(file.string()));
  ASSERT_TRUE(stored);
  {
    // As an earlier version left it, beside the picks made since.
    Json::Value document;
    document["folders"].append(earlier);
    for (const auto& [id, picks] : stored->bySubscription)
      for (const auto& pick : picks) document["subscriptions"][id].append(pick.folder);
    std::ofstream(file) << document.toStyledString();
  }
  ChosenFolders().addDeliveryFolder("ad-upload", local("upload").string(), "UPLOAD");
  struct Case {
    std::string folder;
    bool runs;
    const char* why;
  };
  const Case cases[] = {
      {local("download").string(), true, "picked for it"},
      {downloads + "/inbox", true, "inside Downloads"},
      {whitelisted + "/sub", true, "inside a whitelisted folder"},
      {whitelisted + "/.config/autostart/Inbox", false,
       "inside a hidden folder within a whitelisted one"},
      {downloads + "/.cache", false, "a hidden folder within Downloads"},
      {local("upload").string(), false, "picked for another subscription"},
      {earlier, false, "picked by an earlier version, for no subscription"},
      {local("other").string(), false, "picked for none"},
      {local("download/sub").string(), false, "inside its pick: a folder the portal named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    deliver(command(Type::SUBSCRIPTION_VALID, c.folder));
    const UserCommandMessage shown = commands_.drained().back();
    EXPECT_EQ(shown.getType(), Type::AUTO_DELIVERY_CONFIGURED);
    EXPECT_EQ(shown.getParam("held"), c.runs ? "" : AutoDeliveryAdapter::kFolderNotChosen);
    EXPECT_EQ(adapter_->heldReason("ad-download").empty(), c.runs);
    EXPECT_EQ(adapter_->getGenerator("ad-download") != nullptr, c.runs);
  }
}

// A page's pick in the subscription's chooser is the pick of the
// subscription of the direction it was picked for that the page sets up,
// whether it picks before or after; a pick for the other direction serves
// neither.
TEST_F(AdapterTest, APagesPickBelongsToTheSubscriptionOfItsDirectionThatPageSetsUp) {
  config()->addToken("ad-upload", "tok-ad-upload");
  const std::string watched = local("upload").string();
  std::filesystem::create_directories(watched);
  const auto bound = [&](const char* id) { return ChosenFolders().isDeliveryFolder(id, watched); };
  adapter_->folderPicked("s-other", watched, "UPLOAD", false);  // before it named one
  adapter_->pageStartsSubscription("s-mine", "ad-upload", "UPLOAD", watched, false);
  deliver(command(Type::SUBSCRIPTION_VALID, watched, "UPLOAD"));
  EXPECT_FALSE(adapter_->getGenerator("ad-upload")) << "another page's pick";
  adapter_->pageNamedSubscription("s-other", "ad-other");
  EXPECT_FALSE(bound("ad-other")) << "its direction is not known yet";
  adapter_->pageStartsSubscription("s-other", "ad-other", "DOWNLOAD", watched, false);
  EXPECT_FALSE(bound("ad-other")) << "a download: the pick was made for an upload";
  adapter_->pageStartsSubscription("s-other", "ad-third", "UPLOAD", local("x").string(), false);
  EXPECT_TRUE(bound("ad-third")) << "the upload the page sets up next";
  deliver(command(Type::SUBSCRIPTION_VALID, watched, "UPLOAD"));
  EXPECT_FALSE(adapter_->getGenerator("ad-upload")) << "the other subscription's pick";
  adapter_->folderPicked("s-mine", watched, "DOWNLOAD", false);
  EXPECT_FALSE(bound("ad-upload")) << "picked for a download";
  adapter_->folderPicked("s-mine", watched, "UPLOAD", false);
  EXPECT_TRUE(adapter_->getGenerator("ad-upload") == nullptr) << "a pick starts nothing itself";
  deliver(command(Type::SUBSCRIPTION_VALID, watched, "UPLOAD"));
  EXPECT_TRUE(adapter_->getGenerator("ad-upload"));
  EXPECT_EQ(adapter_->heldReason("ad-upload"), "");
}

// A link's session (any web site can make a link) binds a pick only through
// the user's "yes" to a question that named that very folder for a
// subscription of the direction it was picked for; a pick made before or
// after waits for such a question.
TEST_F(AdapterTest, ALinksPickIsBoundOnlyByAnAgreedQuestionThatNamedIt) {
  const std::string watched = local("watched").string();
  const std::string other = local("other").string();
  const std::string inbox = local("inbox").string();
  for (const std::string& folder : {watched, other, inbox})
    std::filesystem::create_directories(folder);
  struct Step {
    const char* shows;
    std::function<void()> act;
    const char* id;
    std::string folder;
    bool bound;
  };
  const auto picks = [&](const char* page, const std::string& folder) {
    return [=, this] { adapter_->folderPicked(page, folder, "UPLOAD", true); };
  };
  const auto agreed = [&](const char* id, const char* direction, const std::string& named) {
    return [=, this] { adapter_->pageStartsSubscription("#9", id, direction, named, true); };
  };
  const Step steps[] = {
      {"picked for an upload", picks("#9", watched), "ad-upload", watched, false},
      {"a download's question, even naming it", agreed("ad-download", "DOWNLOAD", watched),
       "ad-download", watched, false},
      {"an upload's question naming another folder", agreed("ad-upload", "UPLOAD", inbox),
       "ad-upload", watched, false},
      {"the upload's question that names it", agreed("ad-upload", "UPLOAD", watched), "ad-upload",
       watched, true},
      {"picked again after the set-up", picks("#9", other), "ad-upload", other, false},
      {"the next question names it", agreed("ad-upload", "UPLOAD", other), "ad-upload", other,
       true},
      {"another link's pick", picks("#10", inbox), "ad-upload", inbox, false},
      {"this link's question naming that folder", agreed("ad-upload", "UPLOAD", inbox), "ad-upload",
       inbox, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shows);
    step.act();
    EXPECT_EQ(ChosenFolders().isDeliveryFolder(step.id, step.folder), step.bound);
  }
  EXPECT_FALSE(ChosenFolders().takesDownloadsOf("ad-download", watched));
}

// Past a hundred pages the one used longest ago is forgotten, never the
// page in use, whatever its session id sorts as.
TEST_F(AdapterTest, ManyOtherPagesNeverMakeThePageInUseLoseItsSubscription) {
  const std::string first = local("upload").string();
  const std::string second = local("upload-again").string();
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  adapter_->pageStartsSubscription("s-0", "ad-upload", "UPLOAD", first, false);
  for (int i = 0; i < 150; ++i) {
    adapter_->pageStartsSubscription("s-page-" + std::to_string(i), "ad-other", "UPLOAD", first,
                                     false);
    if (i == 90) adapter_->folderPicked("s-0", first, "UPLOAD", false);
  }
  adapter_->folderPicked("s-0", second, "UPLOAD", false);
  EXPECT_TRUE(ChosenFolders().isDeliveryFolder("ad-upload", first));
  EXPECT_TRUE(ChosenFolders().isDeliveryFolder("ad-upload", second))
      << "the page in use still sets up its subscription";
  EXPECT_FALSE(ChosenFolders().isDeliveryFolder("ad-other", second));
}

// The list of an earlier version named no subscription: its folders serve
// none until the user confirms the folder for the held subscription, and
// the list stays as it was beside the new picks.
TEST_F(AdapterTest, AFolderOfAnEarlierVersionHoldsUntilTheUserConfirmsIt) {
  config()->addToken("ad-upload", "tok-ad-upload");
  const std::string watched = local("upload").string();
  const std::string other = local("other").string();
  std::filesystem::create_directories(watched);
  std::filesystem::create_directories(other);
  const std::filesystem::path file =
      delivery_folders_file::besideWhitelist(AppEnvironment::create()->getWhitelistFilePath())
          .toString();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"folders": [")" << watched << R"("]})";

  deliver(command(Type::SUBSCRIPTION_VALID, watched, "UPLOAD"));
  EXPECT_EQ(adapter_->heldReason("ad-upload"), AutoDeliveryAdapter::kFolderNotChosen);
  EXPECT_FALSE(adapter_->confirmFolder("ad-upload", other, "UPLOAD")) << "not its folder";
  EXPECT_FALSE(adapter_->getGenerator("ad-upload"));
  EXPECT_TRUE(adapter_->confirmFolder("ad-upload", watched, "UPLOAD"));
  ASSERT_TRUE(adapter_->getGenerator("ad-upload"));
  EXPECT_EQ(adapter_->heldReason("ad-upload"), "");
  EXPECT_EQ(commands_.drained().back().getParam("held"), "");

  const auto stored = delivery_folders_file::readDocument(fileops::FilePath(file.string()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->unbound, std::vector<std::string>{watched}) << "kept as it was";
  EXPECT_EQ(stored->bySubscription.at("ad-upload"),
            (std::vector<delivery_folders_file::Pick>{{watched, "UPLOAD"}, {other, "UPLOAD"}}));
}

// A pick serves the direction it was made and agreed for: a folder picked
// to receive a subscription's downloads is not read for its uploads once
// the portal turns it round; it is held, saying why, until the user
// confirms its folder for the new direction. A pick an earlier version kept
// without its direction serves the direction its subscription has when
// first checked here, and no other.
TEST_F(AdapterTest, APickServesOnlyTheDirectionItWasAgreedFor) {
  const std::string folder = local("stmts").string();  // outside Downloads and the whitelist
  std::filesystem::create_directories(folder);
  const std::filesystem::path file =
      delivery_folders_file::besideWhitelist(AppEnvironment::create()->getWhitelistFilePath())
          .toString();
  const auto valid = [&](const std::string& id, const std::string& direction) {
    deliver(command(Type::SUBSCRIPTION_VALID, folder, direction, id));
  };
  const struct {
    const char* shows;
    const char* id;
    std::function<void()> pick;
  } rows[] = {
      {"picked for its downloads", "ad-turned",
       [&] { ASSERT_TRUE(ChosenFolders().addDeliveryFolder("ad-turned", folder, "DOWNLOAD")); }},
      {"kept by an earlier version without its direction", "ad-earlier",
       [&] { addEarlierPick(file, "ad-earlier", folder); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shows);
    config()->addToken(row.id, std::string("tok-") + row.id);
    row.pick();
    valid(row.id, "DOWNLOAD");
    EXPECT_EQ(adapter_->heldReason(row.id), "") << "runs for the direction it was agreed for";
    ASSERT_TRUE(adapter_->getGenerator(row.id));
    EXPECT_TRUE(ChosenFolders().isDeliveryFolder(row.id, folder, "DOWNLOAD"));

    valid(row.id, "UPLOAD");
    EXPECT_EQ(adapter_->heldReason(row.id), AutoDeliveryAdapter::kDirectionChanged);
    EXPECT_FALSE(adapter_->getGenerator(row.id)) << "nothing is read";
    EXPECT_FALSE(ChosenFolders().isDeliveryFolder(row.id, folder, "UPLOAD"));
    // Checked again (a restart, the next pass): still held.
    valid(row.id, "UPLOAD");
    EXPECT_EQ(adapter_->heldReason(row.id), AutoDeliveryAdapter::kDirectionChanged);
    EXPECT_FALSE(adapter_->getGenerator(row.id));

    // The user confirms the folder for its uploads.
    EXPECT_TRUE(adapter_->confirmFolder(row.id, folder, "UPLOAD"));
    EXPECT_EQ(adapter_->heldReason(row.id), "");
    EXPECT_TRUE(adapter_->getGenerator(row.id));
    EXPECT_TRUE(ChosenFolders().isDeliveryFolder(row.id, folder, "UPLOAD"));
    EXPECT_FALSE(ChosenFolders().isDeliveryFolder(row.id, folder, "DOWNLOAD"))
        << "one folder, one direction";
  }
}

// A pick an earlier version kept without its direction was agreed for a
// direction nobody can tell now, whatever the portal says: a subscription
// the portal turned into an upload before this version first checked it is
// held, at that check and every later one, and nothing of its folder is
// read until the user confirms it for uploads; one that still downloads
// keeps downloading there, its pick written as a download pick for
// BrevantoClient to read.
TEST_F(AdapterTest, APickWithoutItsDirectionIsReadForNoUploadWhateverThePortalSaysFirst) {
  const std::filesystem::path file =
      delivery_folders_file::besideWhitelist(AppEnvironment::create()->getWhitelistFilePath())
          .toString();
  using Picked = ChosenFolders::Picked;
  const struct {
    const char* shows;
    const char* id;
    const char* direction;  // at the first check
    std::string held;
    Picked kept;  // the pick afterwards
  } rows[] = {
      {"turned into an upload before the first check", "ad-turned", "UPLOAD",
       AutoDeliveryAdapter::kDirectionNotKept, Picked::directionNotKept},
      {"still a download", "ad-earlier", "DOWNLOAD", "", Picked::forDownloads},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shows);
    const std::string folder = local(row.id).string();
    std::filesystem::create_directories(folder);
    config()->addToken(row.id, std::string("tok-") + row.id);
    addEarlierPick(file, row.id, folder);
    // The first check, then the next (a restart, the next period).
    for (int check = 0; check < 2; ++check) {
      deliver(command(Type::SUBSCRIPTION_VALID, folder, row.direction, row.id));
      EXPECT_EQ(adapter_->heldReason(row.id), row.held);
      EXPECT_EQ(adapter_->getGenerator(row.id) != nullptr, row.held.empty());
      EXPECT_EQ(ChosenFolders().pickOf(row.id, folder), row.kept);
    }
  }
  // The user confirms the folder in the chooser that named uploads.
  const std::string statements = local("ad-turned").string();
  EXPECT_TRUE(adapter_->confirmFolder("ad-turned", statements, "UPLOAD"));
  EXPECT_TRUE(adapter_->getGenerator("ad-turned"));
  EXPECT_EQ(ChosenFolders().pickOf("ad-turned", statements), Picked::forUploads);
}

// A held subscription is asked about at the portal again every period,
// without a restart (the log says why it waits once): once the portal turns
// it back to the direction its folder was picked for, it runs again. One
// ended while its check waits is not asked about again.
TEST_F(AdapterTest, AHeldSubscriptionIsCheckedAgainEachPeriodAndRunsOnceThePortalTurnsItBack) {
  LogCapture capture;
  ScopedLoggerLevel level("AutoDeliveryAdapter", logger::DEBUG);
  const std::string folder = local("download").string();  // picked for its downloads
  const auto turn = [&](const char* direction) {
    Json::Value fields;
    fields["transferDirection"] = direction;
    standin_.update_subscription("ad-download", fields);
  };
  const auto asked = [&] { return standin_.requests("portal.app_config").size(); };
  const auto held = [&] { return adapter_->heldReason("ad-download"); };
  turn("UPLOAD");
  // Its pass ended: it is checked, and held.
  deliver(command(Type::AUTO_DELIVERY_MONITOR_DONE, folder));
  ASSERT_TRUE(wait_until([&] { return held() == AutoDeliveryAdapter::kDirectionChanged; }));
  EXPECT_FALSE(adapter_->getGenerator("ad-download"));
  ASSERT_TRUE(wait_until([&] { return clock_->pending() == 1; })) << "one check waits";
  EXPECT_EQ(clock_->delays().back(), 60u) << "the subscription's period";

  // A period on, still turned: asked again, still held, one check waiting.
  std::size_t before = asked();
  clock_->advance(std::chrono::seconds(60));
  ASSERT_TRUE(wait_until([&] { return asked() == before + 1 && clock_->pending() == 1; }));
  EXPECT_EQ(held(), AutoDeliveryAdapter::kDirectionChanged);
  EXPECT_FALSE(adapter_->getGenerator("ad-download"));
  EXPECT_EQ(capture.count(logger::WARN, "Auto delivery ad-download not started"), 1u);
  EXPECT_EQ(capture.count(logger::DEBUG, "Auto delivery ad-download not started"), 1u);

  // Turned back: the next check starts it, and no check waits beside its passes.
  turn("DOWNLOAD");
  clock_->advance(std::chrono::seconds(60));
  ASSERT_TRUE(wait_until([&] { return adapter_->getGenerator("ad-download") != nullptr; }));
  EXPECT_EQ(held(), "");
  EXPECT_EQ(clock_->pending(), 0u);

  // Held again, then ended before its check: nothing more is asked.
  turn("UPLOAD");
  deliver(command(Type::AUTO_DELIVERY_MONITOR_DONE, folder));
  ASSERT_TRUE(wait_until([&] { return !held().empty() && clock_->pending() == 1; }));
  deliver(command(Type::AUTO_DELIVERY_TERMINATE, folder));
  EXPECT_EQ(clock_->pending(), 0u);
  before = asked();
  clock_->advance(std::chrono::hours(1));
  commands_.drained();
  EXPECT_EQ(asked(), before);
}

// The page's status asks for the report at any time, also while stored
// tokens are still being validated on the adapter's worker.
TEST_F(DeliverySetupTest, TheReportDuringAValidationSeesOnlyWhatTheAdapterHolds) {
  config()->addToken("ad-download", "tok-ad-download");
  ChosenFolders().addDeliveryFolder("ad-download", local("download").string(), "DOWNLOAD");
  standin_.script("portal.session_refresh", {}, standin_delay(0.2));
  standin_.script("portal.app_config", {}, standin_delay(0.2));
  auto adapter = std::make_shared<CountingAdapter>();
  adapter->start();
  std::size_t configuring = 0;
  std::vector<Json::Value> valid;
  const bool configured = wait_until([&] {
    valid.clear();
    const AutoDeliveryConfigState state = adapter->reportConfigurationState(valid);
    if (state == AutoDeliveryConfigState::CONFIGURED) return true;
    EXPECT_EQ(state, AutoDeliveryConfigState::CONFIGURING);
    EXPECT_TRUE(valid.empty());
    ++configuring;
    return false;
  });
  adapter->stop();
  ASSERT_TRUE(configured);
  EXPECT_GT(configuring, 0u) << "asked while the portal had not answered";
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0]["autoDeliveryId"].asString(), "ad-download");
  EXPECT_FALSE(valid[0]["emailAddress"].asString().empty()) << "the validated subscription";
}

TEST_F(AdapterTest, NothingStartsOnceStopped) {
  const auto generator = adapter_->made[0];
  adapter_->stop();
  EXPECT_EQ(generator->now, 1);
  EXPECT_FALSE(adapter_->getGenerator("ad-download"));
  adapter_->handleSubscriptionValid(command(Type::SUBSCRIPTION_VALID, "/x"));
  EXPECT_EQ(adapter_->made.size(), 1u);
  EXPECT_FALSE(adapter_->getGenerator("ad-download"));
}

TEST_F(AdapterTest, APortalAwayForHoursIsAskedAgainAndTheNextPassRuns) {
  struct Case {
    const char* shows;
    std::function<void()> back;
  };
  const Case cases[] = {
      {"at the capped pause", [this] { clock_->advance(std::chrono::seconds(960)); }},
      {"at once when the network is back",
       [this] { deliver(UserCommandMessage(Type::NETWORK_IP_CHANGED)); }},
      {"at once when the connection is back",
       [this] {
         UserCommandMessage up(Type::NETWORK_CONNECTIVITY_CHANGED);
         up.setParam(user_command_params::kNetworkIsConnected, "true");
         deliver(up);
       }},
  };
  const auto generator = adapter_->made[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const int starts = generator->starts;
    standin_.script("portal.app_config", {}, standin_status(503));
    deliver(command(Type::AUTO_DELIVERY_MONITOR_DONE, local("download").string()));
    ASSERT_TRUE(wait_until([&] { return clock_->pending() == 1; })) << "a retry waits";
    clock_->advance(std::chrono::hours(3));
    commands_.drained();
    EXPECT_EQ(generator->starts, starts) << "no pass while the portal is away";
    EXPECT_EQ(clock_->pending(), 1u) << "still retrying after three hours";

    // A connection that went away is no news.
    UserCommandMessage down(Type::NETWORK_CONNECTIVITY_CHANGED);
    down.setParam(user_command_params::kNetworkIsConnected, "false");
    deliver(down);
    EXPECT_EQ(generator->starts, starts);

    standin_.unscript("portal.app_config");
    c.back();
    ASSERT_TRUE(wait_until([&] { return generator->starts == starts + 1; })) << "the next pass";
    EXPECT_EQ(clock_->pending(), 0u);
  }
}

// A subscription's download grant names the folder picked for it, or the
// allowed folder that takes it; no pick and no allowed folder that may
// never be allowed (the root, the home folder, a system folder) serves
// anything, whatever the file holds.
TEST_F(DeliverySetupTest, NoPickOrAllowanceOfTheHomeOrTheRootServesASubscription) {
  const std::filesystem::path home = std::filesystem::canonical(process_.home().path());
  const std::filesystem::path downloads = home / "Downloads";
  std::filesystem::create_directories(downloads / "Statements");
  ChosenFolders chosen;
  const std::string picked = local("download").string();
  ASSERT_TRUE(chosen.addDeliveryFolder("ad-download", picked, "DOWNLOAD"));
  ASSERT_TRUE(chosen.addDeliveryFolder("ad-home", home.string(), "DOWNLOAD"));
  ASSERT_TRUE(chosen.addDeliveryFolder("ad-root", "/", "DOWNLOAD"));
  ASSERT_TRUE(chosen.addDeliveryFolder("ad-up", home.string(), "UPLOAD"));
  struct Case {
    const char* id;
    std::string folder;
    std::string grant;  // empty: none
  } const cases[] = {
      {"ad-download", picked, std::filesystem::canonical(picked).string()},
      {"ad-download", (downloads / "Statements").string(), downloads.string()},
      {"ad-home", home.string(), ""},
      {"ad-root", "/", ""},
      {"ad-root", "/etc", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chosen.downloadGrantFolder(c.id, c.folder), c.grant) << c.id << " " << c.folder;
    EXPECT_EQ(chosen.takesDownloadsOf(c.id, c.folder), !c.grant.empty()) << c.id << " " << c.folder;
  }
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-up", home.string(), "UPLOAD"));
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-home", home.string()));
}

}  // namespace
}  // namespace brevanto::test

