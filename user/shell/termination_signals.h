#pragma once
// The user program's signal set-up: SIGPIPE and SIGHUP ignored for the whole
// process; SIGTERM and SIGINT held back from every thread and read by one
// thread of this object, which asks the program to end (its main loop's
// terminate), as a quit does.

#include <functional>
#include <thread>

class TerminationSignals {
 public:
  // First thing in main, before any thread starts (threads inherit it).
  static void install();

  // Throws std::system_error when the descriptors cannot be made.
  explicit TerminationSignals(std::function<void()> terminate);
  // Stops and joins the thread.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void watch();

  std::function<void()> terminate_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};
