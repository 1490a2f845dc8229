// BrevantoWatchdog: keeps the product running. The launcher starts it beside
// the transfer client and the user program. On a period it counts the three;
// when not all run (one has crashed, or the clear-log command ended the user
// program and the client), it starts the launcher with "--checkRunning",
// which ends what is left, this watchdog included, and starts all three
// afresh.
//
//   BrevantoWatchdog [--period-ms=N]   (default: a minute)

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "foundation/config/json_config.h"
#include "foundation/logfiles/log_delegate.h"
#include "foundation/logging/logger.h"
#include "foundation/module/process_names.h"
#include "framework/process/linux_app_environment.h"
#include "launcher/brv_app_launcher.h"
#include "launcher/linux_process_finder.h"
#include "launcher/linux_process_manipulator.h"
#include "platform/process_spawn.h"

namespace {

constexpr std::chrono::milliseconds kDefaultPeriod{60000};
constexpr unsigned int kProductProcesses = 3;
constexpr char kPeriodOption[] = "--period-ms=";

std::chrono::milliseconds periodFrom(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kPeriodOption, sizeof kPeriodOption - 1) != 0) continue;
    const long value = std::strtol(argv[i] + sizeof kPeriodOption - 1, nullptr, 10);
    if (value > 0) return std::chrono::milliseconds(value);
  }
  return kDefaultPeriod;
}

void checkOnce(const std::shared_ptr<JsonConfig>& config,
               const std::shared_ptr<LinuxAppEnvironment>& environment, logger::logger& log) {
  platform::reapEndedPrograms();
  if (log.isEnabled(logger::DEBUG)) log.debug("Checking the Brevanto App processes");
  BrvAppLauncher launcher(config, environment);
  if (launcher.countRunning() == kProductProcesses) return;
  // A launcher still at work (or waiting for another's lock) is not doubled.
  const LinuxProcessFinder finder(environment->getLauncherBundlePath());
  if (finder.isRunning(fileops::FilePath(process_names::kLauncherProgram))) return;
  if (log.isEnabled(logger::INFO)) {
    log.info("Not all Brevanto App processes are running. Asking ", process_names::kLauncher,
             " to check them");
  }
  LinuxProcessManipulator(environment).launchLauncher("--checkRunning");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::chrono::milliseconds period = periodFrom(argc, argv);
  auto environment = std::make_shared<LinuxAppEnvironment>();
  try {
    LogDelegate(process_names::kWatchdog)
        .startLogging(environment->getLogFolder(), environment->getAppFolderName(), "");
  } catch (const std::exception&) {
    // Keeping the product running matters more than a log of it.
  }
  auto log = logger::getLogger(process_names::kWatchdog);
  auto config = std::make_shared<JsonConfig>(environment->getConfigFilePath());
  try {
    config->initialize();  // the configured log levels
  } catch (const std::exception& e) {
    if (log->isEnabled(logger::ERROR)) log->error("Reading the configuration failed: ", e.what());
  }
  for (;;) {
    // SIGTERM ends the wait and the program.
    std::this_thread::sleep_for(period);
    try {
      checkOnce(config, environment, *log);
    } catch (const std::exception& e) {
      if (log->isEnabled(logger::ERROR))
        log->error("Checking the Brevanto App processes failed: ", e.what());
    }
  }
}
