#pragma once
// What the launcher does once its mode is chosen. Every step's failure is
// logged; none is reported as success.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config/json_config.h"
#include "framework/process/linux_app_environment.h"
#include "launcher/app/launch_mode.h"
#include "launcher/brv_app_launcher.h"

class LaunchSequence {
 public:
  LaunchSequence(std::shared_ptr<JsonConfig> config,
                 std::shared_ptr<const LinuxAppEnvironment> environment,
                 std::shared_ptr<BrvAppLauncher> launcher);

  // Runs the sequence of `request`'s mode; the program's exit status.
  int run(const LaunchRequest& request);

 private:
  void startSequence();
  bool forward(const std::string& url);

  std::shared_ptr<JsonConfig> config_;
  std::shared_ptr<const LinuxAppEnvironment> environment_;
  std::shared_ptr<BrvAppLauncher> launcher_;
  std::shared_ptr<logger::logger> logger_;
};
