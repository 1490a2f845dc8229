// The update dialogs on a real command bus: the install prompt answered by
// reply, the check for update and its result, update errors and the alert
// that the update waits; and the menu's update entry in step with them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/recording_screen.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/application_auto_update_control.h"
#include "user/ui/gui_texts.h"

using namespace brevanto::test;
using Type = UserCommandType;

namespace {

// Drives the update dialogs and the menu's update entry over a command bus, on a recorded screen.
// A test runs its scenario through play, which leaves the main loop to the test's own thread. The
// scenario sends bus messages or activates the menu, then uses entry, dialogShows and press; these
// reach the screen through onMain, so they need play to be running. The control and the update
// object share the fixture's screen and bus.
class UpdateControl : public ::testing::Test {
 protected:
  UpdateControl() {
    ui::BrevantoUIControl::Parts parts;
    parts.menuBar.screen = &screen;
    parts.menuBar.bus = [this] { return bus; };
    parts.menuBar.opener = opener;
    // Background work runs at once on the thread that hands it over, so it is finished when that
    // call returns.
    parts.menuBar.background = [](std::function<void()> work) { work(); };
    control = std::make_unique<ui::BrevantoUIControl>(parts);
    control->configure();
    update = ui::ApplicationAutoUpdateControl::create(bus, *control, screen);
  }
  ~UpdateControl() override { update.reset(); }

  // The update entry as "title" or "title:disabled", read on the main thread.
  std::string entry() {
    std::string text;
    onMain(screen, [&] {
      const ui::MenuItem& item = control->getMenuBarController()->menu()->at(1);
      text = item.title + (item.enabled() ? "" : ":disabled");
    });
    return text;
  }
  // The tests expect prompts, results and errors in this same first dialog, shown again each time;
  // a second dialog would go unseen here.
  std::shared_ptr<RecordingScreen::Dialog> dialog() { return screen.dialogs().at(0); }
  // The count is of all showings so far, not of open dialogs: after two answered prompts, the next
  // one needs 3.
  bool dialogShows(int count) {
    return wait_until([&] {
      bool shown = false;
      onMain(screen, [&] { shown = dialog()->shows >= count; });
      return shown;
    });
  }
  // Presses a button of the dialog as the user would.
  void press(bool submit) {
    onMain(screen, [&] {
      // The copy keeps the callbacks alive while one runs, even if it makes the dialog replace or
      // drop its own.
      auto callbacks = dialog()->callbacks;
      submit ? callbacks.submit() : callbacks.cancel();
    });
  }

  static UserCommandMessage prompt() {
    UserCommandMessage message(Type::GUI_SHOW_INSTALL_PROMPT);
    message.setParam(gui_texts::kDialogText, "An update to the Brevanto App is available.");
    message.setParam(gui_texts::kReleaseNotesTextKey, "Release Notes");
    message.setParam(gui_texts::kReleaseNotesUrl, "https://notes.example/2.5");
    message.setBoolParam(gui_texts::kDisplayWarningIcon, false);
    return message;
  }

  RecordingScreen screen;
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::unique_ptr<ui::BrevantoUIControl> control;
  std::shared_ptr<ui::ApplicationAutoUpdateControl> update;
};

TEST_F(UpdateControl, TheInstallPromptIsAnsweredOnceByEachShowingWhicheverWayItEnds) {
  std::mutex mutex;
  std::vector<std::string> replies;
  const auto ask = [&] {
    bus->request(prompt(), [&](const UserCommandMessage& reply) {
      std::lock_guard<std::mutex> lock(mutex);
      replies.push_back(reply.getParam("installdialogresult"));
    });
  };
  const auto answered = [&](std::size_t n) {
    return wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return replies.size() >= n;
    });
  };
  ASSERT_TRUE(play(screen, [&] {
    ask();
    ASSERT_TRUE(dialogShows(1));
    const ui::CustomDialogSpec spec = dialog()->spec;
    EXPECT_EQ(spec.message, "An update to the Brevanto App is available.");
    EXPECT_EQ(spec.submitText, "Install now");
    EXPECT_EQ(spec.cancelText, std::optional<std::string>("Remind me later"));
    EXPECT_EQ(spec.linkText, "Release Notes");
    EXPECT_EQ(spec.linkUrl, "https://notes.example/2.5");
    EXPECT_EQ(entry(), "Update downloaded...:disabled");
    press(true);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(entry(), "Check for update");

    ask();
    ASSERT_TRUE(dialogShows(2));
    press(false);  // "Remind me later", or the window closed
    ASSERT_TRUE(answered(2));

    ask();
    ASSERT_TRUE(dialogShows(3));
    ask();  // a second prompt before the first was answered
    ASSERT_TRUE(answered(3)) << "the replaced one hears cancel";
    ASSERT_TRUE(dialogShows(4));
    press(true);
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(entry(), "Check for update");
  }));
  // The first showing is submitted, the second cancelled, the third cancelled without a press
  // because the fourth replaces it, and the fourth submitted. A reply given twice by then would
  // lengthen the list.
  EXPECT_EQ(replies, (std::vector<std::string>{"yes", "cancel", "cancel", "yes"}));
}

