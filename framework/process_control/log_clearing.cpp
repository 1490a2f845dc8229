/*
 * Builds the clear-log service for the application's subfolder of the log folder, with a callback
 * that ends its processes.
 */
#include "framework/process_control/log_clearing.h"

#include "foundation/config/json_config.h"
#include "framework/process_control/brv_app_launcher.h"

ClearLogService makeClearLogService(std::shared_ptr<const LinuxAppEnvironment> environment) {
  fileops::FilePath folder = environment->getLogFolder();
  folder.append(environment->getAppFolderName());
  // The captured shared pointer keeps the environment alive until the callback runs.
  return ClearLogService(folder, [environment] {
    auto config = std::make_shared<JsonConfig>(environment->getConfigFilePath());
    std::make_shared<BrvAppLauncher>(config, environment)->terminateAll();
  });
}
