#pragma once
// The life of the BrevantoClient process around its process controller: it
// starts logging, the modules and the pruning of old logs, restarts or shuts the modules down when
// a system command asks the main thread to, and on termination stops and then cleans the modules
// up. Every call runs on the main thread.

#include <chrono>
#include <memory>

#include "client/log_pruner.h"
#include "client/main_loop.h"
#include "client/process_controller_server.h"
#include "foundation/logging/logger.h"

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

  // Logging, then the modules (a failure asks the loop to end), then the
  // pruning of old log files.
  void didFinishLaunching();
  // Whether the start or a restart of the modules failed: the program then
  // ends with a status that says so.
  bool failed() const { return failed_; }
  // A notification posted to the main thread.
  void onNotification(MainLoop::Notification notification);
  // The ordered stop at termination: stop, then clean up, then delete the
  // modules, all within kStopBound.
  void terminate();

 private:
  bool startLog();
  void startLogPruner();
  // Stops a pruner, reporting `what` when that failed.
  void stopLogPruner(std::unique_ptr<LogPruneService>& pruner, const char* what);
  void shouldTerminate();
  void willTerminate();
  void restartProcessController();
  void shutdownProcessController();
  // Ends the loop after a failed start, telling standard error why.
  void failToStart(const char* why);

  MainLoop& loop_;
  std::unique_ptr<ProcessControllerServerLinux> controller_;
  std::shared_ptr<logger::logger> logger_;
  std::unique_ptr<LogPruneService> mainLogPruner_;
  std::unique_ptr<LogPruneService> transferLogPruner_;
  bool failed_ = false;
};
