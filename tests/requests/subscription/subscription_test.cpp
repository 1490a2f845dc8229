// An auto-delivery subscription read from the portal's answers and from the
// command bus, and where its exclusion list lies.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "foundation/format/json_forms.h"
#include "framework/process/app_environment.h"
#include "requests/subscription/auto_delivery_exclusion_file_writer.h"
#include "requests/subscription/dv_user_subscription.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {
namespace {

// The closing brace is left off on purpose, so that a case can append a further member before it
// closes the object. By itself this text is not valid JSON.
constexpr char kValid[] =
    R"({"folder":"/home/dana/in","portalID":"p-7","portalFolder":"/Inbox","memberFolderPath":"/m",
        "transferDirection":"DOWNLOAD","portalUrl":"demo")";

struct PortalCase {
  const char* shows;
  std::string answer;
  bool valid;
  // Expected for refused answers too: clearing puts the frequency back to 300.
  std::int32_t frequency;
  std::string error;  // an ERROR line that must be there
};

// An answer is taken whole or not at all: one bad member empties the others as well, so no
// half-filled subscription remains.
TEST(PortalSubscription, AConfigurationAnswerIsReadOrClearedWhole) {
  const std::string valid = kValid;
  // A missing frequency gives the default of 300, while null and 5 are lifted to the floor of 60.
  // A value of the wrong kind or range is not corrected but spoils the answer; 4294967296 is 2^32,
  // one more than 32 unsigned bits can hold. The direction must be DOWNLOAD or UPLOAD in capitals,
  // and the two folders on the portal's side may be missing.
  const PortalCase cases[] = {
      {"no frequency", valid + "}", true, 300, ""},
      {"a null frequency takes the floor", valid + R"(,"transferFrequency":null})", true, 60, ""},
      {"a frequency", valid + R"(,"transferFrequency":90})", true, 90, ""},
      {"a frequency below the floor", valid + R"(,"transferFrequency":5})", true, 60, ""},
      {"a negative frequency is a bad answer", valid + R"(,"transferFrequency":-5})", false, 300,
       "Error parsing portal subscription: "},
      {"a fractional frequency is a bad answer", valid + R"(,"transferFrequency":90.5})", false,
       300, "Error parsing portal subscription: "},
      {"a frequency in text is a bad answer", valid + R"(,"transferFrequency":"90"})", false, 300,
       "Error parsing portal subscription: "},
      {"a frequency beyond 32 bits is a bad answer",
       valid + R"(,"transferFrequency":4294967296})", false, 300,
       "Error parsing portal subscription: "},
      {"a lower-case direction",
       R"({"folder":"/f","portalID":"p","portalUrl":"u","transferDirection":"upload"})", false, 300,
       "transfer direction is not specified"},
      {"a direction of both",
       R"({"folder":"/f","portalID":"p","portalUrl":"u","transferDirection":"BOTH"})", false, 300,
       "transfer direction is not specified"},
      {"without portal and member folders",
       R"({"folder":"/f","portalID":"p","portalUrl":"u","transferDirection":"UPLOAD"})", true, 300,
       ""},
      {"a portal label that is an object",
       R"({"folder":"/f","portalID":"p","portalUrl":{},"transferDirection":"UPLOAD"})", false, 300,
       "Error parsing portal subscription: Type is not convertible to string"},
      {"a portal id that is a number",
       R"({"folder":"/f","portalID":42,"portalUrl":"u","transferDirection":"UPLOAD"})", false, 300,
       "Error parsing portal subscription: Type is not convertible to string"},
  };
  for (const PortalCase& c : cases) {
    SCOPED_TRACE(c.shows);
    // Has to exist before the subscription is built, because the constructor reads the answer and
    // logs what is wrong with it.
    LogCapture capture;
    Json::Value value;
    // Every answer here is well-formed JSON, so a refusal comes from the subscription's own checks
    // and not from the parser.
    ASSERT_TRUE(json_forms::read(c.answer, value));
    DVPortalSubscription portal(value);
    EXPECT_EQ(portal.isValid(), c.valid);
    EXPECT_EQ(portal.getTransferFrequency(), c.frequency);
    if (!c.error.empty()) {
      EXPECT_TRUE(capture.contains(c.error));
    }
    if (!c.valid) {
      EXPECT_TRUE(
          capture.contains("Portal subscription is incomplete. Clearing portal subscription"));
      // The joined text is empty only if each of the six is, so one comparison covers them all.
      EXPECT_EQ(portal.getFolder() + portal.getPortalId() + portal.getPortalUrl() +
                    portal.getPortalFolder() + portal.getMemberFolderPath() +
                    portal.getTransferDirection(),
                "");
      EXPECT_EQ(portal.toJson(), "");
    }
  }
}

// The frequency is not part of this text, although the getter would give 300 here. Whoever passes
// the text on has to carry the frequency separately, as the command form below does.
TEST(PortalSubscription, ItsTextHasTheSixMembersInKeyOrder) {
  Json::Value value;
  ASSERT_TRUE(json_forms::read(std::string(kValid) + "}", value));
  EXPECT_EQ(
      DVPortalSubscription(value).toJson(),
      R"({"folder":"/home/dana/in","memberFolderPath":"/m","portalFolder":"/Inbox","portalID":"p-7",)"
      R"("portalUrl":"demo","transferDirection":"DOWNLOAD"})"
      "\n");
}

// Sets all the parts a complete subscription needs. The frequency is 90 because that differs from
// both the default and the floor, so a lost value shows.
std::shared_ptr<DVUserSubscription> validSubscription() {
  auto subscription = std::make_shared<DVUserSubscription>();
  subscription->setToken("tok-1");
  subscription->setAutoDeliveryId("A1");
  subscription->setEmailAddress("dana@dovrane.example");
  subscription->setPortalSubscriptionFromJson(std::string(kValid) + R"(,"transferFrequency":90})");
  return subscription;
}

