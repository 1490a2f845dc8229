/*
 * Starts the user program in a fixed order and takes it down again. applicationDidFinishLaunching
 * opens the log, initialises the modules through the process controller, creates the handlers,
 * starts the modules and then starts the window manager. applicationWillTerminate stops the
 * network watch and the modules, and the destructor withdraws the handlers afterwards. Later steps
 * use objects that earlier ones created, so the calls cannot be freely reordered. During the start
 * a failed module lookup is caught and the rest goes on, while a log that cannot be opened ends
 * the start.
 */
#include "user/shell/app_delegate.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/logfiles/log_delegate.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process_control/auto_launch_registration.h"
#include "framework/process_control/debug_mode_service.h"
#include "framework/process_control/linux_process_finder.h"
#include "framework/process_control/linux_process_manipulator.h"
#include "net/analytics/ga_reporter_impl.h"
#include "platform/version_checker_linux.h"
#include "user/browser/api_event_handler.h"
#include "user/shell/ws_agent_interface.h"
#include "user/ui/app_api_event_handler.h"
#include "user/ui/app_auto_delivery_ui_handler.h"
#include "user/ui/application_manager.h"
#include "user/ui/auto_delivery_gui_adapter.h"
#include "user/ui/brevanto_user_window_manager.h"
#include "user/ui/kept_configuration_notice.h"

namespace {

constexpr char kTestSwitch[] = "-test";
// The update event reported after the first start of a new version.
constexpr std::int32_t kInstallSuccess = 7;

AppDelegate::FirstLaunchActions defaultFirstLaunchActions() {
  AppDelegate::FirstLaunchActions actions;
  actions.reportInstallSuccess = [](IGAReporter& reporter, const std::string& version) {
    reporter.sendUpdateEvent(kInstallSuccess, version);
  };
  actions.enableAutoLaunch = [](std::uint32_t interval) {
    UserAgentRegistration().enableAutoLaunch(interval);
  };
  actions.launchWatchdog = [] { LinuxProcessManipulator().launchIfNotRunning(); };
  return actions;
}

}  // namespace

// Nothing is started here. The screen is kept by reference and must outlive the delegate; main
// sees to that by creating the screen first.
AppDelegate::AppDelegate(ui::Screen& screen, std::vector<std::string> arguments)
    : screen_(screen),
      arguments_(std::move(arguments)),
      firstLaunchActions_(defaultFirstLaunchActions()) {}

// Also runs after a start that ended early, so parts are tested for null before use. Handlers are
// withdrawn from the modules before they are destroyed, because the modules were given plain
// pointers to them.
AppDelegate::~AppDelegate() {
  if (networkStatus_) networkStatus_->stop();
  if (apiHandler_) {
    try {
      ioc::Container::get<IApiTransferAdapter>()->unregisterEventHandler();
    } catch (const std::exception&) {
      // Never registered: nothing holds the handler.
    }
  }
  if (autoDeliveryMenu_) autoDeliveryMenu_->unsubscribe();
  autoDeliveryHandler_.reset();
  apiHandler_.reset();
  if (processController_) {
    try {
      auto agent = ioc::Container::get<WSAgentInterface>();
      agent->removeSessionEventHandler();
      agent->removeSystemStatusEventHandler();
    } catch (const std::exception&) {
      // Never registered: nothing holds the handlers.
    }
  }
}

// A failure goes to stderr, as there is no log yet. The false result ends
// applicationDidFinishLaunching before logger_ is set, and main then skips the main loop.
bool AppDelegate::startLog() {
  try {
    auto environment = AppEnvironment::create();
    LogDelegate(process_names::kUser)
        .startLogging(environment->getLogFolder(), environment->getAppFolderName(), "");
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logging initialization failed: %s\n", e.what());
    return false;
  }
}

