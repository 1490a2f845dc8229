/*
 * Wires the interface to the rest of the program. The constructor hands one shared transfer
 * configuration to the monitor, builds the interface control through uiControl(), then tries to
 * subscribe the update dialogs to the command bus. start() configures that same control and, in
 * browser-interactive mode, shows the menu-bar item. setUserConfig swaps the shared configuration
 * in the manager, the monitor and the control together. UserSettings stands apart and moves the
 * e-mail address between memory and the user defaults.
 */
#include "user/ui/brevanto_user_window_manager.h"

#include <exception>

namespace ui {

void UserSettings::load() {
  const std::string stored = defaults_.stringForKey(user_defaults_keys::kUserEmail);
  if (stored.empty()) {
    userEmail.reset();
  } else {
    userEmail = stored;
  }
}

bool UserSettings::save() {
  // An unset address is written as the empty text, which load reads back as none, so a cleared
  // address stays cleared.
  return defaults_.setString(user_defaults_keys::kUserEmail, userEmail.value_or(""));
}

BrevantoUserWindowManager::BrevantoUserWindowManager(Parts parts)
    : parts_(std::move(parts)),
      logger_(logger::getLogger("BrevantoUserWindowManager")),
      requestManager_(std::make_shared<RequestManager>()),
      userConfig_(std::make_shared<UserTransferConfiguration>()) {
  executionConfiguration_.inititalize();
  if (parts_.monitor) parts_.monitor->setUserTransferConfiguration(userConfig_);
  // The update control's handlers need the interface control to draw on.
  BrevantoUIControl& control = uiControl();
  try {
    // Getting the bus may throw. The manager is then still made, with autoUpdateControl_ left
    // null. When there is a bus, parts_.screen must be set, because it is dereferenced here.
    std::shared_ptr<IEventNotifier> bus = parts_.bus ? parts_.bus() : nullptr;
    if (bus)
      autoUpdateControl_ = ApplicationAutoUpdateControl::create(bus, control, *parts_.screen);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no command bus for the update dialogs: ", e.what());
  }
}

BrevantoUserWindowManager::~BrevantoUserWindowManager() {
  // Its handlers draw on the control: unsubscribed before the control goes.
  autoUpdateControl_.reset();
}

BrevantoUIControl& BrevantoUserWindowManager::uiControl() {
  // Built once; later calls return the same object, so the reference holds until the manager is
  // destroyed.
  if (!uiControl_) {
    BrevantoUIControl::Parts parts;
    parts.menuBar.screen = parts_.screen;
    parts.menuBar.center = parts_.center;
    parts.menuBar.bus = parts_.bus;
    parts.menuBar.opener = parts_.opener;
    parts.menuBar.logFolder = parts_.logFolder;
    parts.menuBar.debugModeOn = parts_.debugModeOn;
    parts.menuBar.version = parts_.version;
    parts.menuBar.background = background_.executor();
    parts.allowHttpLinks = parts_.allowHttpLinks;
    if (parts_.monitor && parts_.monitor->applicationManager()) {
      // The closure keeps the application manager found now and does not go back to the monitor.
      // Without a monitor or a manager, terminateApplication stays empty.
      parts.terminateApplication = [manager = parts_.monitor->applicationManager()] {
        manager->terminateApplication();
      };
    }
    uiControl_ = std::make_unique<BrevantoUIControl>(std::move(parts));
    uiControl_->setUserTransferConfiguration(userConfig_);
    uiControl_->setRequestManager(requestManager_);
    if (parts_.monitor)
      uiControl_->setUserApplicationControl(parts_.monitor->userApplicationControl());
  }
  return *uiControl_;
}

void BrevantoUserWindowManager::start() {
  uiControl().configure();
  executionConfiguration_.inititalize();
  if (executionConfiguration_.isInExecutionMode(ExecutionConfiguration::BrowserInteractive)) {
    if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("CALLED ", "-[BrevantoUserWindowManager start]",
                     " Executing in BrowserInteractive Mode");
    }
    uiControl().showMenuBarItem();
  }
}

void BrevantoUserWindowManager::setUserConfig(
    std::shared_ptr<UserTransferConfiguration> configuration) {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("CALLED ", "-[BrevantoUserWindowManager setUserConfig:]");
  // Compares the pointers, not the contents: editing the held configuration in place and passing
  // it again notifies nobody.
  if (configuration == userConfig_) return;
  userConfig_ = std::move(configuration);
  if (parts_.monitor) parts_.monitor->setUserTransferConfiguration(userConfig_);
  uiControl().setUserTransferConfiguration(userConfig_);
}

}  // namespace ui
