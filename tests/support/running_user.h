#pragma once
// The real BrevantoUser program, started headless in the home of an
// AppEnvironment (a RunningClient's, or one of its own reaching no
// BrevantoClient), with its log. For test programs that define
// BREVANTO_USER_PROGRAM.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/process/app_environment.h"
#include "tests/support/stub_processes.h"
#include "tests/support/wait.h"

#ifndef BREVANTO_USER_PROGRAM
#error "needs BREVANTO_USER_PROGRAM, the path of the BrevantoUser program"
#endif

namespace brevanto::test {

// BrevantoUser started headless in the home of `client` (or of a home of its
// own, reaching no BrevantoClient).
class RunningUser {
 public:
  explicit RunningUser(const AppEnvironment& environment, std::vector<std::string> arguments = {})
      : logFile_(std::filesystem::path(environment.getLogFolder().toString()) /
                 environment.getAppFolderName().toString() / "BrevantoUser.log") {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env_.unset(name);
    StubStart how;
    how.arguments = std::move(arguments);
    how.output = output_.path() / "output";
    pid_ = start_stub(BREVANTO_USER_PROGRAM, how);
  }
  ~RunningUser() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool awaitLog(const std::string& line) const {
    return wait_until([&] { return log().find(line) != std::string::npos; });
  }
  // What it wrote on standard output and error so far.
  std::string output() const { return TempDir::read(output_.path() / "output"); }
  // The exit status within the bound, or -1.
  int awaitExit(std::chrono::milliseconds bound = kWaitBound) {
    int status = 0;
    exited_ = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    return exited_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  ScopedEnv env_;
  TempDir output_;
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace brevanto::test
