#pragma once
// How the rest of the user program reaches its interface: the window manager
// owns the interface control (menu bar, dialogs, presenters), the transfer
// configuration the interface classes share, the request manager, the update
// control and the background workers the interface answers on. The program's
// start-up makes it once and calls start last, which builds the interface
// and shows the menu-bar item. Main thread.
//
// UserSettings keeps the user's e-mail address in the user defaults.

#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/logger.h"
#include "user/ui/application_auto_update_control.h"
#include "user/ui/background_queue.h"
#include "user/ui/brevanto_ui_control.h"
#include "user/ui/user_application_monitor.h"
#include "user/ui/user_defaults.h"

namespace ui {

class UserSettings {
 public:
  explicit UserSettings(UserDefaults& defaults) : defaults_(defaults) {}

  // "UserEmail"; none when nothing is stored.
  void load();
  // False when the defaults could not be written.
  bool save();

  std::optional<std::string> userEmail;
  // Kept in memory only, never stored.
  std::string password;
  bool firstRun = true;

 private:
  UserDefaults& defaults_;
};

class BrevantoUserWindowManager {
 public:
  struct Parts {
    Screen* screen = nullptr;              // must outlive the manager
    NotificationCenter* center = nullptr;  // may be null
    std::shared_ptr<UserApplicationMonitor> monitor;
    std::function<std::shared_ptr<IEventNotifier>()> bus;  // may throw
    std::shared_ptr<DesktopOpener> opener;
    std::string logFolder;
    std::function<bool()> debugModeOn;
    std::string version;
    bool allowHttpLinks = false;
  };

  explicit BrevantoUserWindowManager(Parts parts);
  ~BrevantoUserWindowManager();
  BrevantoUserWindowManager(const BrevantoUserWindowManager&) = delete;
  BrevantoUserWindowManager& operator=(const BrevantoUserWindowManager&) = delete;

  // Made on first use, with the configuration, the request manager and the
  // monitor's quit control.
  BrevantoUIControl& uiControl();
  const std::shared_ptr<UserApplicationMonitor>& userApplicationMonitor() const {
    return parts_.monitor;
  }
  // Configures the interface and shows the menu-bar item; again: the same
  // control is configured and asked again.
  void start();

  // A new configuration goes to the monitor and the interface; the one held
  // changes nothing.
  void setUserConfig(std::shared_ptr<UserTransferConfiguration> configuration);
  const std::shared_ptr<UserTransferConfiguration>& userConfig() const { return userConfig_; }
  const std::shared_ptr<RequestManager>& requestManager() const { return requestManager_; }
  const ExecutionConfiguration& executionConfiguration() const { return executionConfiguration_; }
  // None when the command bus was missing.
  const std::shared_ptr<ApplicationAutoUpdateControl>& autoUpdateControl() const {
    return autoUpdateControl_;
  }
  Executor background() { return background_.executor(); }

 private:
  Parts parts_;
  std::shared_ptr<logger::logger> logger_;
  // First: the workers outlive everything that posts to them.
  BackgroundQueue background_;
  std::shared_ptr<RequestManager> requestManager_;
  std::shared_ptr<UserTransferConfiguration> userConfig_;
  ExecutionConfiguration executionConfiguration_;
  std::unique_ptr<BrevantoUIControl> uiControl_;
  std::shared_ptr<ApplicationAutoUpdateControl> autoUpdateControl_;
};

}  // namespace ui
