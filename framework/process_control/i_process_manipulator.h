#pragma once
// Ends the product's processes by name and starts its programs. Every
// operation reports failure by throwing std::runtime_error with the logged
// text; none waits for a started program or watches it afterwards.

#include <memory>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"

class IProcessManipulator {
 public:
  virtual ~IProcessManipulator() = default;

  // Ends every process of that name.
  virtual void terminateProcesses(const fileops::FilePath& name) = 0;
  // Starts the launcher, Brevanto App, with `argument` as its only argument.
  virtual void launchLauncher(const std::string& argument) = 0;
  // Starts the watchdog, without arguments, unless it runs already.
  virtual void launchIfNotRunning() = 0;
  // Start the user program and the transfer client with one empty argument
  // each, whether or not they run already.
  virtual void launchUser() = 0;
  virtual void launchClient() = 0;

 protected:
  IProcessManipulator() : logger_(logger::getLogger("IProcessManipulator")) {}

  std::shared_ptr<logger::logger> logger_;
};