// Sends a subscription through a command message and builds another one from it. The token is left
// behind, so the copy has to get one by other means before it is complete.
TEST(UserSubscription, TheCommandFormCarriesEverythingButTheToken) {
  const auto subscription = validSubscription();
  const UserCommandMessage message =
      subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_INVALID);
  EXPECT_EQ(message.getType(), UserCommandType::SUBSCRIPTION_INVALID);
  // Counts the parameter instead of reading it, so that a token sent as empty text would be
  // noticed too.
  EXPECT_EQ(message.getParams().count("token"), 0u);
  EXPECT_EQ(message.getParam("transferFrequency"), "90");

  const DVUserSubscription back(message);
  EXPECT_EQ(back.getToken(), "");
  EXPECT_EQ(back.getAutoDeliveryId(), "A1");
  EXPECT_EQ(back.getEmailAddress(), "dana@dovrane.example");
  EXPECT_EQ(back.getPortalSubscriptionJson(), subscription->getPortalSubscriptionJson());
  EXPECT_EQ(back.getPortalSubscription()->getTransferFrequency(), 90);

  // A message without any parameter still gives a portal side that can be asked, with the default
  // of 300 seconds.
  UserCommandMessage bare(UserCommandType::UNDEFINED);
  EXPECT_EQ(DVUserSubscription(bare).getPortalSubscription()->getTransferFrequency(), 300);
  // Read on the bus's worker: a bad number never throws there.
  const std::pair<const char*, std::int32_t> numbers[] = {
      {"often", 300}, {"90x", 300}, {"99999999999", 300}, {"-5", 60}, {"0", 60}, {"120", 120}};
  // Text that is no whole 32-bit number gives the default, so "90x" is 300 and not 90. A number
  // that can be read but is too low is lifted to 60. So "-5" is 60 here, whereas the same number
  // in a portal answer makes that answer bad.
  for (const auto& [text, seconds] : numbers) {
    bare.setParam("transferFrequency", text);
    EXPECT_EQ(DVUserSubscription(bare).getPortalSubscription()->getTransferFrequency(), seconds)
        << text;
  }
}

TEST(UserSubscription, ABadConfigurationAnswerKeepsTheOldPortalSide) {
  const auto subscription = validSubscription();
  LogCapture capture;
  // The empty text is turned away before the present portal side is touched, so a failed request
  // for the configuration does not cost the folder already known.
  subscription->setPortalSubscriptionFromJson("");
  EXPECT_TRUE(capture.contains("Portal subscription is empty"));
  EXPECT_TRUE(subscription->getPortalSubscription()->isValid());
  EXPECT_EQ(subscription->getPortalSubscription()->getFolder(), "/home/dana/in");
}

// Not validated yet is no error: each start asks it of every stored one.
TEST(UserSubscription, ValidityNamesTheFirstMissingMember) {
  DVUserSubscription subscription;
  // The reason is logged at DEBUG, so that level has to be let through before it can be counted.
  ScopedLoggerLevel level("DVUserSubscription", logger::DEBUG);
  LogCapture capture;
  EXPECT_FALSE(subscription.isValid());
  EXPECT_EQ(capture.count(logger::DEBUG, "user email is empty"), 1u);
  // The token is missing as well, but the check ends at the email address. One question gives one
  // line.
  EXPECT_EQ(capture.count(logger::DEBUG, "token is empty"), 0u);
  EXPECT_EQ(capture.count(logger::ERROR), 0u);
}

TEST(UserSubscription, TheSessionAnswerGivesTheAddress) {
  DVUserSubscription subscription;
  subscription.setUserInfoFromJson(R"({"emailAddress":"a@b.example","firstName":"A"})");
  EXPECT_EQ(subscription.getEmailAddress(), "a@b.example");
  LogCapture capture;
  // Valid JSON with nothing in it. The address from the earlier answer is cleared, so it cannot
  // outlive the session it came from.
  subscription.setUserInfoFromJson("[]");
  EXPECT_EQ(subscription.getEmailAddress(), "");
  EXPECT_TRUE(capture.contains("User info json is empty"));
  // An object cannot be converted to a string. The failure ends as a log line, and the caller sees
  // no exception.
  subscription.setUserInfoFromJson(R"({"emailAddress":{}})");
  EXPECT_TRUE(capture.contains("User info json cannot be parsed. Error: "));
}

TEST(ExclusionList, ItLiesInTheExclusionFolderUnderTheSubscriptionsId) {
  // Has to come before the environment, whose folders are then those of the temporary home.
  TempHome home;
  const auto environment = AppEnvironment::create();
  const AutoDeliveryExclusionFileWriter writer(environment);
  auto subscription = validSubscription();
  EXPECT_EQ(writer.getExclusionListPath(subscription).toString(),
            environment->getExclusionFolder().toString() + "/A1.json");

  LogCapture capture;
  // A null subscription is answered with an empty path and an error line, so callers have to test
  // the path before they open it.
  EXPECT_EQ(writer.getExclusionListPath(nullptr).toString(), "");
  EXPECT_TRUE(capture.contains(
      "cannot get exclusion list path because Auto Delivery subscription is invalid"));
  // The id becomes a file name, so it must not be able to leave the folder: "../A1" would name a
  // file beside the exclusion folder, and "a/b" one in a subfolder. The path is then empty, not a
  // repaired one.
  for (const char* id : {"../A1", "a/b", ".."}) {
    subscription->setAutoDeliveryId(id);
    EXPECT_EQ(writer.getExclusionListPath(subscription).toString(), "") << id;
  }
}

}  // namespace
}  // namespace brevanto::test
