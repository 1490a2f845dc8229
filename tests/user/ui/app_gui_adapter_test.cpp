// The update dialogs' relays on a real command bus found in the module
// registry: the update service's install prompt to the interface and back,
// the interface's check for update to the update service and back.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/wait.h"
#include "user/ui/app_gui_adapter.h"

using namespace brevanto::test;

namespace {

// Records what sendEvent receives and ignores the other calls, so a report sent by another route
// would not show up in events.
class CountingReporter : public IGAReporter {
 public:
  void sendUpdateEvent(std::int32_t, const std::string&) override {}
  void sendHit(const Json::Value&) override {}
  void sendEvent(const std::string& category, const std::string& action, const std::string& label,
                 std::uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The four parts are joined with slashes; an empty label therefore leaves two slashes in a
    // row, which the expected text has to contain.
    events.push_back(category + "/" + action + "/" + label + "/" + std::to_string(value));
  }
  void cancelAllRequests() override {}
  std::mutex mutex;
  std::vector<std::string> events;
};

// Holds the latest message a callback saw, and wakes the test.
struct Box {
  // The message is stored before the latch opens, so a test that has waited on the latch finds it
  // in get(). A later message replaces the earlier one, while count keeps the total.
  void put(const UserCommandMessage& m) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      message = m;
      ++count;
    }
    latch.open();
  }
  // Returns a copy made under the lock, so the caller can examine it while callbacks go on
  // storing.
  UserCommandMessage get() {
    std::lock_guard<std::mutex> lock(mutex);
    return message;
  }
  std::mutex mutex;
  UserCommandMessage message;
  int count = 0;
  // Stays useful for one wait only, which is why the looping tests make fresh boxes for each row.
  Latch latch;
};

class GuiAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter takes the bus from the registry, so it must be registered, under its interface,
    // before subscribe() runs.
    ioc::Container::add<IEventNotifier>(bus);
    // Counts each call of the factory, which lets a test tell a reporter that is kept from one
    // made anew for every event.
    adapter = std::make_unique<AppGuiAdapter>([this] {
      ++reportersMade;
      return reporter;
    });
    adapter->subscribe();
  }
  void TearDown() override {
    // Comes before the registry is cleared, while the bus the adapter subscribed to is still
    // registered.
    adapter->unsubscribe();
    ioc::Container::clear();
  }

  // For tests that expect nothing to arrive: a latch would never open there, but after a drain a
  // count of 0 means something.
  void drain() { ASSERT_TRUE(drain_bus(*bus)); }

  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::shared_ptr<CountingReporter> reporter = std::make_shared<CountingReporter>();
  // Atomic because the factory may be called from a bus callback while the test's own thread reads
  // the count.
  std::atomic<int> reportersMade{0};
  // Declared last and so destroyed first, before the bus, the reporter and the counter that its
  // factory uses.
  std::unique_ptr<AppGuiAdapter> adapter;
};

}  // namespace

