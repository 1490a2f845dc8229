#pragma once
// Ends the user program together with BrevantoClient at the end of their
// session: every BrevantoClient process of this installation (found by
// exact name, same user, install folder) gets a polite SIGTERM, which it
// treats as its ordered stop, without waiting for it; then the user program
// itself is asked to end. Also reports the program's version.

#include <functional>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "framework/process_control/i_process_finder.h"

class ApplicationManager {
 public:
  // `terminateSelf` ends this program (its main loop), from any thread.
  ApplicationManager(std::shared_ptr<IProcessFinder> finder, std::function<void()> terminateSelf);

  // The version the build stamped in.
  static std::string applicationVersion();
  void terminateApplication();

 private:
  std::shared_ptr<IProcessFinder> finder_;
  std::function<void()> terminateSelf_;
  std::shared_ptr<logger::logger> logger_;
};
