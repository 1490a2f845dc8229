#pragma once
// Keeps the product's three long-running processes together: the transfer
// client, the user program and the watchdog. All or nothing: a full set is
// left alone, an empty set is started, and a partial set is ended and started
// afresh, never topped up. The launcher program, the user program's commands
// and the watchdog make one for each use.
//
// A lock shared by the user's processes (a lock file in the product's data
// folder) is held while processes are ended and started, so two launchers
// running at once never end each other's fresh starts: the second waits and
// then finds the set complete.
//
// The checks that restart what ended by itself (the watchdog's, the launch
// agent's) go through ensureRunningUnlessQuit: a user's quit stands until the
// user starts the product again (framework/process/quit_marker.h).

#include <memory>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/quit_marker.h"
#include "framework/process_control/i_process_finder.h"
#include "framework/process_control/i_process_manipulator.h"

class BrvAppLauncher {
 public:
  // The processes of this installation. The launcher's bundle path is not
  // needed: the application environment knows the install folder.
  BrvAppLauncher(std::shared_ptr<JsonConfig> config, const fileops::FilePath& bundlePath);
  // The processes of the installation `environment` describes.
  BrvAppLauncher(std::shared_ptr<JsonConfig> config,
                 std::shared_ptr<const LinuxAppEnvironment> environment);
  virtual ~BrvAppLauncher() = default;

  // Ends the listed processes by name, in list order; the first failure ends
  // the call.
  virtual void terminateAll();
  // Makes all three run: starts them in the order client, user program,
  // watchdog, after ending a partial set.
  virtual void ensureRunning();
  // As ensureRunning, but nothing is ended or started while the user's quit
  // stands; false then. The quit is looked at after the count, so a quit
  // that ends the programs in between is still seen: each program records
  // it before it ends.
  virtual bool ensureRunningUnlessQuit();
  // How many of the three listed names have a running process (0 to 3).
  virtual unsigned int countRunning();

 private:
  void terminateAllUnlocked();
  // Under the lock; false when `quit` is given and stands.
  bool ensure(const QuitMarker* quit);

  std::shared_ptr<JsonConfig> config_;  // kept for the holder; nothing here reads it
  std::shared_ptr<IProcessManipulator> manipulator_;
  std::shared_ptr<IProcessFinder> finder_;
  std::vector<fileops::FilePath> processes_;
  fileops::FilePath lockFile_;
  QuitMarker quit_;
  std::shared_ptr<logger::logger> logger_;
};
