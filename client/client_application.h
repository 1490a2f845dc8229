#pragma once
// The life of the BrevantoClient process around its process controller: it
// starts logging and the modules, restarts or shuts the modules down when a
// system command asks the main thread to, and on termination stops and then
// cleans the modules up. Every call runs on the main thread.

#include <chrono>
#include <memory>

#include "client/main_loop.h"
#include "client/process_controller_server.h"
#include "foundation/logger.h"

class ClientApplication {
 public:
  // How long the ordered stop at termination may take before the process
  // ends without finishing it.
  static constexpr std::chrono::seconds kStopBound{15};

  // Creates the controller.
  explicit ClientApplication(MainLoop& loop);
  ~ClientApplication();
  ClientApplication(const ClientApplication&) = delete;
  ClientApplication& operator=(const ClientApplication&) = delete;

  // Logging, then the modules; a failure asks the loop to end.
  void didFinishLaunching();
  // A notification posted to the main thread.
  void onNotification(MainLoop::Notification notification);
  // The ordered stop at termination: stop, then clean up, then delete the
  // modules, all within kStopBound.
  void terminate();

 private:
  bool startLog();
  void shouldTerminate();
  void willTerminate();
  void restartProcessController();
  void shutdownProcessController();

  MainLoop& loop_;
  std::unique_ptr<ProcessControllerServerLinux> controller_;
  std::shared_ptr<logger::logger> logger_;
};
