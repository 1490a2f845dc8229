#pragma once
// The one way into the visible interface: the menu-bar controller, the
// install dialog, the drop-zone presenter, the chooser manager, and the
// drop-down and main windows of the desktop mode. It builds the menu bar,
// the dialog and the drop-down (configure), and moves the status displays,
// which any thread may ask for, to the main thread. The presenters it hands
// out are made before anyone asks, so worker threads only read them.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "user/ui/desktop_windows.h"
#include "user/ui/file_system_chooser_manager.h"
#include "user/ui/install_dialog.h"
#include "user/ui/menu_bar_controller.h"
#include "user/ui/transfer_status_model.h"
#include "user/ui/user_interface_configuration.h"

class UserApplicationControl;

namespace ui {

class BrevantoUIControl {
 public:
  struct Parts {
    MenuBarController::Parts menuBar;
    bool allowHttpLinks = false;  // the install dialog's links
    // Closing the main window: BrevantoClient and this program end.
    std::function<void()> terminateApplication;
  };

  // Makes the chooser manager; the rest waits for configure.
  explicit BrevantoUIControl(Parts parts);
  ~BrevantoUIControl();
  BrevantoUIControl(const BrevantoUIControl&) = delete;
  BrevantoUIControl& operator=(const BrevantoUIControl&) = delete;

  void setUserTransferConfiguration(std::shared_ptr<UserTransferConfiguration> configuration) {
    userTransferConfiguration_ = std::move(configuration);
  }
  void setRequestManager(std::shared_ptr<RequestManager> manager) {
    requestManager_ = std::move(manager);
  }
  void setUserApplicationControl(std::shared_ptr<UserApplicationControl> control);

  // Main thread: the menu bar (no item shown yet), the install dialog on the
  // command bus, the icon click that brings the dialog to the front, and the
  // drop-down, hidden. Again: nothing new is made.
  void configure();

  // Main thread.
  MenuBarController* getMenuBarController() { return menuBar_.get(); }
  const std::shared_ptr<InstallDialog>& getInstallDialog() const { return installDialog_; }
  void enableUpdateMenu();
  void disableUpdateMenu();
  void runMenuBarItem();

  // Any thread: queued on the main thread in request order.
  void showMenuBarItem();
  void hideMenuBarItem();
  void displayIdleState();
  void displayPausedState();
  void displayConnectingState();

  // Any thread, once configured.
  std::shared_ptr<DragAndDropPresenter> dragAndDropPresenter() const { return presenter_; }
  void cancelAnydragAndDropPresentedView();
  const std::shared_ptr<FileSystemChooserManager>& fileSystemChooserPresenter() const {
    return choosers_;
  }
  void cancelAnyFileSystemChooserPresentedView();

  const ExecutionConfiguration& executionConfiguration() const { return executionConfiguration_; }

  // Main thread, once configured: the drop-down below the menu-bar item.
  MenuletDropDownWindowController* menuletDropDown() { return dropDown_.get(); }

  // The main window, main thread. launch always makes a new one (the one
  // held before goes); show makes one only when none is held. close hides
  // the held one and keeps it; dismiss also lets it go.
  void launchMainAppWindow();
  void showMainAppWindow();
  void closeMainAppWindow();
  void dismissSelectionWindowControllers() { closeMainAppWindow(); }
  void dismissMainAppController();
  // Whether a main window is held, shown or not.
  bool showingMainApplicationWindow() const { return mainAppController_ != nullptr; }
  MainApplicationWindowController* mainAppController() { return mainAppController_.get(); }

 private:
  std::unique_ptr<MainApplicationWindowController> makeMainAppController();

  void onMain(std::function<void(MenuBarController&)> work);

  Parts parts_;
  std::shared_ptr<logger::logger> logger_;
  ExecutionConfiguration executionConfiguration_;
  std::shared_ptr<UserTransferConfiguration> userTransferConfiguration_;
  std::shared_ptr<RequestManager> requestManager_;
  std::shared_ptr<UserApplicationControl> userApplicationControl_;
  std::shared_ptr<FileSystemChooserManager> choosers_;
  std::unique_ptr<MenuBarController> menuBar_;
  std::shared_ptr<DragAndDropPresenter> presenter_;
  std::shared_ptr<InstallDialog> installDialog_;
  std::unique_ptr<MenuletDropDownWindowController> dropDown_;
  std::unique_ptr<MainApplicationWindowController> mainAppController_;
  NotificationCenter::Token iconClick_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ui
