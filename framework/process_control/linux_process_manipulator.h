#pragma once
// Ends and starts the product's processes on Linux. The programs and the
// install folder come from the application environment; processes are found
// by LinuxProcessFinder.
//
// Ending: each process found gets SIGTERM, and SIGKILL when it is still there
// after a short grace. A process that leads its process group is ended with
// its group, so what it started goes with it; any other is ended alone. When
// the caller itself is among them, it is ended last.
//
// Starting: every program runs in a session of its own, with nothing of the
// caller's (platform/process_spawn.h); ended programs are collected later.

#include <chrono>
#include <memory>
#include <string>

#include "framework/process/linux_app_environment.h"
#include "framework/process_control/i_process_manipulator.h"

class LinuxProcessManipulator : public IProcessManipulator {
 public:
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};

  // The programs of this installation.
  LinuxProcessManipulator();
  explicit LinuxProcessManipulator(std::shared_ptr<const LinuxAppEnvironment> environment,
                                   std::chrono::milliseconds terminateGrace = kTerminateGrace);

  // Tries every process found, then throws for the first that could not be
  // ended.
  void terminateProcesses(const fileops::FilePath& name) override;
  void launchLauncher(const std::string& argument) override;
  void launchIfNotRunning() override;
  void launchUser() override;
  void launchClient() override;

  // The start shared by the launcher, the user program and the client: `name`
  // is the program's name in messages.
  void launchApplication(const std::string& name, const fileops::FilePath& path,
                         const std::string& argument);

 private:
  std::shared_ptr<const LinuxAppEnvironment> environment_;
  std::chrono::milliseconds terminateGrace_;
};
