// The desktop mode's windows without a display: where the drop-down goes and
// when it closes, the main window's placement, choice and close, the hub's
// main-window operations, and the small views' states (hover button, portal
// cell, frame animation, centred text cell).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/process/event_notifier.h"
#include "tests/support/private_pidns.h"
#include "tests/support/recording_screen.h"
#include "tests/support/wait.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/brevanto_user_window_manager.h"
#include "user/ui/desktop_windows.h"
#include "user/ui/headless_screen.h"
#include "user/ui/view_controls.h"

using namespace brevanto::test;

namespace {

using ui::HeadlessDropDownWindow;
using ui::PanelPoint;
using ui::ScreenRect;

// The left edge is the item's middle less half the window's 300, and the top is the item's bottom
// plus 1. For an item at 700, 10 sized 24 by 22, that is 700 + 12 - 150 = 562 and 10 + 22 + 1 =
// 33. Only the all-zero item takes another path, which gives 1024 - 8 - 300 = 716.
TEST(DropDownWindow, HangsOnePointBelowTheItemCentredOnIt) {
  // The window is 300 wide; the headless screen's area is 1024 by 768.
  const struct {
    ScreenRect item;
    PanelPoint topLeft;
  } rows[] = {
      // clang-format off
      {{700, 0, 24, 24},   {562, 25}},
      {{700, 10, 24, 22},  {562, 33}},
      {{0, 0, 24, 24},     {-138, 25}},   // not moved onto the screen
      {{1000, 0, 25, 24},  {862.5, 25}},
      // No item known: under the screen's top right corner, not off the screen.
      {{0, 0, 0, 0},       {1024 - 8 - 300, 1}},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.item.x) + "," + std::to_string(row.item.y) + " " +
                 std::to_string(row.item.width) + "x" + std::to_string(row.item.height));
    auto window = std::make_shared<HeadlessDropDownWindow>();
    ui::MenuletDropDownWindowController dropDown(window, [&] { return row.item; });
    // Needed before the show below, since a controller that has not had this call shows nothing.
    dropDown.awakeFromNib();
    EXPECT_EQ(dropDown.anchorPointFromCurrentEvent(), row.topLeft);
    dropDown.showMenuletDropDownWindow();
    ASSERT_TRUE(window->isVisible());
    // Half a unit of slack lets the 862.5 row pass if the frame holds a whole number. The top
    // edges are whole numbers in each row, so y is compared exactly.
    EXPECT_NEAR(window->frame().x, row.topLeft.x, 0.5);
    EXPECT_EQ(window->frame().y, row.topLeft.y);
  }
  auto window = std::make_shared<HeadlessDropDownWindow>();
  // The controller gets no item getter here. A specified point needs none: 500 - 150 = 350 across
  // and 30 + 1 = 31 down.
  ui::MenuletDropDownWindowController dropDown(window, {});
  EXPECT_EQ(dropDown.anchorPointFromSpecifiedPoint({500, 30}), (PanelPoint{350, 31}));
}

// One window runs through the whole test, and its activation and watch counters are never reset,
// so each expected count includes the steps before it. A step added in the middle changes the
// numbers after it.
TEST(DropDownWindow, ClosesWhenTheFocusGoesElsewhereAndHoldsOneWatchWhileShown) {
  auto window = std::make_shared<HeadlessDropDownWindow>();
  ui::MenuletDropDownWindowController dropDown(window, [] { return ScreenRect{700, 0, 24, 24}; });

  // Before the window comes from its interface nothing shows it.
  dropDown.showMenuletDropDownWindow();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->watchesInstalled(), 0);

  dropDown.awakeFromNib();
  dropDown.showMenuletDropDownWindow();
  dropDown.showMenuletDropDownWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isKey());
  // Each show activates the application again, even when the window is already up, while the watch
  // is installed just once.
  EXPECT_EQ(window->activations(), 2);
  EXPECT_EQ(window->watchesInstalled(), 1) << "shown twice, watched once";

  // Focus to a popup of its own: it stays.
  window->loseFocus(true);
  // The argument tells whether the focus went to a popup belonging to the window. With true the
  // controller keeps both the window and its watch.
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(dropDown.holdsTransiencyMonitor());
  // Anywhere else: it closes and lets go of the watch.
  window->loseFocus(false);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->watched());
  // Window and controller each keep their own record of the watch, so both are asked. If only one
  // let go, a later show could end up with no watch or with two.
  EXPECT_FALSE(dropDown.holdsTransiencyMonitor());

  // Toggling shows and closes, each close removing the watch.
  dropDown.toggleMenuletDropDownWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->watched());
  dropDown.toggleMenuletDropDownWindow();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->watched());
  // This counts installations, not watches now held: one from the first pair of shows and one from
  // the toggle that opened the window again.
  EXPECT_EQ(window->watchesInstalled(), 2);

  // Without the key and activation flags: in front only.
  dropDown.onShowIsKeyWindow = false;
  dropDown.onShowIsActiveApp = false;
  dropDown.showMenuletDropDownWindow();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->isKey());
  // Still 3, from the two shows at the start and the opening toggle. The show just made had its
  // activation flag off and adds nothing.
  EXPECT_EQ(window->activations(), 3);
  dropDown.closeMenuletDropDownWindow();
}

