#pragma once
// Stands in for the menu-bar interface's window manager until it lands: at
// the end of start-up it shows the menu-bar item with a menu of the version
// line and the quit entry (the lines the full menu has at those tags), hands
// the application monitor its transfer configuration, and logs every
// application state entered, so a run without a screen shows it too.

#include <memory>

#include "foundation/logging/logger.h"
#include "user/ui/menu_model.h"
#include "user/ui/screen.h"
#include "user/ui/user_application_monitor.h"
#include "user/ui/user_interface_configuration.h"

namespace menu_tags {
inline constexpr int kVersion = 0;
inline constexpr int kTopSeparator = 2;
inline constexpr int kQuit = 9;
}  // namespace menu_tags

class BrevantoUserWindowManager {
 public:
  BrevantoUserWindowManager(ui::Screen& screen, std::shared_ptr<UserApplicationMonitor> monitor);

  // Main thread.
  void start();

  const std::shared_ptr<ui::MenuModel>& menu() const { return menu_; }
  const std::shared_ptr<ui::StatusItem>& statusItem() const { return statusItem_; }

 private:
  class StateLog;

  ui::Screen& screen_;
  std::shared_ptr<UserApplicationMonitor> monitor_;
  ExecutionConfiguration executionConfiguration_;
  std::shared_ptr<UserTransferConfiguration> transferConfiguration_;
  std::shared_ptr<StateLog> stateLog_;
  std::shared_ptr<ui::MenuModel> menu_;
  std::shared_ptr<ui::StatusItem> statusItem_;
  std::shared_ptr<logger::logger> logger_;
};
