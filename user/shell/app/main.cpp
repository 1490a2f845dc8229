// BrevantoUser: the user-session program. It starts its modules, keeps the
// local link to BrevantoClient, shows the menu-bar item (on a display; without
// one it runs headless) and ends when asked (SIGTERM, SIGINT) or when its
// session with BrevantoClient ends. SIGPIPE and SIGHUP are ignored.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/version_checker_linux.h"
#include "user/shell/app_delegate.h"
#include "user/shell/termination_signals.h"
#include "user/ui/headless_screen.h"
#include "user/ui/qt/qt_screen.h"

int main(int argc, char** argv) {
  TerminationSignals::install();
  try {
    std::fprintf(stderr, "Starting BrevantoUser version: %s\n",
                 VersionCheckerLinux().getCurrentVersion().c_str());
    const std::vector<std::string> arguments(argv, argv + argc);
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