// The test shares ownership of the window, so the window outlives the controller. The inner scope
// ends the controller while its watch is installed, and its destruction must remove that watch, or
// the next loss of focus would call into a dead object.
TEST(DropDownWindow, AControllerThatIsGoneLeavesNoWatchBehind) {
  auto window = std::make_shared<HeadlessDropDownWindow>();
  {
    ui::MenuletDropDownWindowController dropDown(window, [] { return ScreenRect{700, 0, 24, 24}; });
    dropDown.awakeFromNib();
    dropDown.showMenuletDropDownWindow();
    ASSERT_TRUE(window->watched());
  }
  EXPECT_FALSE(window->watched());
  window->loseFocus(false);  // nobody is called
  // Destroying the controller removes the watch but does not close the window, and with no watch
  // left the lost focus does not close it either.
  EXPECT_TRUE(window->isVisible());
}

// Holds what a controller borrows. The loop and the center are handed over as plain pointers and
// the termination callback captures this, so the fixture must outlive the controller and stay
// where it is. The tests declare the controller after the fixture, so it is destroyed first.
struct MainWindowFixture {
  RecordingScreen screen;
  NotificationCenter center;
  std::shared_ptr<ui::HeadlessMainWindow> window = std::make_shared<ui::HeadlessMainWindow>();
  int terminations = 0;

  std::unique_ptr<ui::MainApplicationWindowController> make() {
    ui::MainApplicationWindowController::Parts parts;
    parts.window = window;
    parts.loop = &screen.mainLoop();
    parts.center = &center;
    parts.terminateApplication = [this] { ++terminations; };
    return std::make_unique<ui::MainApplicationWindowController>(std::move(parts));
  }
};

// Each coordinate is the screen's origin plus half the space left over. For the screen at -1280,
// 200 sized 1280 by 800, x is -1280 + (1280 - 420) / 2 = -850 and y is 200 + (800 - 300) / 2 =
// 450. Leaving out the origin would put the window on the wrong screen, which the first two rows
// alone would not reveal.
TEST(MainWindow, IsCentredOnItsOwnScreen) {
  // The window is 420 by 300.
  const struct {
    ScreenRect screen;
    int x;
    int y;
  } rows[] = {
      // clang-format off
      {{0, 0, 1024, 768},       302,  234},
      {{0, 0, 420, 300},        0,    0},
      // A screen right of the first and one left of it: on that screen.
      {{1920, 0, 1280, 1024},   2350, 362},
      {{-1280, 200, 1280, 800}, -850, 450},
      // clang-format on
  };
  for (const auto& row : rows) {
    MainWindowFixture f;
    f.window->setScreenFrame(row.screen);
    auto controller = f.make();
    controller->showWindow();
    EXPECT_EQ(f.window->frame().x, row.x) << row.screen.x;
    EXPECT_EQ(f.window->frame().y, row.y) << row.screen.x;
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_EQ(f.window->hoverImage(), "border_hover");
    EXPECT_EQ(f.window->idleImage(), "border");
    EXPECT_FALSE(f.window->showsLoadingMask());
  }
}