TEST_F(UpdateControl, CheckingForUpdateDisablesTheEntryUntilTheResultIsClosed) {
  // The GUI adapter's part: "latest" is answered on the request.
  const auto id = bus->subscribe(Type::GUI_SHOW_CHECK_FOR_UPDATE_RESPONSE,
                                 [this](const UserCommandMessage& request) {
                                   // The bus is handed only this message, so whatever ties it to
                                   // its request has to be in it; copying the request keeps that.
                                   UserCommandMessage reply = request;
                                   reply.setParam(gui_texts::kDialogText, gui_texts::kUpToDate);
                                   bus->reply(reply);
                                 });
  ASSERT_TRUE(play(screen, [&] {
    onMain(screen, [&] {
      control->getMenuBarController()->menu()->activate(ui::menu_tags::kCheckForUpdate);
    });
    ASSERT_TRUE(dialogShows(1));
    // The result is already on screen here: the entry waits for the dialog to close, not for the
    // answer.
    EXPECT_EQ(entry(), "Checking for update...:disabled");
    EXPECT_EQ(dialog()->spec.message, "The Brevanto App is up to date.");
    EXPECT_EQ(dialog()->spec.submitText, "OK");
    EXPECT_FALSE(dialog()->spec.cancelText.has_value());
    press(false);  // closed without its button
    // Read once without polling, so the entry has to be back before main-thread work queued after
    // the press gets its turn.
    EXPECT_EQ(entry(), "Check for update") << "enabled again all the same";

    bus->notify(UserCommandMessage(Type::GUI_TRAY_CHECK_FOR_UPDATE_EVENT));
    // Polled because the menu need not have changed yet when notify returns. The bare title also
    // means the entry is enabled.
    ASSERT_TRUE(wait_until([&] { return entry() == "Downloading update..."; }));

    UserCommandMessage error(Type::UPDATE_APP_ERROR);
    error.setParam(gui_texts::kDialogText, gui_texts::kCouldNotDownload);
    bus->notify(error);
    ASSERT_TRUE(dialogShows(2));
    EXPECT_EQ(dialog()->spec.message, "Could not download update.");
    // The message sets only the text, so the caution icon has to follow from the command being an
    // error.
    EXPECT_TRUE(dialog()->spec.cautionIcon);
    EXPECT_TRUE(dialog()->spec.linkText.empty());
    press(true);

    bus->notify(UserCommandMessage(Type::SHOW_INSTALL_ALERT));
    ASSERT_TRUE(wait_until([&] { return screen.alerts().size() == 1; }));
  }));
  bus->unsubscribe(id);
  EXPECT_EQ(screen.alerts()[0].message,
            "The update to the Brevanto App will be installed when there are no transfers in "
            "progress.");
  EXPECT_EQ(screen.alerts()[0].buttons, std::vector<std::string>{"OK"});
}

TEST_F(UpdateControl, TheLinkOpensOnlyHttpsAddressesAndEveryClickIsAnnounced) {
  CommandRecorder clicks(bus, {Type::GUI_LEARN_MORE_CLICK_EVENT});
  // Only the first address may open. The others are plain http, a local file, https with no host,
  // and a host with a space in it. Their clicks still count, so the recorder waits for 5 events
  // while the opener holds one address.
  const char* addresses[] = {"https://notes.example/2.5", "http://notes.example/2.5",
                             "file:///etc/passwd", "https://", "https://a b.example/"};
  ASSERT_TRUE(play(screen, [&] {
    int shows = 0;
    for (const char* address : addresses) {
      UserCommandMessage message = prompt();
      message.setParam(gui_texts::kReleaseNotesUrl, address);
      bus->request(message, [](const UserCommandMessage&) {});
      ASSERT_TRUE(dialogShows(++shows));
      onMain(screen, [&] { dialog()->callbacks.link(); });
      // Answers the prompt, so that the next address starts with none pending and adds exactly one
      // showing.
      press(true);
    }
  }));
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://notes.example/2.5"});
  EXPECT_TRUE(clicks.waitFor(5));
}

}  // namespace