// The test plays both ends: it requests the prompt as the update service would and answers the
// dialog as the interface would, leaving only the relay between them to the adapter. The second
// row leaves reason and notes empty to reach the default text and a dialog without a link.
TEST_F(GuiAdapter, TheInstallPromptBecomesADialogRequestAndTheAnswerGoesBackToTheUpdateService) {
  const struct {
    const char* reason;
    bool warning;
    const char* payload;
    const char* dialogText;
    const char* answer;
  } rows[] = {
      {"Version 2 is required", true, "https://notes.example/2", "Version 2 is required", "yes"},
      {"", false, "", "An update to the Brevanto App is available.", "cancel"},
  };
  for (const auto& row : rows) {
    Box dialog;
    // Subscribed before the request is sent, or the relayed dialog request could pass unseen.
    const auto shown = bus->subscribe(UserCommandType::GUI_SHOW_INSTALL_PROMPT,
                                      [&](const UserCommandMessage& m) { dialog.put(m); });
    UserCommandMessage prompt(UserCommandType::SHOW_INSTALL_PROMPT);
    prompt.setParam("minimum_version_reason", row.reason);
    prompt.setBoolParam("display_warning_icon", row.warning);
    prompt.setPayload(row.payload);
    Box answered;
    bus->request(prompt, [&](const UserCommandMessage& m) { answered.put(m); });
    ASSERT_TRUE(dialog.latch.wait());
    const UserCommandMessage request = dialog.get();
    EXPECT_EQ(request.getParam("dialogText"), row.dialogText);
    EXPECT_EQ(request.getParam("displayWarningIcon"), row.warning ? "true" : "false");
    // The dialog request is a message of its own; this parameter ties it to the prompt that caused
    // it.
    EXPECT_EQ(request.getParam("parentEventId"), prompt.getId());
    // An empty payload must leave both link parameters out altogether. Counting the keys shows
    // that, whereas getParam gives an empty string for an absent one too.
    const bool linked = *row.payload != '\0';
    EXPECT_EQ(request.getParams().count("releaseNotesUrl"), linked ? 1u : 0u);
    EXPECT_EQ(request.getParams().count("releaseNotesTextKey"), linked ? 1u : 0u);
    if (linked) {
      EXPECT_EQ(request.getParam("releaseNotesUrl"), row.payload);
      EXPECT_EQ(request.getParam("releaseNotesTextKey"), "Learn more");
    }

    // The interface answers its dialog request (on the main thread, in the product).
    UserCommandMessage reply = request;
    // The reply is a copy of the request, so it keeps the id by which the bus matches it, and adds
    // only the user's choice.
    reply.setParam("installdialogresult", row.answer);
    bus->reply(reply);
    ASSERT_TRUE(answered.latch.wait());
    const UserCommandMessage back = answered.get();
    // The answer carries the type and id of the original prompt, not those of the dialog request
    // in between.
    EXPECT_EQ(back.getType(), UserCommandType::SHOW_INSTALL_PROMPT);
    EXPECT_EQ(back.getId(), prompt.getId());
    EXPECT_EQ(back.getParam("installdialogresult"), row.answer);
    EXPECT_EQ(back.getParam("dialogText"),
              row.dialogText);  // every parameter of the dialog's reply
    // The handler refers to this row's box, which ends with the iteration, so it must be gone
    // before the next row sends a prompt.
    bus->unsubscribe(shown);
  }
}

// Of the statuses here only "latest" counts as success; "fail", an unknown word and a missing
// status all become the same error. A cause is appended after a blank line in the error and
// ignored when the status is "latest", as the last row shows.
TEST_F(GuiAdapter, ACheckForUpdateIsAskedOfTheUpdateServiceAndItsAnswerRelayed) {
  const struct {
    // Without a value the answer carries no status parameter at all, which is a different case
    // from an unknown word.
    std::optional<const char*> status;
    UserCommandType type;
    const char* text;
    const char* warning;
    const char* cause = "";  // why the service's check failed
  } rows[] = {
      {"latest", UserCommandType::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE,
       "The Brevanto App is up to date.", "false"},
      {"fail", UserCommandType::UPDATE_APP_ERROR,
       "Could not connect to update server. Please try again.", "true"},
      {std::nullopt, UserCommandType::UPDATE_APP_ERROR,
       "Could not connect to update server. Please try again.", "true"},
      {"something", UserCommandType::UPDATE_APP_ERROR,
       "Could not connect to update server. Please try again.", "true"},
      // The user learns which server and what went wrong.
      {"fail", UserCommandType::UPDATE_APP_ERROR,
       "Could not connect to update server. Please try again.\n\n"
       "The update server updates.example: cannot resolve host",
       "true", "The update server updates.example: cannot resolve host"},
      {"latest", UserCommandType::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE,
       "The Brevanto App is up to date.", "false", "a stale cause"},
  };
  for (const auto& row : rows) {
    Box asked;
    const auto service = bus->subscribe(UserCommandType::CHECK_FOR_UPDATE,
                                        [&](const UserCommandMessage& m) { asked.put(m); });
    // The check is sent under the type its successful answer will have; on failure the answer's
    // type changes to UPDATE_APP_ERROR, but its id stays.
    UserCommandMessage check(UserCommandType::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE);
    Box result;
    bus->request(check, [&](const UserCommandMessage& m) { result.put(m); });
    ASSERT_TRUE(asked.latch.wait());
    const UserCommandMessage request = asked.get();
    EXPECT_EQ(request.getParam("parentEventId"), check.getId());

    UserCommandMessage answer = request;
    if (row.status) answer.setParam("checkforupdatestatus", *row.status);
    if (*row.cause != '\0') answer.setParam("checkforupdatecause", row.cause);
    // Added by the service's side alone, to show that the relay passes on parameters it was given.
    answer.setParam("releaseNotesUrl", "https://notes.example/");
    bus->reply(answer);
    ASSERT_TRUE(result.latch.wait());
    const UserCommandMessage shown = result.get();
    EXPECT_EQ(shown.getType(), row.type);
    EXPECT_EQ(shown.getId(), check.getId());
    EXPECT_EQ(shown.getParam("dialogText"), row.text);
    EXPECT_EQ(shown.getParam("displayWarningIcon"), row.warning);
    EXPECT_EQ(shown.getParam("releaseNotesTextKey"), "Release Notes");
    // For the row without a status both sides are empty, because getParam returns an empty string
    // for a missing parameter.
    EXPECT_EQ(shown.getParam("checkforupdatestatus"), row.status.value_or(""));
    EXPECT_EQ(shown.getParam("releaseNotesUrl"), "https://notes.example/");
    bus->unsubscribe(service);
  }
}

