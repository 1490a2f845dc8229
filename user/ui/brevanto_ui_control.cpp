/*
 * Builds the interface's parts and passes calls on to them. The constructor makes only the chooser
 * manager; configure makes the menu bar, the install dialog and the drop-down, and until then
 * calls that need the menu bar do nothing. Status displays are posted to the main loop through
 * onMain, while the main window's methods act at once on the calling thread. A main window
 * controller is made on demand and held until it is replaced or dismissed.
 */
#include "user/ui/brevanto_ui_control.h"

#include <exception>
#include <utility>

#include "user/ui/user_application_control.h"

namespace ui {

BrevantoUIControl::BrevantoUIControl(Parts parts)
    : parts_(std::move(parts)), logger_(logger::getLogger("BrevantoUIControl")) {
  // Made here and not in configure, so the chooser calls need no null check.
  choosers_ = std::make_shared<FileSystemChooserManager>(
      *parts_.menuBar.screen, parts_.menuBar.background, parts_.menuBar.opener);
}

// The icon-click observer captures this, so it must leave the notification center here. A token of
// 0 means that none was registered.
BrevantoUIControl::~BrevantoUIControl() {
  *alive_ = false;
  mainAppController_.reset();
  // The drop-down's placement callback reads menuBar_, so the drop-down goes while the menu bar
  // still exists.
  dropDown_.reset();
  if (parts_.menuBar.center != nullptr && iconClick_ != 0)
    parts_.menuBar.center->removeObserver(iconClick_);
}

// Works before or after configure: the control is stored for configure to hand over, and an
// existing menu bar gets it at once.
void BrevantoUIControl::setUserApplicationControl(std::shared_ptr<UserApplicationControl> control) {
  userApplicationControl_ = std::move(control);
  if (menuBar_) menuBar_->setUserApplicationControl(userApplicationControl_);
}

void BrevantoUIControl::configure() {
  // Runs on every call; the check below guards only the objects made once.
  executionConfiguration_.inititalize();
  if (menuBar_) return;
  menuBar_ = std::make_unique<MenuBarController>(parts_.menuBar);
  menuBar_->setUserApplicationControl(userApplicationControl_);
  menuBar_->setExecutionConfiguration(&executionConfiguration_);
  // Stays null until this point, which is why cancelAnydragAndDropPresentedView checks it.
  presenter_ = menuBar_->dragAndDropPresenter();
  installDialog_ = std::make_shared<InstallDialog>(parts_.menuBar.screen->createCustomDialog(),
                                                   parts_.menuBar.opener, parts_.allowHttpLinks);
  if (parts_.menuBar.center != nullptr) {
    std::weak_ptr<bool> alive = alive_;
    // Posted from the menu's own opening, on the main thread.
    iconClick_ = parts_.menuBar.center->addObserver(menu_texts::kIconClickNotification,
                                                    [this, alive](const Notification&) {
                                                      if (alive.lock() && installDialog_)
                                                        installDialog_->bringToFront();
                                                    });
  }
  dropDown_ = std::make_unique<MenuletDropDownWindowController>(
      parts_.menuBar.screen->createDropDownWindow(), [this] {
        // Asked anew at each call, so the drop-down follows the item if it moves. Without a status
        // item the place is an empty rectangle.
        const std::shared_ptr<StatusItem> item = menuBar_ ? menuBar_->getStatusItemView() : nullptr;
        return item ? item->place() : ScreenRect{};
      });
  dropDown_->awakeFromNib();
  // Comes last and catches a failed lookup, so without a bus the menu bar, dialog and drop-down
  // are still in place.
  try {
    if (parts_.menuBar.bus) installDialog_->setEventNotifier(parts_.menuBar.bus());
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no command bus for the install dialog: ", e.what());
  }
}

void BrevantoUIControl::enableUpdateMenu() {
  if (menuBar_) menuBar_->enableCheckForUpdateMenu();
}

void BrevantoUIControl::disableUpdateMenu() {
  if (menuBar_) menuBar_->disableCheckForUpdateMenu();
}

void BrevantoUIControl::runMenuBarItem() {
  if (menuBar_) menuBar_->runMenuBarItem();
}

// menuBar_ is tested when the work runs, not when it is posted. A request made before configure
// therefore still takes effect if configure runs first, and is dropped otherwise.
void BrevantoUIControl::onMain(std::function<void(MenuBarController&)> work) {
  std::weak_ptr<bool> alive = alive_;
  parts_.menuBar.screen->mainLoop().post([this, alive, work = std::move(work)] {
    if (alive.lock() && menuBar_) work(*menuBar_);
  });
}

void BrevantoUIControl::showMenuBarItem() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("CALLED ", "-[BrevantoUIControl showMenuBarItem]");
  onMain([](MenuBarController& bar) { bar.runMenuBarItem(); });
}

void BrevantoUIControl::hideMenuBarItem() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("CALLED ", "-[BrevantoUIControl hideMenuBarItem]");
  onMain([](MenuBarController& bar) { bar.hideMenuBarItem(); });
}

void BrevantoUIControl::displayIdleState() {
  onMain([](MenuBarController& bar) { bar.displayIdleState(); });
}

void BrevantoUIControl::displayPausedState() {
  onMain([](MenuBarController& bar) { bar.displayPausedState(); });
}

void BrevantoUIControl::displayConnectingState() {
  onMain([](MenuBarController& bar) {
    // The item is shown first, in the same posted piece of work, so no other queued request comes
    // between showing it and setting its state.
    bar.runMenuBarItem();
    bar.displayConnectingState();
  });
}

std::unique_ptr<MainApplicationWindowController> BrevantoUIControl::makeMainAppController() {
  MainApplicationWindowController::Parts parts;
  parts.window = parts_.menuBar.screen->createMainWindow();
  parts.loop = &parts_.menuBar.screen->mainLoop();
  parts.center = parts_.menuBar.center;
  // Copied, not moved, because each later main window needs the callback again.
  parts.terminateApplication = parts_.terminateApplication;
  return std::make_unique<MainApplicationWindowController>(std::move(parts));
}

void BrevantoUIControl::launchMainAppWindow() {
  // The new controller is complete before the assignment destroys the one held before.
  mainAppController_ = makeMainAppController();
  mainAppController_->showWindow();
}

void BrevantoUIControl::showMainAppWindow() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("CALLED ", "-[BrevantoUIControl showMainAppWindow]");
  if (!mainAppController_) {
    mainAppController_ = makeMainAppController();
    if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("-[BrevantoUIControl showMainAppWindow]",
                     " CREATED 'MainApplicationWindowController'");
    }
  }
  mainAppController_->showWindow();
}

void BrevantoUIControl::closeMainAppWindow() {
  if (mainAppController_) mainAppController_->close();
}

void BrevantoUIControl::dismissMainAppController() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("CALLED ", "-[BrevantoUIControl dismissMainAppController]");
  if (!mainAppController_) return;
  mainAppController_->close();
  // Letting it go makes the next showMainAppWindow build a new window, where closeMainAppWindow
  // alone would have it show the same one again.
  mainAppController_.reset();
}

void BrevantoUIControl::cancelAnydragAndDropPresentedView() {
  if (presenter_) presenter_->cancelAnyPresentedView();
}

void BrevantoUIControl::cancelAnyFileSystemChooserPresentedView() {
  choosers_->cancelCurrentFileSystemChoosers();
}

}  // namespace ui
