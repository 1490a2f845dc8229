// The menu of the menu-bar item on a real command bus and notification
// center: its fixed entries by tag and position, the debug entries that show
// only while Alt is held alone, the auto-delivery lines, the update entry's
// texts, what each choice sends, and Quit asking the command bus.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_screen.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/menu_bar_controller.h"
#include "user/ui/user_application_control.h"

using namespace brevanto::test;

namespace {

// Builds the controller on parts the test owns. The menu exists as soon as the controller does, so
// most tests drive it without showing the item. `bar` is declared last and so is destroyed first,
// while the screen, the center and the bus its parts refer to are still alive.
class MenuBar : public ::testing::Test {
 protected:
  MenuBar() {
    ui::MenuBarController::Parts parts;
    parts.screen = &screen;
    parts.center = &center;
    parts.bus = [this] { return bus; };
    parts.opener = opener;
    parts.logFolder = "/home/u/.local/state/Brevanto/logs";
    // Reads the flag at the time of the call, so a test can flip `debugOn` after the controller is
    // built.
    parts.debugModeOn = [this] { return debugOn; };
    parts.version = "2.4.1";
    // Runs the work inline on the calling thread: what the controller hands over is done when the
    // call returns, and no test has to wait for it.
    parts.background = [](std::function<void()> work) { work(); };
    bar = std::make_unique<ui::MenuBarController>(parts);
  }

  // The titles of the entries shown, in order ("-" for a separator).
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const ui::MenuItem& item : bar->menu()->items()) {
      if (!item.hidden) out.push_back(item.separator ? "-" : item.title);
    }
    return out;
  }
  // Goes by tag, because inserted auto-delivery lines shift positions but not tags. The lookup is
  // dereferenced unchecked, so the tag must be in the menu.
  void choose(int tag) { bar->menu()->activate(*bar->menu()->indexOfTag(tag)); }

  RecordingScreen screen;
  NotificationCenter center;
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  bool debugOn = false;
  std::unique_ptr<ui::MenuBarController> bar;
};

TEST_F(MenuBar, TheFixedEntriesHaveTheirTagsAndOnlyVersionUpdateAndQuitShow) {
  const auto& items = bar->menu()->items();
  // An ASSERT, since the checks below index up to position 8 and must not run on a shorter menu.
  ASSERT_EQ(items.size(), 10u);
  for (std::size_t position = 0; position < items.size(); ++position) {
    EXPECT_EQ(items[position].tag, static_cast<int>(position)) << "tag = position";
  }
  // Auto-delivery lines go in right after these three, so the first of them takes position 3 and
  // the entry with tag 3 moves down.
  EXPECT_EQ(bar->numTopDefaultMenuItems(), 3);
  EXPECT_EQ(bar->numTotalDefaultMenuItems(), 10);
  // Four of the ten entries: tags 3 to 8 start hidden, which is why a single "-" appears although
  // the menu holds more separators.
  EXPECT_EQ(shown(), (std::vector<std::string>{"Version 2.4.1", "Check for update", "-",
                                               "Quit Brevanto App"}));
  EXPECT_FALSE(items[0].enabled()) << "the version line has no action";
  EXPECT_TRUE(items[1].enabled());
  EXPECT_TRUE(items[3].separator && items[8].separator);
}

TEST_F(MenuBar, DebugEntriesShowOnlyWhileAltIsHeldAlone) {
  std::vector<std::string> clicks;
  // The notice is posted inside willOpen itself, so the loop below can count clicks straight after
  // the call without waiting.
  center.addObserver(ui::menu_texts::kIconClickNotification,
                     [&](const Notification& n) { clicks.push_back(n.name); });
  using namespace ui::modifiers;
  const struct {
    std::uint32_t flags;
    bool debugShown;
  } rows[] = {
      // clang-format off
      {kOption, true},
      {kOption | 0x20, true},  // device-dependent bits are masked off
      {0, false},
      {kOption | kShift, false},
      {kOption | kCapsLock, false},
      {kControl, false},
      // clang-format on
  };
  for (const auto& row : rows) {
    clicks.clear();
    // Flipped before every opening, so the check mark has to be read afresh: the first row expects
    // it set (true), the second expects it gone (false).
    debugOn = !debugOn;
    bar->menu()->willOpen(row.flags);
    const auto& items = bar->menu()->items();
    for (const int tag : {4, 5, 6, 7, 8}) {
      EXPECT_EQ(!items[*bar->menu()->indexOfTag(tag)].hidden, row.debugShown) << row.flags;
    }
    // An opening with Alt posts no click notice; any other opening posts exactly one, counted from
    // the clear at the top of the loop.
    if (row.debugShown) {
      EXPECT_EQ(items[4].checked, debugOn) << "a check mark exactly in debug mode";
      EXPECT_TRUE(clicks.empty());
    } else {
      EXPECT_EQ(clicks.size(), 1u) << "a plain open is the icon's click";
    }
  }
  // The last row left the debug entries hidden, so the menu is opened with Alt once more before
  // the whole list is compared.
  bar->menu()->willOpen(kOption);
  EXPECT_EQ(shown(), (std::vector<std::string>{"Version 2.4.1", "Check for update", "-",
                                               "Debug mode", "Clear logs", "Save logs", "View logs",
                                               "-", "Quit Brevanto App"}));
}