bool AppDelegate::applicationDidFinishLaunching() {
  if (!startLog()) return false;
  // Set only once the log is open. The later steps use logger_ without testing it for null, so
  // none of them may move above this line.
  logger_ = logger::getLogger("BVAppDelegate");
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("BrevantoUser started, version: ", ApplicationManager::applicationVersion());
    if (screen_.isHeadless()) {
      logger_->info(
          "no display: running without a screen, questions get the answer of a closed window");
    }
  }
  // The defaults file lies beside the configuration file: with a configuration at /c/app/x.json it
  // is /c/app/ followed by kFileName. The first-start check and the kept-configuration notice both
  // need it.
  userDefaults_ = std::make_unique<UserDefaults>(fileops::FilePath(
      (std::filesystem::path(AppEnvironment::create()->getConfigFilePath().toString())
           .parent_path() /
       UserDefaults::kFileName)
          .string()));
  createManifestFolder();
  // The modules are only initialised here; start() follows further down, once the handlers and
  // subscriptions are in place.
  processController_ = initializeClient();
  // Before auto-delivery reads the tokens the check may keep aside.
  const IJsonConfig::TokenStoreNotice tokenNotice = checkTokenStore();
  initializeSessionHandler();
  initializeSystemStatusHandler();
  // Must come before the application monitor is created, which reads the network state through
  // networkStatus_ without a null test.
  startNetworkStatusHandler();
  // Before the link starts: a session that ends at once still ends the program.
  createApplicationMonitor();
  // Everything that listens on the command bus subscribes before the modules
  // start: the bus drops a message nobody is subscribed to, and a module may
  // publish as soon as it starts (a stored subscription found valid, its
  // first progress). The menu-bar item shows only at the end.
  createWindowManager();
  // Needs the window manager created just above, because the handlers are given its uiControl().
  createInterfaceHandlers();
  processController_->start();

  std::shared_ptr<IJsonConfig> config;
  try {
    config = ioc::Container::get<IJsonConfig>();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("no configuration module: ", e.what());
  }
  // Without a configuration there is neither an analytics URL nor an auto-launch interval, so the
  // first-start work is left out and the rest of the start goes on.
  if (config) {
    auto reporter = std::make_shared<GAReporterImpl>(config->getAnalyticsUrl());
    handleFirstLaunchAfterUpdate(*reporter, *config);
  }

  windowManager_->start();
  tellKeptConfiguration();
  // The notice was fetched early but is shown only now, after the window manager has started. An
  // empty line means there is nothing to tell, which is also what a failed lookup in
  // checkTokenStore yields.
  if (!tokenNotice.line.empty()) {
    windowManager_->uiControl().getMenuBarController()->showNotice(tokenNotice.line,
                                                                   tokenNotice.detail);
  }
  return true;
}

IJsonConfig::TokenStoreNotice AppDelegate::checkTokenStore() {
  try {
    return ioc::Container::get<IJsonConfig>()->checkTokenStore();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("no configuration module: ", e.what());
    return {};
  }
}

// The posted task carries its own copy of the alert, since the local one is gone when the loop
// runs it. The screen is captured by reference and has to be alive until then.
void AppDelegate::tellKeptConfiguration() {
  const std::string file = AppEnvironment::create()->getConfigFilePath().toString();
  std::optional<ui::AlertSpec> alert = ui::KeptConfigurationNotice(file, *userDefaults_).take();
  if (!alert) return;
  if (logger_->isEnabled(logger::WARN)) logger_->warn(alert->message, ": ", alert->informativeText);
  // Once the main loop runs: nothing of the start waits for the answer.
  screen_.mainLoop().post([&screen = screen_, spec = *alert] { screen.runAlert(spec); });
}

// Takes monitor_ as it is now, so createApplicationMonitor has to run first. The bus is passed as
// a function, which looks it up at each call instead of once here.
void AppDelegate::createWindowManager() {
  auto environment = std::make_shared<LinuxAppEnvironment>();
  ui::BrevantoUserWindowManager::Parts parts;
  parts.screen = &screen_;
  parts.center = &center_;
  parts.monitor = monitor_;
  parts.bus = [] { return ioc::Container::get<IEventNotifier>(); };
  parts.opener = std::make_shared<ui::XdgDesktopOpener>();
  parts.logFolder = (std::filesystem::path(environment->getLogFolder().toString()) /
                     environment->getAppFolderName().toString())
                        .string();
  parts.debugModeOn = [] {
    try {
      return DebugModeService().isDebugModeOn();
    } catch (const std::exception&) {
      return false;
    }
  };
  parts.version = ApplicationManager::applicationVersion();
  windowManager_ = std::make_unique<ui::BrevantoUserWindowManager>(std::move(parts));
}

