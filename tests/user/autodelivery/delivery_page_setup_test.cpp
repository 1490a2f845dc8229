// The page's set-up requests against the portal stand-in: a token saved,
// validated into a subscription (answered twice), refused, or ended; the
// page's answers as it reads them, and no token in any log line or command.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/format/json_forms.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/user/autodelivery/delivery_fixture.h"
#include "user/autodelivery/auto_delivery_init_browser.h"
#include "user/autodelivery/auto_delivery_init_local.h"
#include "user/portal/chosen_folders.h"
#include "user/portal/transfer_event_delegator.h"

namespace brevanto::test {
namespace {

using Type = UserCommandType;

// The user as the bus asks: every question is kept and answered with the
// reply set (and its refusal, when one is set), until this ends.
class AnsweringUser {
 public:
  explicit AnsweringUser(IEventNotifier& bus) : bus_(bus) {
    subscription_ = bus_.subscribe(Type::SHOW_LINK_TRANSFER_QUESTION,
                                   [this](const UserCommandMessage& question) {
                                     UserCommandMessage answer = question;
                                     {
                                       std::lock_guard<std::mutex> lock(mutex_);
                                       questions_.push_back(question);
                                       answer.setParam("dialogresult", reply_);
                                       if (!refusal_.empty()) answer.setParam("refusal", refusal_);
                                     }
                                     bus_.reply(answer);
                                   });
  }
  ~AnsweringUser() { bus_.unsubscribe(subscription_); }

  // How the next questions are answered.
  void answers(std::string reply, std::string refusal = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
    refusal_ = std::move(refusal);
  }
  std::size_t asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_.size();
  }
  UserCommandMessage last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_.empty() ? UserCommandMessage(Type::UNDEFINED) : questions_.back();
  }

 private:
  IEventNotifier& bus_;
  std::uint64_t subscription_ = 0;
  std::mutex mutex_;
  std::vector<UserCommandMessage> questions_;
  std::string reply_ = "no";
  std::string refusal_;
};

class PageSetupTest : public DeliveryFixture {
 protected:
  PageSetupTest() {
    ioc::Container::add<ITransferEventDelegator>(std::make_shared<TransferEventDelegator>());
  }
  // The page's request of `context` with `content`.
  static MessagingService::SessionMessage request(const std::string& context,
                                                  const std::string& content) {
    MessagingService::SessionMessage message;
    message.originator = "page-1";
    message.messageid = "m-1";
    message.type = "request";
    message.context = context;
    message.content = content;
    message.sessionId = "s-1";
    return message;
  }
  // A request about "ad-upload" of the page on `connection`, a page of the
  // site `origin`; a "savetoken" gives `token`.
  static MessagingService::SessionMessage from(std::uint64_t connection, const std::string& origin,
                                               const char* context, const std::string& token) {
    MessagingService::SessionMessage message = request(
        context, token.empty() ? std::string(R"({"autoDeliveryId":"ad-upload"})")
                               : R"({"autoDeliveryId":"ad-upload","token":")" + token + R"("})");
    message.connection = connection;
    message.pageOrigin = origin;
    return message;
  }
  // Hands a "savetoken" or "terminateautodelivery" to the set-up and waits
  // for its first answer.
  void play(const MessagingService::SessionMessage& message) {
    if (message.context == "savetoken") {
      browser_->handleSaveTokenRequest(message);
    } else {
      browser_->handleTerminateAutoDeliveryRequest(message);
    }
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !published_.empty();
    }));
  }
  // "success", or "fail: " and the error, of each answer so far.
  std::vector<std::string> answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> seen;
    for (const auto& answer : published_) {
      Json::Value content;
      EXPECT_TRUE(json_forms::read(answer.content, content)) << answer.content;
      std::string text = content["status"].asString();
      if (content["error"].isObject()) text += ": " + content["error"]["message"].asString();
      if (content.isMember("transferrunning"))
        text += " running " + content["transferrunning"].asString();
      EXPECT_EQ(answer.sessionId, "s-1");
      seen.push_back(text);
    }
    published_.clear();
    return seen;
  }

  LogCapture capture_;
  ScopedLoggerLevel level_{"AutoDeliveryInitBrowser", logger::TRACE};
  std::mutex mutex_;
  std::vector<MessagingService::SessionMessage> published_;
  // The token stored for "ad-upload" as each answer left.
  std::vector<std::string> storedAtAnswer_;
  std::shared_ptr<AutoDeliveryInitBrowser> browser_ = std::make_shared<AutoDeliveryInitBrowser>(
      [this](const MessagingService::SessionMessage& answer) {
        const std::string stored = config()->getToken("ad-upload");
        std::lock_guard<std::mutex> lock(mutex_);
        published_.push_back(answer);
        storedAtAnswer_.push_back(stored);
      });
};

