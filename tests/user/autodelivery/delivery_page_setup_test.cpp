// The page's set-up requests against the portal stand-in: a token saved,
// validated into a subscription (answered twice), refused, or ended; the
// page's answers as it reads them, and no token in any log line or command.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/format/json_forms.h"
#include "tests/support/log_capture.h"
#include "tests/user/autodelivery/delivery_fixture.h"
#include "user/autodelivery/auto_delivery_init_browser.h"
#include "user/portal/transfer_event_delegator.h"

namespace brevanto::test {
namespace {

using Type = UserCommandType;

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

}  // namespace
}  // namespace brevanto::test
