/*
 * Flips the shared configuration between the trace and info levels, stores it and ends the
 * product's processes, in that order. restartProcesses does only the ending: nothing here starts
 * the programs again.
 */
#include "framework/process_control/debug_mode_service.h"

#include <stdexcept>

#include "foundation/config/i_json_config.h"
#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process_control/brv_app_launcher.h"

DebugModeService::DebugModeService(std::shared_ptr<const LinuxAppEnvironment> environment)
    : environment_(std::move(environment)), logger_(logger::getLogger("DebugModeService")) {}

bool DebugModeService::isDebugModeOn() { return ioc::Container::get<IJsonConfig>()->getLogLevel() == "trace"; }

void DebugModeService::toggleDebugMode() {
  std::shared_ptr<IJsonConfig> config = ioc::Container::get<IJsonConfig>();
  // Any level but "trace" counts as off, and switching off sets "info" whatever the level was
  // before: "warn" becomes "trace", then "info".
  if (isDebugModeOn()) {
    config->setLogLevel("info");
    config->restoreLogLevelOverrides();
  } else {
    config->setLogLevel("trace");
    // Pairs with restoreLogLevelOverrides on the way back; both run before store().
    config->backupLogLevelOverrides();
  }
  // Restarting without the new level stored would only end the processes.
  if (!config->store()) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("cannot store the configuration; the processes are not restarted");
    }
    throw std::runtime_error("cannot store the configuration");
  }
  restartProcesses();
}

void DebugModeService::restartProcesses() {
  // Without a given environment a new one is made on each call and serves both the configuration
  // path and the launcher.
  std::shared_ptr<const LinuxAppEnvironment> environment =
      environment_ ? environment_ : std::make_shared<LinuxAppEnvironment>();
  auto config = std::make_shared<JsonConfig>(environment->getConfigFilePath());
  BrvAppLauncher(config, environment).terminateAll();
}