TEST(MainWindow, AChosenDirectionShowsTheLoadingAnimationAndIsAnnounced) {
  const struct {
    bool upload;
    // Upload is 2 and download is 1. Zero is kept for no choice yet, which is checked before the
    // click.
    std::int64_t direction;
  } rows[] = {{true, 2}, {false, 1}};
  for (const auto& row : rows) {
    MainWindowFixture f;
    std::vector<const void*> announced;
    // Observing starts before the click, so the list would also catch an announcement made too
    // early, while the window is being shown.
    f.center.addObserver(ui::kUserDidChooseTransferDirectionNotification,
                         [&](const Notification& n) { announced.push_back(n.object); });
    auto controller = f.make();
    controller->showWindow();
    EXPECT_EQ(controller->transferDirection(), 0);
    const ui::MainWindow::Events& events = f.window->events();
    row.upload ? events.uploadClicked() : events.downloadClicked();
    EXPECT_EQ(controller->transferDirection(), row.direction);
    EXPECT_TRUE(f.window->showsLoadingMask());
    ASSERT_TRUE(f.window->animation().has_value());
    const ui::FrameAnimation& animation = *f.window->animation();
    // The names run from 0 to 27 inclusive, which makes 28 frames.
    ASSERT_EQ(animation.frames().size(), 28u);
    EXPECT_EQ(animation.frames().front(), "brevantologo0");
    EXPECT_EQ(animation.frames().back(), "brevantologo27");
    EXPECT_DOUBLE_EQ(animation.cycleSeconds(), 2.0);
    // Exactly one notice is posted, and its object is the controller itself, so an observer can
    // tell which window the choice came from.
    EXPECT_EQ(announced, (std::vector<const void*>{controller.get()}));
    EXPECT_EQ(f.terminations, 0);
  }
}

// Showing reuses the controller the hub holds, launching replaces it, closing only hides its
// window, and dismissing the main controller lets go of it. The screen records each main window
// made, so the size of that list tells reuse from creation.
TEST(MainWindow, TheHubHoldsOneWindowForShowAndANewOneForEachLaunch) {
  RecordingScreen screen;
  ui::BrevantoUIControl::Parts parts;
  parts.menuBar.screen = &screen;
  // Background work runs at once on the calling thread, so its effects are in place when the call
  // returns and the test needs no waiting.
  parts.menuBar.background = [](std::function<void()> work) { work(); };
  ui::BrevantoUIControl control(parts);
  control.configure();
  control.configure();
  ASSERT_EQ(screen.dropDowns().size(), 1u) << "configured again, nothing new made";
  ASSERT_NE(control.menuletDropDown(), nullptr);
  // The flag is only a wish recorded on the controller. Configuring sets it without opening the
  // window.
  EXPECT_TRUE(control.menuletDropDown()->shouldBeShown);
  EXPECT_FALSE(screen.dropDowns()[0]->isVisible()) << "nothing opens it";

  EXPECT_FALSE(control.showingMainApplicationWindow());
  control.closeMainAppWindow();  // nothing held: nothing happens
  control.showMainAppWindow();
  control.showMainAppWindow();
  ASSERT_EQ(screen.mainWindows().size(), 1u);
  EXPECT_TRUE(screen.mainWindows()[0]->isVisible());

  control.closeMainAppWindow();
  EXPECT_FALSE(screen.mainWindows()[0]->isVisible());
  EXPECT_TRUE(control.showingMainApplicationWindow()) << "closed, still held";
  control.showMainAppWindow();
  EXPECT_EQ(screen.mainWindows().size(), 1u);
  EXPECT_TRUE(screen.mainWindows()[0]->isVisible());

  control.launchMainAppWindow();
  control.launchMainAppWindow();
  // One window came from the first show and one from each launch. The hub now holds the last of
  // them, at index 2.
  ASSERT_EQ(screen.mainWindows().size(), 3u);
  EXPECT_EQ(&control.mainAppController()->window(), screen.mainWindows()[2].get());
  // Closes the window but keeps its controller, unlike the dismissal that follows, after which the
  // hub holds none.
  control.dismissSelectionWindowControllers();
  EXPECT_FALSE(screen.mainWindows()[2]->isVisible());
  EXPECT_TRUE(control.showingMainApplicationWindow());
  control.dismissMainAppController();
  EXPECT_FALSE(control.showingMainApplicationWindow());
}

