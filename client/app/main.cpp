// BrevantoClient: the transfer client. It serves the product's private local
// link on 127.0.0.1, keeps the sessions of the user program and the watchdog,
// answers their commands and runs the transfers they order. SIGTERM or SIGINT
// stops it in order; SIGPIPE and SIGHUP are ignored. It ends with 1 when it
// could not start, or when it runs already for this user (one copy per user).

#include <cstdio>
#include <exception>

#include "client/client_application.h"
#include "client/main_loop.h"
#include "foundation/module/process_names.h"
#include "framework/process/linux_app_environment.h"
#include "framework/process/only_copy.h"
#include "platform/command_line.h"
#include "platform/version_checker_linux.h"

namespace {

constexpr char kUsage[] =
    "The transfer client of Brevanto. The launcher starts it beside BrevantoUser and\n"
    "BrevantoWatchdog; it serves their local link on 127.0.0.1 and runs the transfers\n"
    "they order. One copy runs per user. Its log lies in $XDG_STATE_HOME/Brevanto/logs.\n"
    "SIGTERM or SIGINT (Ctrl-C) stops it in order.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto status = platform::answerCommandLine(argc, argv, {process_names::kClient, kUsage, {}})) {
    return *status;
  }
  const OnlyCopy copy(process_names::kClient, LinuxAppEnvironment());
  if (!copy.mayRun()) return 1;
  MainLoop::installTerminationSignalHandler();
  try {
    std::fprintf(stderr, "Starting BrevantoClient version: %s\n",
                 VersionCheckerLinux().getCurrentVersion().c_str());
    MainLoop loop;
    ClientApplication application(loop);
    application.didFinishLaunching();
    loop.run([&application](MainLoop::Notification notification) {
      application.onNotification(notification);
    });
    copy.ending();
    application.terminate();
    return application.failed() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BrevantoClient failed: %s\n", e.what());
    return 1;
  } catch (...) {
    return 1;
  }
}