TEST_F(PageSetupTest, RequestsWithoutWhatTheyNeedAreAnsweredWithTheReason) {
  struct Case {
    const char* shows;
    const char* context;
    std::string content;
    std::string answer;
  };
  const std::string noId =
      "fail: Auto Delivery ID is empty. Expected {\"autoDeliveryId\": \"<UniqueId>\"}";
  const Case cases[] = {
      {"no JSON", "initautodelivery", "not json",
       "fail: Cannot read request body or no body present."},
      {"no object", "savetoken", "[1]", "fail: Cannot read request body or no body present."},
      {"no id", "terminateautodelivery", "{}", noId},
      {"an id that is a number", "initautodelivery", R"({"autoDeliveryId":7})", noId},
      {"no token", "savetoken", R"({"autoDeliveryId":"ad-upload","token":""})",
       "fail: Token is empty."},
      {"a token that is an object", "savetoken", R"({"autoDeliveryId":"ad-upload","token":{}})",
       "fail: Token is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const auto message = request(c.context, c.content);
    if (std::string(c.context) == "savetoken") browser_->handleSaveTokenRequest(message);
    if (std::string(c.context) == "initautodelivery")
      browser_->handleInitAutodeliveryRequest(message);
    if (std::string(c.context) == "terminateautodelivery")
      browser_->handleTerminateAutoDeliveryRequest(message);
    EXPECT_EQ(answers(), std::vector<std::string>{c.answer});
  }
  EXPECT_FALSE(config()->hasTokens());
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_TRUE(commands_.types().empty());
}

TEST_F(PageSetupTest, ASavedTokenBecomesASubscriptionAndEnds) {
  browser_->handleSaveTokenRequest(
      request("savetoken", R"({"autoDeliveryId":"ad-upload","token":"tok-ad-upload"})"));
  EXPECT_EQ(answers(), std::vector<std::string>{"success"});
  EXPECT_EQ(config()->getToken("ad-upload"), "tok-ad-upload");
  EXPECT_TRUE(standin_.requests().empty()) << "nothing validated yet";

  browser_->handleInitAutodeliveryRequest(
      request("initautodelivery", R"({"autoDeliveryId":"ad-upload"})"));
  EXPECT_EQ(answers(), (std::vector<std::string>{"success", "success"}));
  const auto seen = commands_.drained();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].getType(), Type::SUBSCRIPTION_VALID);
  EXPECT_EQ(seen[0].getParam("folder"), local("upload").string());
  EXPECT_EQ(seen[0].getParam("token"), "");

  CommandRecorder terminations(*bus_, {Type::AUTO_DELIVERY_TERMINATE});
  browser_->handleTerminateAutoDeliveryRequest(
      request("terminateautodelivery", R"({"autoDeliveryId":"ad-upload"})"));
  EXPECT_EQ(answers(), std::vector<std::string>{"success running false"});
  const auto ended = terminations.drained();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].getParam("autoDeliveryId"), "ad-upload");
  EXPECT_EQ(config()->getToken("ad-upload"), "");
  for (const auto& line : capture_.lines())
    EXPECT_EQ(line.find("tok-ad-upload"), std::string::npos) << line;
}

