/*
 * Counts which of the product's programs run and brings the set to completeness, using a finder to
 * look and a manipulator to end and start. Both ensure calls lead to ensure(), which counts, looks
 * at the quit and acts under one hold of the lock. terminateAll takes the same lock and shares the
 * unlocked ending step with it. Exceptions from the finder and the manipulator reach the caller.
 */
#include "framework/process_control/brv_app_launcher.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "foundation/fileops/file_lock.h"
#include "foundation/module/process_names.h"
#include "framework/process_control/linux_process_finder.h"
#include "framework/process_control/linux_process_manipulator.h"

namespace {

constexpr char kLockFileName[] = "BrvAppLauncher.lock";
// Longer than another launcher needs to end and start the three; a launcher
// that holds it longer is stuck, and this one goes on without it.
constexpr std::chrono::seconds kLockBound{30};

fileops::FilePath lockFileOf(const AppEnvironment& environment) {
  fileops::FilePath file = environment.getDataFolder();
  file.append(kLockFileName);
  return file;
}

// The lock file with its folder made; FileLock logs a lock it cannot have.
const fileops::FilePath& inReadyFolder(const fileops::FilePath& file) {
  // Runs before FileLock is constructed, as its argument, so on a first start the folder exists by
  // the time the lock file is opened.
  fileops::FilePath(file.getParentPath()).createPrivateFolder();
  return file;
}

}  // namespace

BrvAppLauncher::BrvAppLauncher(std::shared_ptr<JsonConfig> config,
                               const fileops::FilePath& /*bundlePath*/)
    : BrvAppLauncher(std::move(config), std::make_shared<LinuxAppEnvironment>()) {}

// The environment must not be null: the finder, the lock path and the quit marker are built from
// it here. It is copied rather than moved because the later members still need it.
BrvAppLauncher::BrvAppLauncher(std::shared_ptr<JsonConfig> config,
                               std::shared_ptr<const LinuxAppEnvironment> environment)
    : config_(std::move(config)),
      manipulator_(std::make_shared<LinuxProcessManipulator>(environment)),
      finder_(std::make_shared<LinuxProcessFinder>(environment->getLauncherBundlePath())),
      processes_{fileops::FilePath(process_names::kClient), fileops::FilePath(process_names::kUser),
                 fileops::FilePath(process_names::kWatchdog)},
      lockFile_(lockFileOf(*environment)),
      quit_(*environment),
      logger_(logger::getLogger("BrvAppLauncher")) {}

// Counts names, not processes: two running watchdogs add one. A lookup that throws ends the call,
// so a partial count is never returned.
unsigned int BrvAppLauncher::countRunning() {
  unsigned int running = 0;
  try {
    for (const fileops::FilePath& name : processes_) {
      if (finder_->isRunning(name)) ++running;
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to verify Brevanto App process integrity. ") +
                             e.what());
  }
  return running;
}

void BrvAppLauncher::terminateAll() {
  FileLock lock(inReadyFolder(lockFile_), kLockBound);
  terminateAllUnlocked();
}

// Expects the caller to hold the lock. A name without a running process is no error, so a partial
// set can be ended without knowing which program is missing.
void BrvAppLauncher::terminateAllUnlocked() {
  for (const fileops::FilePath& name : processes_) manipulator_->terminateProcesses(name);
}

void BrvAppLauncher::ensureRunning() { ensure(nullptr); }

bool BrvAppLauncher::ensureRunningUnlessQuit() { return ensure(&quit_); }

bool BrvAppLauncher::ensure(const QuitMarker* quit) {
  FileLock lock(inReadyFolder(lockFile_), kLockBound);
  const unsigned int running = countRunning();
  if (quit && quit->present()) return false;
  if (running == processes_.size()) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug(
          "BrevantoClient, BrevantoUser and BrevantoWatchdog are already running. No need to launch them");
    }
    return true;
  }
  // With two of three running, all three names are ended and all three started; with none, the
  // start follows directly.
  if (running > 0) {
    if (logger_->isEnabled(logger::WARN))
      logger_->warn("Not all Brevanto App processes are running. Restarting");
    terminateAllUnlocked();
  }
  // A launch that throws leaves the later ones undone. The next call then counts an incomplete set
  // and starts afresh.
  manipulator_->launchClient();
  manipulator_->launchUser();
  manipulator_->launchIfNotRunning();
  return true;
}