// Through the window manager, as the product would open it: closing the
// main window ends BrevantoClient politely, and this program.
TEST(MainWindow, ClosingItEndsTheClientAndThisProgram) {
  RUN_IN_PRIVATE_PIDNS();
  EndingProduct product;
  NotificationCenter center;
  RecordingScreen screen;
  ui::BrevantoUserWindowManager::Parts parts;
  parts.screen = &screen;
  // The window manager and the monitor must share one center, since a notice posted to one center
  // does not reach observers of another.
  parts.center = &center;
  parts.monitor = std::make_shared<UserApplicationMonitor>(center, true, product.manager,
                                                           UserApplicationControl::Parts{});
  ui::BrevantoUserWindowManager windows(parts);
  windows.start();
  windows.uiControl().showMainAppWindow();
  ASSERT_EQ(screen.mainWindows().size(), 1u);
  const std::shared_ptr<ui::HeadlessMainWindow> window = screen.mainWindows()[0];
  ASSERT_TRUE(window->isVisible());

  // Asking whether the window may close is also what sets off the ending. The answer is true, so
  // the close itself goes ahead.
  EXPECT_TRUE(window->events().shouldClose());
  product.expectEndedPolitely();
  // The window itself goes once the main loop runs the close queued before
  // this look.
  std::atomic<bool> looked{false};
  // A plain bool is enough although the loop may run on another thread. It is written before the
  // atomic flag is set and read here only after that flag has been seen true, so the write is
  // complete by then.
  bool visible = true;
  screen.mainLoop().post([&] {
    visible = window->isVisible();
    looked = true;
  });
  ASSERT_TRUE(screen.runUntil([&] { return looked.load(); }));
  EXPECT_FALSE(visible);
}

// The image and the title's opacity follow the pointer alone. Pressing changes only the pressed
// flag, and the pressed image can be read back but is not drawn in these steps.
TEST(HoverButton, ShowsTheHoverImageAndAFullTitleWhileThePointerIsOver) {
  ui::HoverButtonState button("border");
  EXPECT_EQ(button.image(), "border");
  EXPECT_DOUBLE_EQ(button.titleAlpha(), 0.66);
  button.setHoverImage("border_hover");
  button.setIdleImage("border_idle");
  button.setPressedImage("border_pressed");
  EXPECT_EQ(button.image(), "border") << "set images wait for the pointer";

  enum Step { enter, leave, press, release };
  // All the rows act on one button, so each starts from the state the row before it left.
  // Reordering them changes what they expect: the second enter is still pressed only because of
  // the press just before it.
  const struct {
    Step step;
    const char* image;
    double alpha;
    bool pressed;
  } steps[] = {
      // clang-format off
      {enter,   "border_hover", 1.0,  false},
      {press,   "border_hover", 1.0,  true},
      {release, "border_hover", 1.0,  false},
      {leave,   "border_idle",  0.66, false},
      {press,   "border_idle",  0.66, true},   // the pressed image is only held
      {enter,   "border_hover", 1.0,  true},
      {release, "border_hover", 1.0,  false},
      {leave,   "border_idle",  0.66, false},
      // clang-format on
  };
  int n = 0;
  for (const auto& s : steps) {
    // Adds the step's index to a failure message, because the same step occurs more than once with
    // different results.
    SCOPED_TRACE(n++);
    switch (s.step) {
      case enter: button.mouseEntered(); break;
      case leave: button.mouseExited(); break;
      case press: button.setPressed(true); break;
      case release: button.setPressed(false); break;
    }
    EXPECT_EQ(button.image(), s.image);
    EXPECT_DOUBLE_EQ(button.titleAlpha(), s.alpha);
    EXPECT_EQ(button.pressed(), s.pressed);
  }
  EXPECT_EQ(button.pressedImage(), "border_pressed");
}