TEST_F(MenuBar, EachChoiceSendsItsCommandAndTheLogEntriesOpenTheLogFolder) {
  // Must listen before the first choice, or an early command would be missed.
  CommandRecorder sent(bus, {UserCommandType::CHECK_FOR_UPDATE_REQUEST, UserCommandType::DEBUG_MODE,
                             UserCommandType::CLEAR_LOGS, UserCommandType::SAVE_LOGS});
  bar->menu()->willOpen(ui::modifiers::kOption);
  // Five choices but four commands: "Save logs" sends its command and opens the folder, "View
  // logs" just opens it. That is also why the folder appears twice in the opener's list.
  for (const int tag : {1, 4, 5, 6, 7}) choose(tag);
  ASSERT_TRUE(sent.waitFor(4));
  // Waiting for four commands would not notice a fifth; draining the bus lets a surplus one arrive
  // before the list is compared.
  ASSERT_TRUE(drain_bus(*bus));
  EXPECT_EQ(sent.types(),
            (std::vector<UserCommandType>{UserCommandType::CHECK_FOR_UPDATE_REQUEST,
                                          UserCommandType::DEBUG_MODE, UserCommandType::CLEAR_LOGS,
                                          UserCommandType::SAVE_LOGS}));
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"/home/u/.local/state/Brevanto/logs",
                                                        "/home/u/.local/state/Brevanto/logs"}))
      << "Save logs and View logs";
}

TEST_F(MenuBar, QuitAsksTheCommandBusThroughTheQuitControl) {
  CommandRecorder quits(bus, {UserCommandType::QUIT});
  UserApplicationControl::Parts parts;
  parts.bus = bus;
  parts.screen = &screen;
  // Does nothing, so that quitting cannot end the test process.
  parts.terminateApplication = [] {};
  auto control = UserApplicationControl::create(UserApplicationStateMachine::create(bus), parts);
  bar->setUserApplicationControl(control);
  // If the null took effect, the choice below would have no control to go through and no QUIT
  // would reach the bus.
  bar->setUserApplicationControl(nullptr);  // a second set is ignored
  choose(ui::menu_tags::kQuit);
  EXPECT_TRUE(quits.waitFor(1));
}

TEST_F(MenuBar, TheUpdateEntryFollowsTheUpdateFlowAndIsDisabledWhileChecking) {
  bar->disableCheckForUpdateMenu();
  // Returns a copy read at the time of the call, so every check sees the entry as the last change
  // left it. Position 1 holds the update entry.
  const auto entry = [&] { return bar->menu()->at(1); };
  EXPECT_EQ(entry().title, "Checking for update...");
  EXPECT_FALSE(entry().enabled());
  bar->modifyCheckForUpdateMenuText("Downloading update...");
  EXPECT_EQ(entry().title, "Downloading update...");
  EXPECT_FALSE(entry().enabled()) << "only the text changes";
  // Enabling restores the text as well as the action; the "Downloading update..." set before is
  // dropped.
  bar->enableCheckForUpdateMenu();
  EXPECT_EQ(entry().title, "Check for update");
  EXPECT_TRUE(entry().enabled());
}

