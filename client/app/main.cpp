// BrevantoClient: the transfer client. It serves the product's private local
// link on 127.0.0.1, keeps the sessions of the user program and the watchdog,
// answers their commands and runs the transfers they order. SIGTERM stops it
// in order; SIGPIPE and SIGHUP are ignored.

#include <cstdio>
#include <exception>

#include "client/client_application.h"
#include "client/main_loop.h"
#include "foundation/module/process_names.h"
#include "platform/version_checker_linux.h"

int main(int argc, char** argv) {
  MainLoop::installTerminationSignalHandler();
  try {
    std::fprintf(stderr, "Starting BrevantoClient version: %s\n",
                 VersionCheckerLinux().getCurrentVersion().c_str());
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) arguments += ' ';
      arguments += argv[i];
    }
    std::fprintf(stderr, "%s is being launched with arguments: %s\n", process_names::kClient,
                 arguments.c_str());
    MainLoop loop;
    ClientApplication application(loop);
    application.didFinishLaunching();
    loop.run([&application](MainLoop::Notification notification) {
      application.onNotification(notification);
    });
    application.terminate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "BrevantoClient failed: %s\n", e.what());
    return 1;
  } catch (...) {
    return 1;
  }
  return 0;
}