TEST(HoverTableCell, FollowsThePointerAndComesUpHoveredUnderIt) {
  using Look = ui::HoverCellState::Look;
  const Look hovered{"maskHover", "portalHover"};
  const Look idle{"mask", ""};
  ui::HoverCellState under;
  // The argument says whether the pointer already lies over the cell. In that case no enter event
  // need follow, so the cell has to start out hovered by itself.
  under.createTrackingArea(true);
  EXPECT_EQ(under.look(), hovered);
  under.mouseExited();
  EXPECT_EQ(under.look(), idle);
  ui::HoverCellState away;
  away.createTrackingArea(false);
  EXPECT_EQ(away.look(), idle);
  away.mouseEntered();
  EXPECT_EQ(away.look(), hovered);
}

// The count is the last frame's number, not how many there are: 2 gives three names, 0 gives one
// and -1 gives none. A format without a number still yields one name per frame, all alike.
TEST(FrameAnimation, NamesItsFramesAndShowsEachForAnEqualShareOfTheCycle) {
  const struct {
    const char* format;
    std::int64_t count;
    std::vector<std::string> frames;
  } names[] = {
      // clang-format off
      {"logo%d", 0,  {"logo0"}},
      {"logo%d", -1, {}},
      {"logo%d", 2,  {"logo0", "logo1", "logo2"}},
      {"%d.png", 1,  {"0.png", "1.png"}},
      {"%s%d%n", 0,  {"%s0%n"}},        // only "%d" is filled, nothing read
      {"still",  1,  {"still", "still"}},
      // clang-format on
  };
  for (const auto& row : names) {
    EXPECT_EQ(ui::FrameAnimation(row.format, row.count, 1.0).frames(), row.frames) << row.format;
  }

  const ui::FrameAnimation loading = ui::FrameAnimation::loading();
  EXPECT_EQ(loading.frames().size(), 28u);
  // 2000 milliseconds shared by 28 frames is 71.43, cut to 71.
  EXPECT_EQ(loading.frameMilliseconds(), 71);
  // A frame lasts 2 / 28 = 0.0714 seconds, so 0.07 is still frame 0 and 0.072 is already frame 1.
  // Times beyond a cycle wrap: 61.0 leaves 1.0 after thirty cycles, which is frame 14. A time
  // before the start gives frame 0.
  const struct {
    double seconds;
    std::size_t frame;
  } times[] = {
      // clang-format off
      {-1.0, 0}, {0.0, 0}, {0.07, 0}, {0.072, 1}, {1.0, 14}, {1.999, 27},
      {2.0, 0}, {2.072, 1}, {61.0, 14},
      // clang-format on
  };
  for (const auto& t : times) EXPECT_EQ(loading.frameAt(t.seconds), t.frame) << t.seconds;
  // With no frames or a cycle of zero length there is nothing to divide by, so the index falls
  // back to 0. In the first case it names no existing frame, and a caller must check for an empty
  // list before using it.
  EXPECT_EQ(ui::FrameAnimation("x%d", -1, 2.0).frameAt(1.0), 0u) << "no frames";
  EXPECT_EQ(ui::FrameAnimation("x%d", 3, 0.0).frameAt(1.0), 0u) << "no cycle";
}

// Only y and the height change. For a height of 21 and text of 20, y becomes 10 + (21 - 20) / 2 =
// 10.5, so halves are kept and not rounded. When the text is as tall as the rectangle or taller,
// the rectangle comes back unchanged, so the text never starts outside it.
TEST(CentredTextCell, ShrinksToItsTextAndRaisesItByHalfTheDifference) {
  using R = ui::CellRect;
  const struct {
    R drawing;
    double text;
    R expected;
  } rows[] = {
      // clang-format off
      {{0, 0, 100, 30},  18, {0, 6, 100, 18}},
      {{5, 10, 80, 21},  20, {5, 10.5, 80, 20}},
      {{0, 0, 100, 18},  18, {0, 0, 100, 18}},   // no room to spare
      {{0, 0, 100, 12},  18, {0, 0, 100, 12}},   // taller text keeps the rectangle
      // clang-format on
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ui::verticallyCentredRect(row.drawing, row.text), row.expected)
        << row.drawing.height << " " << row.text;
  }
}

}  // namespace