TEST_F(MenuBar, AutoDeliveryLinesSitBetweenTheSeparatorsInKeyOrder) {
  std::map<std::string, std::string> lines;
  for (int i = 0; i < 12; ++i) lines[std::to_string(i)] = "line " + std::to_string(i);
  bar->showAutoDeliveryMenus(lines);
  ASSERT_EQ(bar->autoDeliveryLineCount(), 12);
  for (int i = 0; i < 12; ++i) {
    const ui::MenuItem& line = bar->menu()->at(static_cast<std::size_t>(3 + i));
    EXPECT_EQ(line.title, "line " + std::to_string(i)) << "\"10\" sorts before \"2\" as text";
    EXPECT_FALSE(line.enabled());
  }
  // Position 15 is 3 top entries plus 12 lines: the separator with tag 3, pushed down by the block
  // and unhidden with it.
  EXPECT_FALSE(bar->menu()->at(15).hidden) << "the bottom separator shows";

  LogCapture capture;
  const std::string longLine = "    /home/user/Documents/very/long/folder/name/to/watch";
  // One good key and three bad ones: below zero, not a number, and 12, one past the last key of
  // 11. A bad key costs one log line and does not stop the good one from being applied.
  bar->updateAutoDeliveryMenus({{"1", longLine}, {"-1", "x"}, {"abc", "y"}, {"12", "z"}});
  // The text has 55 characters; the first 10 and the last 30 are kept, giving "
  // /home/...very/long/folder/name/to/watch". The tooltip keeps the full text. Key 1 sits at
  // position 3 + 1.
  EXPECT_EQ(bar->menu()->at(4).title,
            longLine.substr(0, 10) + "..." + longLine.substr(longLine.size() - 30));
  EXPECT_EQ(bar->menu()->at(4).toolTip, longLine);
  EXPECT_EQ(capture.lines("index is too low").size(), 1u);
  EXPECT_EQ(capture.lines("key cannot be parsed").size(), 1u);
  EXPECT_EQ(capture.lines("the menu does not contain this key").size(), 1u);

  bar->showAutoDeliveryMenus({});
  EXPECT_EQ(bar->autoDeliveryLineCount(), 12) << "an empty block changes nothing";
  bar->showAutoDeliveryMenus({{"0", "only"}});
  EXPECT_EQ(bar->autoDeliveryLineCount(), 1) << "a new block replaces the old";
  bar->removeAutoDeliveryMenus();
  EXPECT_EQ(bar->autoDeliveryLineCount(), 0);
  // With the lines gone, the separator is back at position 3 and hidden again.
  EXPECT_TRUE(bar->menu()->at(3).hidden);
  // Removing when there are no lines must not take fixed entries away: the count stays at ten.
  bar->removeAutoDeliveryMenus();
  EXPECT_EQ(bar->menu()->count(), 10u);

  bar->updateAutoDeliveryMenus({{"0", "x"}});
  EXPECT_EQ(bar->autoDeliveryLineCount(), 0) << "no lines: every key is refused";
  EXPECT_FALSE(bar->menu()->at(3).hidden) << "but the separator shows";
}

TEST_F(MenuBar, WhatCameBeforeTheFirstShowStaysInTheMenu) {
  // Start-up's modules publish before the item shows.
  bar->showAutoDeliveryMenus({{"0", "portal"}, {"1", "    Auto upload"}});
  bar->modifyCheckForUpdateMenuText(ui::menu_texts::kDownloadingUpdate);
  // The first show attaches the menu that already exists instead of building one, so the lines and
  // the text set above survive.
  bar->runMenuBarItem();
  EXPECT_EQ(screen.items().at(0)->menu, bar->menu());
  EXPECT_EQ(bar->autoDeliveryLineCount(), 2);
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"Version 2.4.1", "Downloading update...", "-", "portal",
                                      "    Auto upload", "-", "Quit Brevanto App"}));
}