TEST_F(PageSetupTest, ARefusedTokenOrAnIncompleteSubscriptionIsForgotten) {
  struct Case {
    const char* shows;
    const char* route;
    StandinAnswer answer;
    std::vector<std::string> answers;
    std::vector<Type> commands;
  };
  const Case cases[] = {
      {"the session refused",
       "portal.session_refresh",
       standin_status(401, R"({"result":"FAILURE","resultCode":"invalid.token"})"),
       {R"(fail: {"result":"FAILURE","resultCode":"invalid.token"})"},
       {}},
      {"a configuration without portal",
       "portal.app_config",
       standin_status(200, R"({"folder":"/x","portalID":"p","transferDirection":"UPLOAD"})"),
       {"success", "fail: User subscription is invalid or incomplete"},
       {Type::SUBSCRIPTION_INVALID}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    standin_.reset();
    standin_.script(c.route, {}, c.answer);
    config()->addToken("ad-upload", "tok-ad-upload");
    const std::size_t before = commands_.drained().size();
    browser_->handleInitAutodeliveryRequest(
        request("initautodelivery", R"({"autoDeliveryId":"ad-upload"})"));
    EXPECT_EQ(answers(), c.answers);
    const auto seen = commands_.drained();
    std::vector<Type> types;
    for (std::size_t i = before; i < seen.size(); ++i) types.push_back(seen[i].getType());
    EXPECT_EQ(types, c.commands);
    EXPECT_EQ(config()->getToken("ad-upload"), "") << "forgotten";
    // Before the page hears of the refusal: a token it stores next is not
    // wiped by this one's late removal.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ASSERT_FALSE(storedAtAnswer_.empty());
      EXPECT_EQ(storedAtAnswer_.back(), "") << "forgotten before the refusal was told";
      storedAtAnswer_.clear();
    }
    EXPECT_EQ(standin_.requests("portal.auth_session").size(), 1u) << "its session ended";
  }
}

// Through a link's session (any web site can make a link) a key is held,
// not stored, until the user agrees to the start, in one question; a "no"
// forgets it and tells the page why (the user's, or the reason it was not
// asked); a subscription another page set up the link can neither start,
// replace nor end.
TEST_F(PageSetupTest, ALinksKeyIsKeptOnlyOnceTheUserAgreesAndItTouchesNoOtherSubscription) {
  auto user = std::make_unique<AnsweringUser>(*bus_);
  const auto linked = [](const char* context, const std::string& id, const std::string& token) {
    MessagingService::SessionMessage message =
        request(context, token.empty()
                             ? R"({"autoDeliveryId":")" + id + R"("})"
                             : R"({"autoDeliveryId":")" + id + R"(","token":")" + token + R"("})");
    message.linkHost = "ps.dovrane.example";
    message.connection = 7;
    return message;
  };
  // The page's answers once `count` came.
  const auto awaitAnswers = [&](std::size_t count) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return published_.size() >= count;
    }));
    return answers();
  };
  const std::string notItsOwn = "fail: This automatic delivery was not set up through this link";
  struct Step {
    const char* shows;
    const char* context;
    const char* reply;    // the user's, when asked
    const char* refusal;  // a "no" that no user gave
    std::vector<std::string> answers;
    bool asked;
    const char* stored;  // the key of "ad-upload" afterwards
  };
  // clang-format off
  const Step steps[] = {
      {"the key is held", "savetoken", "", "", {"success"}, false, ""},
      {"the user says no", "initautodelivery", "no", "",
       {"success", "fail: Auto delivery rejected by the user"}, true, ""},
      {"the key went with it", "initautodelivery", "", "", {notItsOwn}, false, ""},
      {"held again", "savetoken", "", "", {"success"}, false, ""},
      {"not asked: another question is open", "initautodelivery", "no",
       "Another question of this link is open",
       {"success", "fail: Another question of this link is open"}, true, ""},
      {"held once more", "savetoken", "", "", {"success"}, false, ""},
      {"the user agrees", "initautodelivery", "yes", "", {"success", "success"}, true,
       "tok-link"},
  };
  // clang-format on
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shows);
    user->answers(step.reply, step.refusal);
    const std::size_t askedBefore = user->asked();
    const std::string context = step.context;
    if (context == "savetoken") {
      browser_->handleSaveTokenRequest(linked(step.context, "ad-upload", "tok-link"));
    } else {
      browser_->handleInitAutodeliveryRequest(linked(step.context, "ad-upload", ""));
    }
    EXPECT_EQ(awaitAnswers(step.answers.size()), step.answers);
    EXPECT_EQ(config()->getToken("ad-upload"), step.stored);
    ASSERT_EQ(user->asked(), askedBefore + (step.asked ? 1 : 0));
    if (!step.asked) continue;
    // One question for the key and the start, naming its session.
    const UserCommandMessage asked = user->last();
    EXPECT_EQ(asked.getParam("step"), "start");
    EXPECT_EQ(asked.getParam("session"), "s-1");
    EXPECT_EQ(asked.getParam("linkhost"), "ps.dovrane.example");
    EXPECT_EQ(asked.getParam("direction"), "UPLOAD");
  }
  CommandRecorder terminations(*bus_, {Type::AUTO_DELIVERY_TERMINATE});
  // The user's own subscription, set up by another page.
  config()->addToken("ad-download", "tok-user");
  browser_->handleSaveTokenRequest(linked("savetoken", "ad-download", "tok-link"));
  browser_->handleInitAutodeliveryRequest(linked("initautodelivery", "ad-download", ""));
  browser_->handleTerminateAutoDeliveryRequest(linked("terminateautodelivery", "ad-download", ""));
  EXPECT_EQ(awaitAnswers(3), (std::vector<std::string>{notItsOwn, notItsOwn, notItsOwn}));
  EXPECT_EQ(config()->getToken("ad-download"), "tok-user");
  EXPECT_TRUE(terminations.drained().empty());
  // Its own it ends.
  browser_->handleTerminateAutoDeliveryRequest(linked("terminateautodelivery", "ad-upload", ""));
  EXPECT_EQ(awaitAnswers(1), std::vector<std::string>{"success running false"});
  EXPECT_EQ(config()->getToken("ad-upload"), "");
  EXPECT_EQ(terminations.drained().size(), 1u);
  user.reset();
  for (const auto& line : capture_.lines())
    EXPECT_EQ(line.find("tok-link"), std::string::npos) << line;
}

