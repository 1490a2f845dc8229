#pragma once
// What the launcher does once its mode is chosen. Every step's failure is
// logged; none is reported as success. A start the user makes (plain, a
// link, a restart by hand) ends the user's earlier quit; the check
// ("--checkRunning") starts nothing while that quit stands.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config/json_config.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process_control/brv_app_launcher.h"
#include "launcher/app/launch_mode.h"
#include "launcher/app/started_product_check.h"
#include "launcher/update/update_application.h"
#include "net/analytics/ga_reporter_impl.h"

class LaunchSequence {
 public:
  LaunchSequence(std::shared_ptr<JsonConfig> config,
                 std::shared_ptr<const LinuxAppEnvironment> environment,
                 std::shared_ptr<BrvAppLauncher> launcher);

  // Runs the sequence of `request`'s mode; the program's exit status.
  int run(const LaunchRequest& request);

  // How a plain start installs a downloaded update (the release key, unless
  // a test build gives its own).
  void setUpdateOptions(UpdateApplication::Options options);
  // How the new version of an update is judged before the old one goes.
  void setStartedCheckOptions(StartedProductCheck::Options options) { checkOptions_ = options; }
  // Off when another launcher may be installing an update right now.
  void setUpdatesAllowed(bool allowed) { updatesAllowed_ = allowed; }
  // The analytics reporter, made on first use; empty when it cannot be made
  // (the launch goes on without it). Only an update's install reports (its
  // start and its outcome, with the update's version); before the launcher
  // ends, what was reported has a few seconds to go out.
  std::shared_ptr<IGAReporter> getGAReporter();

 private:
  void startSequence();
  // The launch agent, registered and in use again: the user's quit unloads it.
  void enableLoginStart();
  // Clears the user's quit, so the watchdog and the checks keep the new set.
  void startedByTheUser();
  void applyUpdate();
  // The link's request; nothing (said on standard error and logged, with
  // why) when the link carries none.
  std::optional<std::string> takeLink(const std::string& url);
  // Hands the link's request to BrevantoClient; true when delivered.
  bool forward(const std::string& payload);

  std::shared_ptr<JsonConfig> config_;
  std::shared_ptr<const LinuxAppEnvironment> environment_;
  std::shared_ptr<BrvAppLauncher> launcher_;
  UpdateApplication::Options updateOptions_;
  StartedProductCheck::Options checkOptions_;
  bool updatesAllowed_ = true;
  std::shared_ptr<GAReporterImpl> reporter_;
  std::shared_ptr<logger::logger> logger_;
};
