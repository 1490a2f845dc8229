// BrevantoWatchdog: keeps the product running. The launcher starts it beside
// the transfer client and the user program. On a period it counts the three;
// when not all run (one has crashed, or the clear-log command ended the user
// program and the client), it starts the launcher with "--checkRunning",
// which ends what is left, this watchdog included, and starts all three
// afresh. The launcher is the one beside the watchdog's own program file.
// When the user quit the product it ends instead, whatever still runs: the
// quit is on disk (framework/process/quit_marker.h) from the moment
// BrevantoClient accepts it, so a count that falls while the programs end
// does not start them again. It holds no session on the local link.
//
//   BrevantoWatchdog [--period-ms=N]   (default: a minute)

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/config/json_config.h"
#include "foundation/logfiles/log_delegate.h"
#include "foundation/logging/logger.h"
#include "foundation/module/process_names.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/quit_marker.h"
#include "framework/process_control/linux_process_finder.h"
#include "framework/process_control/linux_process_manipulator.h"
#include "platform/command_line.h"
#include "platform/process_spawn.h"
#include "platform/program_location.h"

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kDefaultPeriod{60000};
constexpr std::chrono::milliseconds kQuitLookEvery{500};
constexpr char kPeriodOption[] = "--period-ms=";
constexpr char kUsage[] =
    "Keeps Brevanto running: every period it counts BrevantoClient, BrevantoUser and\n"
    "itself, and when one is missing it has the launcher beside it (brevanto-app\n"
    "--checkRunning) start the set afresh; it ends when the product was quit from its\n"
    "menu. The launcher starts it. Its log lies in\n"
    "$XDG_STATE_HOME/Brevanto/logs.\n"
    "\n"
    "Options:\n"
    "  --period-ms=N   milliseconds between two counts (default 60000)\n"
    "  -h, --help      show this help\n"
    "  --version       show the version\n";

// The period of the last --period-ms=N; nothing when N is not a positive number.
std::optional<std::chrono::milliseconds> periodFrom(int argc, char** argv) {
  std::chrono::milliseconds period = kDefaultPeriod;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kPeriodOption, sizeof kPeriodOption - 1) != 0) continue;
    const char* text = argv[i] + sizeof kPeriodOption - 1;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value <= 0) return std::nullopt;
    period = std::chrono::milliseconds(value);
  }
  return period;
}

// Where this installation's programs are: the folder of the watchdog's own
// program file, and the install folder whose processes are the product's
// (above a bin folder, else that folder itself).
struct OwnInstall {
  fs::path programs;
  fs::path folder;
};

std::optional<OwnInstall> ownInstall() {
  const fs::path self = platform::LinuxProgramLocation().executablePath();
  if (!self.has_parent_path()) return std::nullopt;
  OwnInstall install{self.parent_path(), self.parent_path()};
  if (install.programs.filename() == "bin") install.folder = install.programs.parent_path();
  return install;
}

enum class Check { keepWatching, quit };

Check checkOnce(const OwnInstall& install, const QuitMarker& quit, logger::logger& log) {
  platform::reapEndedPrograms();
  if (log.isEnabled(logger::DEBUG)) log.debug("Checking the Brevanto App processes");
  if (quit.present()) {
    if (log.isEnabled(logger::INFO))
      log.info(process_names::kLauncher, " was quit: the watchdog ends");
    return Check::quit;
  }
  const LinuxProcessFinder finder(fileops::FilePath(install.folder.string()));
  const bool client = finder.isRunning(fileops::FilePath(process_names::kClient));
  const bool user = finder.isRunning(fileops::FilePath(process_names::kUser));
  if (client && user && finder.isRunning(fileops::FilePath(process_names::kWatchdog))) {
    return Check::keepWatching;
  }
  // A launcher still at work (or waiting for another's lock) is not doubled.
  if (finder.isRunning(fileops::FilePath(process_names::kLauncherProgram)))
    return Check::keepWatching;
  if (log.isEnabled(logger::INFO)) {
    log.info("Not all Brevanto App processes are running. Asking ", process_names::kLauncher,
             " to check them");
  }
  LinuxProcessManipulator().launchApplication(
      process_names::kLauncher,
      fileops::FilePath((install.programs / process_names::kLauncherProgram).string()),
      "--checkRunning");
  return Check::keepWatching;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = platform::answerCommandLine(
          argc, argv, {process_names::kWatchdog, kUsage, {kPeriodOption}})) {
    return *status;
  }
  const std::optional<std::chrono::milliseconds> period = periodFrom(argc, argv);
  if (!period) {
    std::fprintf(stderr, "%s: %sN takes a number of milliseconds above 0\n",
                 process_names::kWatchdog, kPeriodOption);
    return 2;
  }
  const std::optional<OwnInstall> install = ownInstall();
  if (!install) {
    std::fprintf(stderr, "%s: cannot find its own program file in /proc/self/exe\n",
                 process_names::kWatchdog);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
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
  const QuitMarker quit(*environment);
  for (;;) {
    // SIGTERM ends the wait and the program. The user's quit is looked for
    // more often than the count is taken, so the watchdog ends soon after it.
    const auto next = std::chrono::steady_clock::now() + *period;
    for (auto now = std::chrono::steady_clock::now(); now < next && !quit.present();
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(next - now, kQuitLookEvery));
    }
    try {
      if (checkOnce(*install, quit, *log) == Check::quit) return 0;
    } catch (const std::exception& e) {
      if (log->isEnabled(logger::ERROR))
        log->error("Checking the Brevanto App processes failed: ", e.what());
    }
  }
}
