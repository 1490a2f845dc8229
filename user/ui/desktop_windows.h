#pragma once
// The two windows of the desktop mode. The drop-down hangs one point below
// the menu-bar item, centred on it, and closes when the user goes to another
// window (the keyboard focus leaves it; the design watched for clicks and
// key releases in other applications). The main window offers an upload and
// a download button; a choice turns it into the loading mask with the logo
// animation, and closing it ends BrevantoClient and this program. Nothing
// opens either in the browser-interactive mode; the interface hub holds
// them. Main thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/logging/logger.h"
#include "user/ui/drop_down_geometry.h"
#include "user/ui/main_loop.h"
#include "user/ui/notification_center.h"
#include "user/ui/screen.h"

namespace ui {

inline constexpr char kUserDidChooseTransferDirectionNotification[] =
    "UserDidChooseTransferDirectionNotification";

class MenuletDropDownWindowController {
 public:
  // `itemPlace`: where the menu-bar item lies now; empty when the desktop
  // does not tell.
  MenuletDropDownWindowController(std::shared_ptr<DropDownWindow> window,
                                  std::function<ScreenRect()> itemPlace);
  ~MenuletDropDownWindowController();
  MenuletDropDownWindowController(const MenuletDropDownWindowController&) = delete;
  MenuletDropDownWindowController& operator=(const MenuletDropDownWindowController&) = delete;

  // As the window comes from its interface: every flag set.
  void awakeFromNib();

  bool shouldBeShown = false;      // false: showing does nothing
  bool onShowIsKeyWindow = false;  // key window, else only in front
  bool onShowIsActiveApp = false;  // activates the program too

  void toggleMenuletDropDownWindow();
  void showMenuletDropDownWindow();
  void closeMenuletDropDownWindow();

  // The window's top left corner (screen coordinates, y downward): centred
  // under the item, one point below it. Without a known item, under the
  // top right corner of the screen.
  PanelPoint anchorPointFromCurrentEvent() const;
  // Centred on `point`, one point below it.
  PanelPoint anchorPointFromSpecifiedPoint(const PanelPoint& point) const;
  void showMenuletDropDownWindowUsingPoint(const PanelPoint& topLeft);

  bool holdsTransiencyMonitor() const { return monitorHeld_; }
  DropDownWindow& window() { return *window_; }

 private:
  void createTransiencyMonitor();
  void removeTransiencyMonitor();
  void closeIfAppropriate(bool toOwnWindow);

  std::shared_ptr<DropDownWindow> window_;
  std::function<ScreenRect()> itemPlace_;
  bool monitorHeld_ = false;
  // The watch's hold on the controller: a controller that is gone is not
  // called.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MainApplicationWindowController {
 public:
  enum Direction : std::int64_t { kNone = 0, kDownload = 1, kUpload = 2 };

  struct Parts {
    std::shared_ptr<MainWindow> window;
    MainLoop* loop = nullptr;                    // the close queued after the answer
    NotificationCenter* center = nullptr;        // may be null
    std::function<void()> terminateApplication;  // BrevantoClient, then this program
  };

  explicit MainApplicationWindowController(Parts parts);
  ~MainApplicationWindowController();
  MainApplicationWindowController(const MainApplicationWindowController&) = delete;
  MainApplicationWindowController& operator=(const MainApplicationWindowController&) = delete;

  // Loads the window on first use (windowDidLoad), then brings it up.
  void showWindow();
  void close();

  void downloadButtonClicked() { requestPortal(kDownload); }
  void uploadButtonClicked() { requestPortal(kUpload); }
  void requestPortal(std::int64_t direction);
  void animateLoadingMask();
  // The user closes the window: it closes, BrevantoClient and this program
  // end. Always yes.
  bool windowShouldClose();

  std::int64_t transferDirection() const { return transferDirection_; }
  MainWindow& window() { return *parts_.window; }

 private:
  void windowDidLoad();

  Parts parts_;
  std::shared_ptr<logger::logger> logger_;
  std::int64_t transferDirection_ = kNone;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ui
