// Brevanto App (brevanto-app): the product's short-lived launcher. It makes
// the three long-running processes run, hands a browser's "brvclient" link
// to BrevantoClient, and ends; it never stays running.
//
//   brevanto-app                    start the product
//   brevanto-app --url <link>       start it and forward the browser's link
//   brevanto-app --checkRunning     make sure the processes run
//   brevanto-app --autoRestart      stop them and start them afresh

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/fileops/file_lock.h"
#include "foundation/logfiles/log_delegate.h"
#include "foundation/logging/logger.h"
#include "foundation/module/ioc_container.h"
#include "foundation/module/process_names.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process_control/brv_app_launcher.h"
#include "launcher/app/launch_mode.h"
#include "launcher/app/launch_sequence.h"
#include "launcher/update/update_installer.h"
#ifdef BREVANTO_TEST_UPDATE_SEAMS
#include "net/rest/net/connect_to.h"
#endif
#include "platform/command_line.h"
#include "platform/display.h"
#include "platform/program_location.h"
#include "platform/version_checker_linux.h"

namespace {

constexpr char kUsage[] =
    "Starts Brevanto: makes BrevantoClient, BrevantoUser and BrevantoWatchdog run,\n"
    "then ends. Started by a brvclient: link, it hands the link's request to the\n"
    "running product.\n"
    "  --url <link>      forward a brvclient: link (as the desktop entry passes it)\n"
    "  --checkRunning    only make sure the three processes run\n"
    "  --autoRestart     stop the three processes, then start them\n"
    "  --help, --version\n";
constexpr char kInstanceLockName[] = "brevanto-app.lock";
// One launcher at a time; the next one waits for the one at work (which ends
// within the forwarding's bounds) and then finds the product running.
constexpr std::chrono::seconds kInstanceLockBound{60};

#ifdef BREVANTO_TEST_UPDATE_SEAMS
// A test build only: the tests' own signing key, the update server's and
// the analytics host's names sent to the stand-in ("name=port;..." on
// 127.0.0.1), a stop at a step of the update's install (the process ends
// there as if killed), and how the new version is judged: by its processes
// alone (stand-in programs have no link) and for how long.
UpdateApplication::Options testUpdateOptions() {
  UpdateApplication::Options options;
  if (const char* to = std::getenv("BREVANTO_TEST_CONNECT_TO")) {
    std::istringstream names(to);
    std::string name;
    while (std::getline(names, name, ';')) {
      const std::size_t at = name.find('=');
      rest::net::add_connect_to(name.substr(0, at), "127.0.0.1",
                                static_cast<std::uint16_t>(std::stoi(name.substr(at + 1))));
    }
  }
  if (const char* key = std::getenv("BREVANTO_TEST_UPDATE_PUBLIC_KEY")) {
    options.installer.publicKeyPem = key;
  }
  if (const char* stop = std::getenv("BREVANTO_TEST_KILL_AFTER_STEP")) {
    const std::string step = stop;
    options.installer.afterStep = [step](const char* name) {
      if (step == name) std::raise(SIGKILL);
    };
  }
  return options;
}

StartedProductCheck::Options testCheckOptions() {
  StartedProductCheck::Options options;
  if (const char* how = std::getenv("BREVANTO_TEST_UPDATE_CHECK")) {
    options.linkAnswer = std::string(how) != "processes";
  }
  if (const char* settle = std::getenv("BREVANTO_TEST_UPDATE_SETTLE_MS")) {
    options.settle = std::chrono::milliseconds(std::stoi(settle));
  }
  return options;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  LaunchRequest request = chooseLaunchMode(argc, argv);
  std::string url = request.url.value_or("");
  // Read once; the copy above is all that is kept.
  if (request.urlIndex > 0) wipeArgument(argv[request.urlIndex]);
  {
    // --help and --version, answered without the link among the arguments.
    std::vector<const char*> others;
    for (int i = 0; i < argc; ++i) {
      if (i != request.urlIndex) others.push_back(argv[i]);
    }
    if (auto status = platform::answerCommandLine(static_cast<int>(others.size()), others.data(),
                                                  {process_names::kLauncher,
                                                   kUsage,
                                                   {kUrlOption, std::string(kUrlOption) + "=",
                                                    kAutoRestartOption, kCheckRunningOption}})) {
      return *status;
    }
  }
  if (!request.error.empty()) {
    std::fprintf(stderr, "%s: %s (see --help)\n", process_names::kLauncher, request.error.c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Taken once: an update moves the running tree aside, and the programs,
  // the launch agent and the install folder are those of the place it left.
  auto environment =
      std::make_shared<LinuxAppEnvironment>(std::make_shared<platform::FixedProgramLocation>(
          platform::LinuxProgramLocation().executablePath()));
  try {
    LogDelegate(process_names::kLauncherLog)
        .startLogging(environment->getLogFolder(), environment->getAppFolderName(), "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: Logging initialization failed: %s\n", process_names::kLauncher,
                 e.what());
    std::fprintf(stderr, "%s: Unable to start logger; aborting\n", process_names::kLauncher);
    return 1;
  }
  auto log = logger::getLogger(process_names::kLauncherLog);
  if (log->isEnabled(logger::INFO)) {
    log->info("Brevanto App started, version: ", VersionCheckerLinux().getCurrentVersion());
  }
  if (!platform::displayAvailable()) {
    // Said where the person who started it looks, not only in the log.
    constexpr char kHeadless[] =
        "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): BrevantoUser runs without a "
        "screen, so its menu-bar item and its questions are not shown";
    std::fprintf(stderr, "%s: %s\n", process_names::kLauncher, kHeadless);
    if (log->isEnabled(logger::INFO)) log->info(kHeadless);
  }
  auto config = std::make_shared<JsonConfig>(environment->getConfigFilePath());
  try {
    config->initialize();
  } catch (const std::exception& e) {
    if (log->isEnabled(logger::ERROR)) log->error("Reading the configuration failed: ", e.what());
  }
  ioc::Container::add<IJsonConfig>(config);

  fileops::FilePath lockFile = environment->getDataFolder();
  fileops::FilePath(lockFile).createPrivateFolder();
  lockFile.append(kInstanceLockName);
  FileLock instance(lockFile, kInstanceLockBound);
  if (!instance.locked() && log->isEnabled(logger::WARN)) {
    log->warn("Another launcher held its lock too long; going on without it");
  }
  // Only the launcher holding the lock may find an update half done: another
  // one may be in the middle of it.
  if (instance.locked()) {
    UpdateInstaller::repair(environment->getLauncherBundlePath().toString());
  }
  if (request.url) request.url = url;
  LaunchSequence sequence(config, environment,
                          std::make_shared<BrvAppLauncher>(config, environment));
  sequence.setUpdatesAllowed(instance.locked());
#ifdef BREVANTO_TEST_UPDATE_SEAMS
  sequence.setUpdateOptions(testUpdateOptions());
  sequence.setStartedCheckOptions(testCheckOptions());
#endif
  const int status = sequence.run(request);
  ioc::Container::clear();
  return status;
}
