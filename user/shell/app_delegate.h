#pragma once
// The life of the BrevantoUser process around its process controller: what
// happens between the start of the process and the moment the menu-bar item
// shows, what runs once after an update, and the ordered stop at the end.
// Start-up, in order: logging (without it the program ends), the manifest
// folder, the process controller with its twenty modules (initialised), the
// link's session and status handlers, the network watcher, the application
// monitor, the window manager with the update dialogs and the handlers of the
// page's and auto-delivery's requests (all subscribed to the command bus
// before any module can publish), the modules started, the first launch
// after an update, and last the menu-bar item. Every call runs on the main
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/i_json_config.h"
#include "foundation/logging/logger.h"
#include "net/analytics/i_ga_reporter.h"
#include "user/shell/process_controller_client.h"
#include "user/ui/notification_center.h"
#include "user/ui/screen.h"
#include "user/ui/session_event_bridges.h"
#include "user/ui/system_network_status_handler.h"
#include "user/ui/user_application_monitor.h"
#include "user/ui/user_defaults.h"

namespace ui {
class BrevantoUserWindowManager;
class AppApiEventHandler;
class AppAutoDeliveryUIHandler;
class AutoDeliveryGuiAdapter;
}  // namespace ui

class AppDelegate {
 public:
  // What the first start of a new version does besides saving the version;
  // each throws std::exception on failure.
  struct FirstLaunchActions {
    std::function<void(IGAReporter& reporter, const std::string& version)> reportInstallSuccess;
    std::function<void(std::uint32_t intervalSeconds)> enableAutoLaunch;
    std::function<void()> launchWatchdog;
  };

  // The program's arguments, its path first.
  AppDelegate(ui::Screen& screen, std::vector<std::string> arguments);
  // Stops the network watcher; the controller destroys the modules.
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // False when the program must end at once (no logging).
  bool applicationDidFinishLaunching();
  // Stops, then cleans up, the modules.
  void applicationWillTerminate();

  // "-test" among the arguments, exactly so (the program's path included).
  static bool argumentsAskForTestMode(const std::vector<std::string>& arguments);
  // Whether this build honours the switch; a build that does not refuses it
  // at the start, with a message, and starts nothing.
  static bool testSwitchBuiltIn();
  // Why the program must not start with these arguments: the switch asked
  // for in a build that does not honour it. Empty when it may start.
  static std::string testSwitchRefusal(const std::vector<std::string>& arguments, bool builtIn);

  // The version checks and actions of the first start after an update; the
  // version is saved only once every action succeeded.
  void handleFirstLaunchAfterUpdate(IGAReporter& reporter, const IJsonConfig& config);
  void setFirstLaunchActions(FirstLaunchActions actions) {
    firstLaunchActions_ = std::move(actions);
  }

  ProcessControllerClient* processController() { return processController_.get(); }
  UserApplicationMonitor* monitor() { return monitor_.get(); }
  SystemNetworkStatusHandler* systemNetworkStatusHandler() { return networkStatus_.get(); }
  ui::BrevantoUserWindowManager* windowManager() { return windowManager_.get(); }
  const std::shared_ptr<ui::AppApiEventHandler>& apiEventHandler() const { return apiHandler_; }
  NotificationCenter& notificationCenter() { return center_; }

 private:
  bool startLog();
  bool createManifestFolder();
  bool isTestMode();
  std::unique_ptr<ProcessControllerClient> initializeClient();
  void initializeSessionHandler();
  void initializeSystemStatusHandler();
  void startNetworkStatusHandler();
  void createApplicationMonitor();
  void createWindowManager();
  void createInterfaceHandlers();
  // A configuration file found unusable and kept aside, told once.
  void tellKeptConfiguration();
  // What the menu tells of the stored auto-delivery tokens.
  IJsonConfig::TokenStoreNotice checkTokenStore();

  ui::Screen& screen_;
  const std::vector<std::string> arguments_;
  FirstLaunchActions firstLaunchActions_;
  NotificationCenter center_;
  std::shared_ptr<logger::logger> logger_;
  std::unique_ptr<UserDefaults> userDefaults_;
  // Last-but-one: the modules go after everything that uses them.
  std::unique_ptr<ProcessControllerClient> processController_;
  std::unique_ptr<SessionEventHandler> sessionHandler_;
  std::unique_ptr<SystemStatusEventHandler> systemStatusHandler_;
  std::unique_ptr<SystemNetworkStatusHandler> networkStatus_;
  std::shared_ptr<UserApplicationMonitor> monitor_;
  std::unique_ptr<ui::BrevantoUserWindowManager> windowManager_;
  std::shared_ptr<ui::AppApiEventHandler> apiHandler_;
  std::shared_ptr<ui::AppAutoDeliveryUIHandler> autoDeliveryHandler_;
  // Turns auto-delivery's bus messages into the menu's numbered lines.
  std::shared_ptr<ui::AutoDeliveryGuiAdapter> autoDeliveryMenu_;
};