// Here the outcome goes to the tray as a separate event, so the callback of the original request
// must stay silent.
TEST_F(GuiAdapter, AnAvailableUpdateNotifiesTheTrayAndLeavesTheCheckUnanswered) {
  Box tray;
  bus->subscribe(UserCommandType::GUI_TRAY_CHECK_FOR_UPDATE_EVENT,
                 [&](const UserCommandMessage& m) { tray.put(m); });
  // The service's side answers from inside its callback, since this test has nothing to check in
  // the request itself.
  bus->subscribe(UserCommandType::CHECK_FOR_UPDATE, [&](const UserCommandMessage& m) {
    UserCommandMessage answer = m;
    answer.setParam("checkforupdatestatus", "updateavailable");
    bus->reply(answer);
  });
  Box result;
  bus->request(UserCommandMessage(UserCommandType::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE),
               [&](const UserCommandMessage& m) { result.put(m); });
  ASSERT_TRUE(tray.latch.wait());
  // The latch proves only the first tray event; draining afterwards gives a second one, or an
  // unwanted answer, the chance to arrive before the counts are read.
  drain();
  EXPECT_TRUE(tray.get().getParams().empty());
  EXPECT_EQ(tray.count, 1);
  EXPECT_EQ(result.count, 0);
}

// Two clicks must give two events but a single factory call, so the adapter has to keep its
// reporter after the first click.
TEST_F(GuiAdapter, LearnMoreClicksMakeOneReporterAndAnEventEach) {
  bus->notify(UserCommandMessage(UserCommandType::GUI_LEARN_MORE_CLICK_EVENT));
  bus->notify(UserCommandMessage(UserCommandType::GUI_LEARN_MORE_CLICK_EVENT));
  drain();
  EXPECT_EQ(reportersMade, 1);
  const std::string event =
      "BrevantoAppInstall/update-learn-more-click//" + std::to_string(IGAReporter::kNoValue);
  EXPECT_EQ(reporter->events, (std::vector<std::string>{event, event}));
}

TEST_F(GuiAdapter, NothingIsRelayedOnceUnsubscribed) {
  // Undoes the subscription made in SetUp; the bus and the registry stay in place, so a relayed
  // prompt could still reach the dialog subscriber below.
  adapter->unsubscribe();
  Box dialog;
  bus->subscribe(UserCommandType::GUI_SHOW_INSTALL_PROMPT,
                 [&](const UserCommandMessage& m) { dialog.put(m); });
  bus->notify(UserCommandMessage(UserCommandType::SHOW_INSTALL_PROMPT));
  drain();
  EXPECT_EQ(dialog.count, 0);
  adapter->subscribe();  // TearDown unsubscribes again
}