// Without both the bus and the transfer API no handler is made. The handler pointers then stay
// null, and the destructor passes over them.
void AppDelegate::createInterfaceHandlers() {
  std::shared_ptr<IEventNotifier> bus;
  std::shared_ptr<IApiTransferAdapter> api;
  try {
    bus = ioc::Container::get<IEventNotifier>();
    api = ioc::Container::get<IApiTransferAdapter>();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no command bus or transfer API for the interface's handlers: ", e.what());
    return;
  }
  if (!bus || !api) return;
  ui::BrevantoUIControl& control = windowManager_->uiControl();
  auto responder = std::make_shared<ui::TransferApiResponder>();
  // One gate for every question that lets files move, whoever asks.
  auto gate = std::make_shared<ui::ConsentGate>();
  apiHandler_ = ui::AppApiEventHandler::create(
      responder, bus, control, screen_, std::make_shared<ui::XdgDesktopOpener>(), nullptr, gate);
  // The API gets a plain pointer; apiHandler_ keeps the object alive until the destructor has
  // unregistered it.
  api->registerEventHandler(apiHandler_.get());
  autoDeliveryHandler_ =
      ui::AppAutoDeliveryUIHandler::create(responder, bus, control, screen_, gate);
  autoDeliveryMenu_ = std::make_shared<ui::AutoDeliveryGuiAdapter>(
      [] { return ioc::Container::get<IEventNotifier>(); });
  autoDeliveryMenu_->subscribe();
}

bool AppDelegate::createManifestFolder() {
  const std::string folder = AppEnvironment::create()->getManifestFolder().toString();
  std::error_code error;
  // The error_code overloads report a failure without throwing. A folder that already exists is no
  // error, so repeated starts pass, and the test below confirms that the path is a directory.
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Failed to create directory ", folder);
    return false;
  }
  return true;
}

// Whole arguments are compared: "-test" counts, "--test" and "-test=1" do not.
bool AppDelegate::argumentsAskForTestMode(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == kTestSwitch) return true;
  }
  return false;
}

bool AppDelegate::testSwitchBuiltIn() {
#ifdef BREVANTO_TEST_SWITCH
  return true;
#else
  return false;
#endif
}

// Static, so main can ask before a delegate or a log exists. A text comes back only when "-test"
// is given and builtIn is false; otherwise the result is empty and the start may go on.
std::string AppDelegate::testSwitchRefusal(const std::vector<std::string>& arguments,
                                           bool builtIn) {
  if (builtIn || !argumentsAskForTestMode(arguments)) return {};
  return std::string(kTestSwitch) +
         " is honoured only by a build made with BREVANTO_TEST_SWITCH; this build refuses it and "
         "starts nothing";
}

bool AppDelegate::isTestMode() {
  // A build without the switch refused it before the start (app/main.cpp).
  return testSwitchBuiltIn() && argumentsAskForTestMode(arguments_);
}

std::unique_ptr<ProcessControllerClient> AppDelegate::initializeClient() {
  const bool testMode = isTestMode();
  auto controller = std::make_unique<ProcessControllerClient>("ProcessControllerClientMac");
  // Set before initialize(), so that the mode is in place when that call runs.
  controller->testMode = testMode;
  controller->initialize();
  return controller;
}

void AppDelegate::initializeSessionHandler() {
  // The member owns the handler and the agent gets a plain pointer, which the destructor removes
  // again. If the link module is missing, the handler is still made but is not registered.
  sessionHandler_ = std::make_unique<SessionEventHandler>(center_);
  try {
    ioc::Container::get<WSAgentInterface>()->setSessionEventHandler(sessionHandler_.get());
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no link module for the session handler: ", e.what());
  }
}

void AppDelegate::initializeSystemStatusHandler() {
  systemStatusHandler_ = std::make_unique<SystemStatusEventHandler>(center_);
  try {
    ioc::Container::get<WSAgentInterface>()->setSystemStatusEventHandler(
        systemStatusHandler_.get());
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no link module for the status handler: ", e.what());
  }
}

