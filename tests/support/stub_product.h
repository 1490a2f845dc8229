#pragma once
// The product installed as stub programs in a temporary install folder, with a
// temporary home and the application environment of that installation. Make
// it inside a private PID namespace (RUN_IN_PRIVATE_PIDNS). Header only, so
// only tests that link `launcher` pay for it.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "framework/process/linux_app_environment.h"
#include "framework/process_control/linux_process_finder.h"
#include "tests/support/fixed_program_location.h"
#include "tests/support/stub_processes.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

struct StubProduct {
  explicit StubProduct(std::initializer_list<const char*> programs = {"BrevantoClient",
                                                                      "BrevantoUser",
                                                                      "BrevantoWatchdog",
                                                                      "brevanto-app"})
      : environment(std::make_shared<LinuxAppEnvironment>(
            std::make_shared<FixedProgramLocation>(install.bin() / "brevanto-app"))) {
    for (const char* program : programs) install.add(program);
  }

  fileops::FilePath prefix() const { return fileops::FilePath(install.prefix().string()); }

  // Starts the installed program `name` as a stranger would.
  pid_t start(const std::string& name, const StubStart& how = {}) const {
    return start_stub(install.bin() / name, how);
  }

  // The processes of the installation running under `name`.
  std::vector<pid_t> running(const std::string& name) const {
    return LinuxProcessFinder(prefix()).getPids(fileops::FilePath(name));
  }

  TempHome home;
  StubInstall install;
  std::shared_ptr<LinuxAppEnvironment> environment;
};

}  // namespace brevanto::test
