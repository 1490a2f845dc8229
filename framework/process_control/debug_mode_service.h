#pragma once
// The product-wide switch between normal and full logging. Debug mode is on
// exactly when the shared configuration's "log-level" is "trace". Switching
// stores the new level and then ends the product's processes, which read the
// stored level when the launcher starts them again.
//
// The configuration is the process's "11IJsonConfig" module, looked up at
// each use. Processes are ended only through BrvAppLauncher: by exact program
// name, of this user, in this installation.

#include <memory>

#include "foundation/logging/logger.h"
#include "framework/process/linux_app_environment.h"

class DebugModeService {
 public:
  // The installation `environment` describes; the running one when null.
  explicit DebugModeService(std::shared_ptr<const LinuxAppEnvironment> environment = nullptr);

  bool isDebugModeOn();
  // Flips the level, stores the configuration, then ends the processes. A
  // configuration that cannot be stored ends nothing: std::runtime_error.
  void toggleDebugMode();
  // Ends the product's processes; the caller among them.
  void restartProcesses();

 private:
  std::shared_ptr<const LinuxAppEnvironment> environment_;
  std::shared_ptr<logger::logger> logger_;
};