void AppDelegate::startNetworkStatusHandler() {
  std::string host;
  try {
    host = ioc::Container::get<IJsonConfig>()->getRestServer();
  } catch (const std::exception&) {
    // No configuration: nothing is watched and the network counts as down.
  }
  SystemNetworkStatusHandler::Parts parts;
  try {
    // If this throws, parts.changes stays empty; the handler is still built with the probe and the
    // bus, and its first status is still taken.
    parts.changes = platform::openRtnetlinkSource();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("network changes cannot be watched: ", e.what());
  }
  parts.probe = std::make_unique<platform::UdpReachabilityProbe>();
  parts.bus = [] { return ioc::Container::get<IEventNotifier>(); };
  networkStatus_ = std::make_unique<SystemNetworkStatusHandler>(center_, host, std::move(parts));
  networkStatus_->initializeStatus();
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("Network is active? ", networkStatus_->isNetworkActive() ? "YES" : "NO");
  }
}

void AppDelegate::createApplicationMonitor() {
  auto environment = std::make_shared<LinuxAppEnvironment>();
  ui::MainLoop& loop = screen_.mainLoop();
  auto manager = std::make_shared<ApplicationManager>(
      std::make_shared<LinuxProcessFinder>(environment->getLauncherBundlePath()),
      [&loop] { loop.terminate(); });
  UserApplicationControl::Parts parts;
  try {
    // Looked up once, unlike the function given to the window manager. On failure parts.bus stays
    // empty and the monitor is made all the same.
    parts.bus = ioc::Container::get<IEventNotifier>();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no command bus for the quit flow: ", e.what());
  }
  parts.screen = &screen_;
  // The shared pointer is captured by value, so the environment lives on for manipulators made
  // after this method has returned.
  parts.makeManipulator = [environment] {
    return std::make_unique<LinuxProcessManipulator>(environment);
  };
  parts.terminateApplication = [&loop] { loop.terminate(); };
  monitor_ = std::make_shared<UserApplicationMonitor>(center_, networkStatus_->isNetworkActive(),
                                                      manager, std::move(parts));
}

void AppDelegate::handleFirstLaunchAfterUpdate(IGAReporter& reporter, const IJsonConfig& config) {
  const std::string previous = userDefaults_->stringForKey(user_defaults_keys::kPrevAppVersion);
  const std::string current = VersionCheckerLinux().getCurrentVersion();
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("comparing current version \"", current, " to version in user defaults \"",
                   previous, "\"");
  }
  // Any difference counts, a step back to an older version too. With "1.2" stored and "1.3"
  // running, the actions run and "1.3" is saved; at the next start the two are equal and nothing
  // happens.
  if (current == previous) return;
  try {
    // An exception from one action skips the ones after it and the save, so the next start begins
    // again with the first. Each action must therefore bear being repeated.
    if (firstLaunchActions_.reportInstallSuccess)
      firstLaunchActions_.reportInstallSuccess(reporter, current);
    if (firstLaunchActions_.enableAutoLaunch)
      firstLaunchActions_.enableAutoLaunch(config.getAutoLaunchIntervalSec());
    if (firstLaunchActions_.launchWatchdog) firstLaunchActions_.launchWatchdog();
  } catch (const std::exception& e) {
    // Saved only once everything is done, so the next start tries again.
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("first start of version ", current,
                    " not finished, tried again at the next start: ", e.what());
    }
    return;
  }
  if (!userDefaults_->setString(user_defaults_keys::kPrevAppVersion, current)) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn(
          "Failed to save the current App version to the OS. Auto updates may not work as intended");
    }
    return;
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info("Successfully saved current App version \"", current, "\" to the OS");
  }
}

void AppDelegate::applicationWillTerminate() {
  // No controller means the start ended before the modules were initialised, when logger_ is not
  // set either, so nothing below may run.
  if (!processController_) return;
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Application is terminating....");
  // The network watch ends before the modules, as it looks up their bus. The destructor calls
  // stop() on it once more, so a second call has to be harmless.
  if (networkStatus_) networkStatus_->stop();
  processController_->stop();
  processController_->cleanup();
  if (logger_->isEnabled(logger::INFO))
    logger_->info("Application terminated =====================");
}
