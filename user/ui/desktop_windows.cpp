/*
 * Runs two windows: the drop-down under the menu-bar item and the main transfer window. The
 * drop-down works out its top-left corner from the item's place, comes to the front and then
 * watches the focus, closing when it leaves the program's windows. The main window is loaded and
 * centred at its first showing; a chosen direction is stored, the loading mask shown and a
 * notification posted. Both give their callbacks a weak hold on alive_, so a call that comes after
 * the controller is gone does nothing.
 */
#include "user/ui/desktop_windows.h"

#include <cmath>
#include <utility>

namespace ui {

namespace {

// The geometry counts y upward; the screen downward. Mirroring about y = 0
// is enough: only differences of y matter.
PanelRect upward(const ScreenRect& r) {
  // The rectangle's origin becomes its lower edge: x 100, y 0, 24 by 22 on the screen turns into x
  // 100, y -22 with the same size.
  return {static_cast<double>(r.x), -static_cast<double>(r.y + r.height),
          static_cast<double>(r.width), static_cast<double>(r.height)};
}

PanelPoint downward(const PanelPoint& p) { return {p.x, -p.y}; }

// A rectangle without width or height stands for a place that could not be found.
bool known(const ScreenRect& r) { return r.width > 0 && r.height > 0; }

// Keeps a drop-down without an item off the screen's edge.
constexpr int kScreenMargin = 8;

}  // namespace

MenuletDropDownWindowController::MenuletDropDownWindowController(
    std::shared_ptr<DropDownWindow> window, std::function<ScreenRect()> itemPlace)
    : window_(std::move(window)), itemPlace_(std::move(itemPlace)) {}

MenuletDropDownWindowController::~MenuletDropDownWindowController() {
  *alive_ = false;
  // The flag is cleared first, so a focus callback that still arrives while the watch is being
  // removed does not touch the half-destroyed controller.
  removeTransiencyMonitor();
}

void MenuletDropDownWindowController::awakeFromNib() {
  shouldBeShown = true;
  onShowIsKeyWindow = true;
  onShowIsActiveApp = true;
}

void MenuletDropDownWindowController::toggleMenuletDropDownWindow() {
  if (window_->isVisible()) {
    closeMenuletDropDownWindow();
  } else {
    showMenuletDropDownWindow();
  }
}

void MenuletDropDownWindowController::showMenuletDropDownWindow() {
  // Only this way of showing asks shouldBeShown; showMenuletDropDownWindowUsingPoint shows the
  // window regardless.
  if (!shouldBeShown) return;
  showMenuletDropDownWindowUsingPoint(anchorPointFromCurrentEvent());
}

void MenuletDropDownWindowController::closeMenuletDropDownWindow() {
  // The watch ends before the window closes, so the focus change the closing causes does not lead
  // back here.
  removeTransiencyMonitor();
  window_->close();
}

PanelPoint MenuletDropDownWindowController::anchorPointFromCurrentEvent() const {
  const ScreenRect item = itemPlace_ ? itemPlace_() : ScreenRect{};
  const double width = window_->frame().width;
  if (!known(item)) {
    // The design's zero rectangle would put the window off the screen.
    const ScreenRect area = window_->availableArea();
    // With an area 1920 wide at x 0 and a window 300 wide, x is 1920 - 150 - 8 = 1762: half a
    // window and the margin in from the right edge.
    return anchorPointFromSpecifiedPoint(
        {area.x + area.width - width * 0.5 - kScreenMargin, static_cast<double>(area.y)});
  }
  return downward(dropDownAnchorFromItem(upward(item), width));
}

PanelPoint MenuletDropDownWindowController::anchorPointFromSpecifiedPoint(
    const PanelPoint& point) const {
  // The point is mirrored on the way in and the result on the way out, as the geometry counts y
  // upward and callers use screen coordinates.
  return downward(dropDownAnchorFromPoint(downward(point), window_->frame().width));
}

void MenuletDropDownWindowController::showMenuletDropDownWindowUsingPoint(
    const PanelPoint& topLeft) {
  // Placed before it comes forward, so the window does not appear at its former place first.
  window_->setTopLeft(static_cast<int>(std::lround(topLeft.x)),
                      static_cast<int>(std::lround(topLeft.y)));
  window_->orderFront(onShowIsKeyWindow);
  createTransiencyMonitor();
  if (onShowIsActiveApp) window_->activateApplication();
}

void MenuletDropDownWindowController::createTransiencyMonitor() {
  // Showing an open drop-down again keeps the one watch; monitorHeld_ pairs each watchFocus with a
  // single unwatchFocus.
  if (monitorHeld_) return;
  monitorHeld_ = true;
  std::weak_ptr<bool> alive = alive_;
  window_->watchFocus([this, alive](bool toOwnWindow) {
    auto held = alive.lock();
    if (held && *held) closeIfAppropriate(toOwnWindow);
  });
}

void MenuletDropDownWindowController::removeTransiencyMonitor() {
  if (!monitorHeld_) return;
  monitorHeld_ = false;
  window_->unwatchFocus();
}

void MenuletDropDownWindowController::closeIfAppropriate(bool toOwnWindow) {
  // Focus that moves to another of the program's own windows leaves the drop-down open.
  if (!toOwnWindow) closeMenuletDropDownWindow();
}

MainApplicationWindowController::MainApplicationWindowController(Parts parts)
    : parts_(std::move(parts)), logger_(logger::getLogger("MainApplicationWindowController")) {}

MainApplicationWindowController::~MainApplicationWindowController() { *alive_ = false; }

void MainApplicationWindowController::showWindow() {
  // The first showing loads the window, which sets its handlers and its place. Later ones only
  // bring it forward, so it stays where the user moved it.
  if (!parts_.window->isLoaded()) windowDidLoad();
  parts_.window->makeKeyAndOrderFront();
}

void MainApplicationWindowController::close() { parts_.window->close(); }

void MainApplicationWindowController::windowDidLoad() {
  std::weak_ptr<bool> alive = alive_;
  // Wraps a member function in a closure that runs it only while alive_ still exists, since the
  // window may outlive this controller and keep its handlers.
  const auto guarded = [this, alive](void (MainApplicationWindowController::*action)()) {
    return [this, alive, action] {
      if (alive.lock()) (this->*action)();
    };
  };
  MainWindow::Events events;
  events.uploadClicked = guarded(&MainApplicationWindowController::uploadButtonClicked);
  events.downloadClicked = guarded(&MainApplicationWindowController::downloadButtonClicked);
  // Once the controller is gone the window may still close, but that no longer ends the program.
  events.shouldClose = [this, alive] { return alive.lock() ? windowShouldClose() : true; };
  parts_.window->load(std::move(events));
  // Centred on its own screen. The design left out the screen's origin,
  // which puts the window on the wrong place of any screen not at (0, 0).
  const ScreenRect screen = parts_.window->screenFrame();
  const ScreenRect frame = parts_.window->frame();
  // On a screen 1280 wide that starts at x 1920, a window 800 wide goes to 1920 + 640 - 400 =
  // 2160.
  const double x = screen.x + screen.width * 0.5 - frame.width * 0.5;
  const double y = screen.y + screen.height * 0.5 - frame.height * 0.5;
  parts_.window->setTopLeft(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  parts_.window->setButtonImages("border_hover", "border");
  parts_.window->makeKeyAndOrderFront();
}

void MainApplicationWindowController::requestPortal(std::int64_t direction) {
  // Stored before the notification goes out, so an observer that reads the direction from this
  // controller finds the new choice. The mask appears even when there is no notification center.
  transferDirection_ = direction;
  parts_.window->showLoadingMask();
  animateLoadingMask();
  if (parts_.center != nullptr) {
    Notification notice;
    notice.name = kUserDidChooseTransferDirectionNotification;
    notice.object = this;
    parts_.center->post(notice);
  }
}

void MainApplicationWindowController::animateLoadingMask() {
  parts_.window->startAnimation(FrameAnimation::loading());
}

bool MainApplicationWindowController::windowShouldClose() {
  if (logger_->isEnabled(logger::INFO))
    logger_->info("the main window closes: BrevantoClient and this program end");
  if (parts_.loop != nullptr) {
    // After the answer, as the close box's own close would.
    std::weak_ptr<MainWindow> window = parts_.window;
    // Posted before termination is asked for, so the close is already queued by then. The task
    // holds the window weakly and does nothing if it has gone. Without a loop, only the returned
    // true lets the window close.
    parts_.loop->post([window] {
      if (auto held = window.lock()) held->close();
    });
  }
  if (parts_.terminateApplication) parts_.terminateApplication();
  return true;
}

}  // namespace ui
