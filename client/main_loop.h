#pragma once
// The transfer client's main thread: it waits for SIGTERM and SIGINT and for
// the notifications other threads post to it ("restart", "shutdown"), and runs
// their handling one at a time. SIGTERM or SIGINT ends the loop, after which
// the program stops its modules in order.

#include <signal.h>

#include <functional>
#include <mutex>
#include <vector>

#include "client/process_controller_server.h"

class MainLoop {
 public:
  using Notification = ProcessControllerServerLinux::Notification;

  // The process's signal set-up, first thing in main, before any thread
  // starts (threads inherit it): SIGPIPE and SIGHUP ignored, SIGTERM and
  // SIGINT held back for the loop to read.
  static void installTerminationSignalHandler();

  // Throws std::system_error when the descriptors cannot be made.
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // From any thread; never waits.
  void post(Notification notification);
  // Ends the loop, as SIGTERM does; from any thread.
  void terminate();
  // Runs `handle` on this thread for every posted notification until
  // SIGTERM, SIGINT or terminate().
  void run(const std::function<void(Notification)>& handle);

 private:
  static sigset_t stopSignals();
  void wake();

  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::vector<Notification> posted_;  // guarded by mutex_
  bool terminating_ = false;          // guarded by mutex_
};
