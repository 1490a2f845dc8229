// BrevantoUser: the user-session program. It starts its modules, keeps the
// local link to BrevantoClient, shows the menu-bar item (on a display; without
// one it runs headless) and ends when asked (SIGTERM, SIGINT) or when its
// session with BrevantoClient ends. SIGPIPE and SIGHUP are ignored. One copy
// runs per user; a second one says so and ends.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "foundation/module/process_names.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/only_copy.h"
#include "platform/command_line.h"
#include "platform/version_checker_linux.h"
#include "user/shell/app_delegate.h"
#include "user/shell/termination_signals.h"
#include "user/ui/headless_screen.h"
#include "user/ui/qt/qt_screen.h"

namespace {

constexpr char kUsage[] =
    "The user-session program of Brevanto. The launcher (brevanto-app) starts it beside\n"
    "BrevantoClient and BrevantoWatchdog; it shows the menu-bar item, answers the portal\n"
    "page on 127.0.0.1 and runs auto-delivery. Without a display it runs headless. One\n"
    "copy runs per user. Its log lies in $XDG_STATE_HOME/Brevanto/logs. SIGTERM or\n"
    "SIGINT (Ctrl-C) stops it in order.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n";
// Test builds honour it (no path checks on the page's transfers); others
// refuse it before they start anything (AppDelegate::testSwitchRefusal).
constexpr char kTestSwitch[] = "-test";

}  // namespace

int main(int argc, char** argv) {
  if (auto status =
          platform::answerCommandLine(argc, argv, {process_names::kUser, kUsage, {kTestSwitch}})) {
    return *status;
  }
  const std::vector<std::string> arguments(argv, argv + argc);
  if (const std::string refusal =
          AppDelegate::testSwitchRefusal(arguments, AppDelegate::testSwitchBuiltIn());
      !refusal.empty()) {
    std::fprintf(stderr, "%s: %s\n", process_names::kUser, refusal.c_str());
    return 2;
  }
  const OnlyCopy copy(process_names::kUser, LinuxAppEnvironment());
  if (!copy.mayRun()) return 1;
  TerminationSignals::install();
  try {
    std::fprintf(stderr, "Starting BrevantoUser version: %s\n",
                 VersionCheckerLinux().getCurrentVersion().c_str());
    std::unique_ptr<ui::Screen> screen;
    if (ui::displayAvailable()) {
      screen = std::make_unique<ui::QtScreen>(argc, argv);
    } else {
      screen = std::make_unique<ui::HeadlessScreen>();
    }
    ui::MainLoop& loop = screen->mainLoop();
    TerminationSignals signals([&loop] { loop.terminate(); });
    {
      AppDelegate delegate(*screen, arguments);
      if (delegate.applicationDidFinishLaunching()) loop.run();
      copy.ending();
      delegate.applicationWillTerminate();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BrevantoUser failed: %s\n", e.what());
    return 1;
  } catch (...) {
    return 1;
  }
  return 0;
}