// A page's key replaces no key of the same id that another page gave; the
// page that gave it may replace it, and the picks made under the old key
// go; so do they when the subscription ends.
TEST_F(PageSetupTest, APageReplacesOnlyItsOwnKeyAndAPickGoesWithItsKey) {
  const std::string folder = local("upload").string();
  std::filesystem::create_directories(folder);
  ChosenFolders chosen;
  // Pages of one site.
  const auto of = [](std::uint64_t connection, const char* context, const std::string& content) {
    MessagingService::SessionMessage message = request(context, content);
    message.connection = connection;
    message.pageOrigin = "https://demo.dovrane.example";
    return message;
  };
  const std::string key = R"({"autoDeliveryId":"ad-upload","token":")";
  browser_->handleSaveTokenRequest(of(1, "savetoken", key + R"(tok-user"})"));
  EXPECT_EQ(answers(), std::vector<std::string>{"success"});
  ASSERT_TRUE(chosen.addDeliveryFolder("ad-upload", folder, "UPLOAD"));
  const struct {
    const char* shows;
    std::uint64_t page;
    const char* token;
    const char* answer;
    const char* stored;
    bool picked;  // the pick still serves the id
  } rows[] = {
      {"another page's key", 2, "tok-other",
       "fail: This automatic delivery has a key that another page gave: it must end first",
       "tok-user", true},
      {"another page with the same key", 2, "tok-user", "success", "tok-user", true},
      {"the page that gave it, a new key", 1, "tok-user-2", "success", "tok-user-2", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shows);
    browser_->handleSaveTokenRequest(of(row.page, "savetoken", key + row.token + R"("})"));
    EXPECT_EQ(answers(), std::vector<std::string>{row.answer});
    EXPECT_EQ(config()->getToken("ad-upload"), row.stored);
    EXPECT_EQ(chosen.isDeliveryFolder("ad-upload", folder), row.picked);
  }
  ASSERT_TRUE(chosen.addDeliveryFolder("ad-upload", folder, "UPLOAD"));
  browser_->handleTerminateAutoDeliveryRequest(
      of(2, "terminateautodelivery", R"({"autoDeliveryId":"ad-upload"})"));
  EXPECT_EQ(answers(), std::vector<std::string>{"success running false"});
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-upload", folder)) << "ended with its key";
}