TEST_F(MenuBar, ShowingTheItemAgainBuildsAFreshMenuAndImagesWaitForTheMainLoop) {
  bar->runMenuBarItem();
  auto item = screen.items().at(0);
  EXPECT_EQ(item->menu, bar->menu());
  bar->showAutoDeliveryMenus({{"0", "portal"}});
  bar->disableCheckForUpdateMenu();
  bar->runMenuBarItem();
  EXPECT_EQ(screen.items().size(), 1u) << "shown already: nothing changes";
  EXPECT_EQ(bar->autoDeliveryLineCount(), 1);

  bar->displayPausedState();
  EXPECT_EQ(item->toolTip, "Paused") << "tooltips at once";
  EXPECT_EQ(item->image, "active_01") << "images after the work running now";
  // Asks for the error image through the notification center. Like the paused image it is queued,
  // and it is still waiting when the item is hidden.
  center.post(ui::menu_texts::kErrorEventNotification);
  bar->hideMenuBarItem();
  // A show after a hide makes a second item with a new menu: the auto-delivery line and the
  // "checking" text are gone.
  bar->runMenuBarItem();
  ASSERT_EQ(screen.items().size(), 2u);
  EXPECT_EQ(bar->autoDeliveryLineCount(), 0) << "a fresh menu";
  EXPECT_EQ(bar->menu()->at(1).title, "Check for update");
  bar->displayConnectingState();
  EXPECT_EQ(screen.items()[1]->toolTip, "Connecting...");
  // Nothing has run the main loop up to here. The new item got "active_01" when shown; the queued
  // paused, error and connecting images bring it to four.
  ASSERT_TRUE(screen.runUntil([&] { return screen.items()[1]->imagesShown().size() >= 4; }));
  EXPECT_EQ(item->imagesShown(), (std::vector<std::string>{"active_01"}))
      << "the hidden item is no longer drawn on";
  // Queued changes land on the item shown when they run, in request order.
  EXPECT_EQ(screen.items()[1]->imagesShown(),
            (std::vector<std::string>{"active_01", "paused", "error", "active_01"}));
  EXPECT_TRUE(screen.items()[1]->templateImage) << "only the error image is not a template";
}

}  // namespace

namespace {

// The frames an item was given, from `from` on.
std::vector<std::string> framesOf(const RecordingScreen::Item& item, std::size_t from = 0) {
  // Copied once, so that both iterators below come from the same vector. A `from` at or past the
  // end gives an empty result.
  const std::vector<std::string> all = item.imagesShown();
  return from < all.size()
             ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
             : std::vector<std::string>{};
}

// A main loop the test drains itself, as often as it likes.
class DrainedLoop : public ui::MainLoop {
 public:
  void run() override { drain(); }
  void terminate() override {}
  // Runs everything queued so far.
  void drain() { runPending(); }

 protected:
  // Nothing to wake: the test polls with drain() and never sleeps in the loop.
  void wake() override {}
};

}  // namespace

TEST(MenubarItemAnimator, ItsTimerSetsTheFramesInTurnOnTheMainLoopUntilStopped) {
  DrainedLoop loop;
  auto item = std::make_shared<RecordingScreen::Item>();
  // Drains before each look, because the animator's timer only queues frames; without the drain
  // the item would never receive one.
  const auto framesAfter = [&](std::size_t count) {
    return wait_until([&] {
      loop.drain();
      return framesOf(*item).size() >= count;
    });
  };
  std::vector<std::string> expected;
  {
    ui::MenubarItemAnimator animator(&loop);
    animator.statusItem = item;
    animator.imagePrefix = "active_";
    animator.numberOfFrames = 3;
    animator.interval = 0.01f;
    EXPECT_FALSE(animator.isAnimating());
    animator.startAnimating();
    EXPECT_TRUE(animator.isAnimating());
    ASSERT_TRUE(framesAfter(5));
    const std::vector<std::string> first = framesOf(*item);
    // Three frames wrap round: 01, 02, 03, then 01 again. Just the first five are compared, since
    // the timer may have delivered more by now.
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 5),
              (std::vector<std::string>{"active_01", "active_02", "active_03", "active_01",
                                        "active_02"}));

    // A new start begins at the first frame again.
    animator.stopAnimating();
    // Empties the loop before counting, so that whatever lies beyond `before` belongs to the
    // second run.
    loop.drain();
    const std::size_t before = framesOf(*item).size();
    animator.startAnimating();
    ASSERT_TRUE(framesAfter(before + 2));
    EXPECT_EQ(framesOf(*item, before).at(0), "active_01");
    EXPECT_EQ(framesOf(*item, before).at(1), "active_02");

    animator.stopAnimating();
    EXPECT_FALSE(animator.isAnimating());
    expected = framesOf(*item);
    // Ticks queued before the stop are dropped: the loop sets nothing more.
    loop.drain();
    EXPECT_EQ(framesOf(*item), expected);
    // Left running on purpose, so that the destructor at the end of the block has to stop a live
    // timer.
    animator.startAnimating();
  }
  // Destroyed while running: its thread is gone and what it queued is dropped.
  expected = framesOf(*item);
  loop.drain();
  EXPECT_EQ(framesOf(*item), expected);
}