// A pick goes with the key it was made under also when that key went
// without it: the portal refused the user's key at a start, and a page of
// another site that then gives a key of its own for the id finds no
// folder picked for it.
TEST_F(PageSetupTest, AKeyStoredWhereNoneIsFindsNoPickLeftFromTheKeyBefore) {
  const std::string folder = local("upload").string();
  std::filesystem::create_directories(folder);
  play(from(1, "https://demo.dovrane.example", "savetoken", "tok-user"));
  EXPECT_EQ(answers(), std::vector<std::string>{"success"});
  ASSERT_TRUE(ChosenFolders().addDeliveryFolder("ad-upload", folder, "UPLOAD"));

  standin_.script("portal.session_refresh", {}, standin_status(401));
  auto refused = std::make_shared<DVUserSubscription>();
  refused->setAutoDeliveryId("ad-upload");
  refused->setToken("tok-user");
  std::make_shared<AutoDeliveryInitLocal>()->startValidation(refused);
  ASSERT_EQ(config()->getToken("ad-upload"), "") << "the portal refused it";

  play(from(2, "https://other.dovrane.example", "savetoken", "tok-other"));
  EXPECT_EQ(answers(), std::vector<std::string>{"success"});
  EXPECT_EQ(config()->getToken("ad-upload"), "tok-other");
  EXPECT_FALSE(ChosenFolders().isDeliveryFolder("ad-upload", folder));
}

// A page of the portal's domain ends at once only what it, or a page of its
// own site, set up: any other page's end is put to the user, naming the
// subscription and the asking page's site, and until the user agrees the
// key, its picks and the site that gave it stay, so the page cannot give a
// key of its own either. The site is kept with the picks, not by the page's
// connection.
TEST_F(PageSetupTest, APageOfAnotherSiteEndsASubscriptionOnlyOnceTheUserAgrees) {
  AnsweringUser user(*bus_);
  const std::string folder = local("upload").string();
  std::filesystem::create_directories(folder);
  ChosenFolders chosen;
  const std::string own = "https://demo.dovrane.example";
  const std::string other = "https://other.dovrane.example";
  // The user's own page sets it up, and the user picks its folder.
  const auto setUp = [&] {
    browser_->handleSaveTokenRequest(from(1, own, "savetoken", "tok-user"));
    EXPECT_EQ(answers(), std::vector<std::string>{"success"});
    ASSERT_TRUE(chosen.addDeliveryFolder("ad-upload", folder, "UPLOAD"));
  };
  setUp();
  const std::string rejected = "fail: Ending the auto delivery was rejected by the user";
  const std::string ended = "success running false";
  const struct {
    const char* shows;
    std::uint64_t page;
    std::string origin;
    const char* context;
    const char* reply;  // the user's, when asked
    bool asked;
    std::string answer;
    const char* stored;  // the key afterwards
  } steps[] = {
      {"another site ends it: the user says no", 2, other, "terminateautodelivery", "no", true,
       rejected, "tok-user"},
      {"then gives its own key", 2, other, "savetoken", "", false,
       "fail: This automatic delivery has a key that another page gave: it must end first",
       "tok-user"},
      {"a page whose site is not known", 3, "", "terminateautodelivery", "no", true, rejected,
       "tok-user"},
      {"another page of the user's site", 4, own, "terminateautodelivery", "", false, ended, ""},
      {"set up again by the user's page", 1, own, "savetoken", "", false, "success", "tok-user"},
      {"another site, the user agrees", 2, other, "terminateautodelivery", "yes", true, ended, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.shows);
    user.answers(step.reply);
    const std::size_t askedBefore = user.asked();
    const bool saving = std::string(step.context) == "savetoken";
    play(from(step.page, step.origin, step.context,
              !saving          ? ""
              : step.page == 1 ? "tok-user"
                               : "tok-other"));
    EXPECT_EQ(answers(), std::vector<std::string>{step.answer});
    EXPECT_EQ(config()->getToken("ad-upload"), step.stored);
    if (saving && step.page == 1)
      ASSERT_TRUE(chosen.addDeliveryFolder("ad-upload", folder, "UPLOAD"));
    EXPECT_EQ(chosen.isDeliveryFolder("ad-upload", folder), *step.stored != '\0');
    EXPECT_EQ(chosen.setUpBy("ad-upload"), *step.stored != '\0' ? own : "");
    ASSERT_EQ(user.asked(), askedBefore + (step.asked ? 1 : 0));
    if (!step.asked) continue;
    // The question names the subscription and who asks.
    const UserCommandMessage asked = user.last();
    EXPECT_EQ(asked.getParam("step"), "end");
    EXPECT_EQ(asked.getParam("autodeliveryid"), "ad-upload");
    EXPECT_EQ(asked.getParam("pageorigin"), step.origin);
    EXPECT_EQ(asked.getParam("linkhost"), "");
  }
}

// A key that cannot be read now is the user's key all the same: while it is
// kept aside (its sealing key missing) a page of another site neither ends
// the subscription unasked nor gives a key of its own, and nor does a page
// of the user's own site end it unasked, since nothing tells whose key it
// is. Once the key is back, the site recorded with another key (as a page
// that stored its own meanwhile would have left it) names no one; the
// user's own site, recorded with the user's key, ends it unasked, and its
// kept-aside copies go with it.
TEST_F(PageSetupTest, AKeyKeptAsideStillNeedsTheUsersWordToEnd) {
  AnsweringUser user(*bus_);
  const std::string own = "https://demo.dovrane.example";
  const std::string other = "https://other.dovrane.example";
  const std::filesystem::path keyFile =
      std::filesystem::path(config()->getConfigPath()).parent_path() / "tokens.key";
  const std::filesystem::path keptKey = keyFile.string() + ".away";
  browser_->handleSaveTokenRequest(from(1, own, "savetoken", "tok-user"));
  ASSERT_EQ(answers(), std::vector<std::string>{"success"});
  ASSERT_TRUE(std::filesystem::exists(keyFile));
  // The configuration as a start reads it: its tokens checked.
  const auto start = [&] {
    auto started = std::make_shared<JsonConfig>(config()->getConfigPath());
    ASSERT_TRUE(started->load());
    started->checkTokenStore();
    ioc::Container::add<IJsonConfig>(started);
  };
  // A start without the key keeps the user's token aside.
  std::filesystem::rename(keyFile, keptKey);
  start();
  ASSERT_EQ(config()->getToken("ad-upload"), "");
  ASSERT_TRUE(config()->hasStoredToken("ad-upload"));

  const std::string rejected = "fail: Ending the auto delivery was rejected by the user";
  const std::string anotherKey =
      "fail: This automatic delivery has a key that another page gave: it must end first";
  const std::string ended = "success running false";
  struct Step {
    const char* shows;
    std::uint64_t page;
    std::string origin;
    const char* context;
    const char* token;  // a "savetoken"'s
    bool asked;
    std::string answer;
  };
  const auto playStep = [&](const Step& step) {
    SCOPED_TRACE(step.shows);
    const std::size_t askedBefore = user.asked();
    play(from(step.page, step.origin, step.context, step.token));
    EXPECT_EQ(answers(), std::vector<std::string>{step.answer});
    EXPECT_EQ(user.asked(), askedBefore + (step.asked ? 1 : 0));
  };
  const Step aside[] = {
      {"another site ends it", 2, other, "terminateautodelivery", "", true, rejected},
      {"another site gives its own key", 2, other, "savetoken", "tok-other", false, anotherKey},
      {"a page of the user's site ends it", 3, own, "terminateautodelivery", "", true, rejected},
  };
  for (const Step& step : aside) playStep(step);
  EXPECT_TRUE(config()->hasStoredToken("ad-upload")) << "nothing ended, nothing replaced";

  // The key is back; a site recorded with another key than the one stored.
  std::filesystem::rename(keptKey, keyFile);
  start();
  ASSERT_EQ(config()->getToken("ad-upload"), "tok-user");
  ChosenFolders chosen;
  ASSERT_TRUE(chosen.setSetUpBy("ad-upload", other, "tok-other"));
  playStep({"another site, recorded with another key, ends it", 2, other, "terminateautodelivery",
            "", true, rejected});
  EXPECT_EQ(config()->getToken("ad-upload"), "tok-user");
  ASSERT_TRUE(chosen.setSetUpBy("ad-upload", own, "tok-user"));
  playStep({"the user's site, recorded with the user's key", 3, own, "terminateautodelivery", "",
            false, ended});
  EXPECT_FALSE(config()->hasStoredToken("ad-upload"));
}

}  // namespace
}  // namespace brevanto::test
