#pragma once
// The real BrevantoUser program, started headless in the home of an
// AppEnvironment (a RunningClient's, or one of its own reaching no
// BrevantoClient), with its log. For test programs that define
// BREVANTO_USER_PROGRAM.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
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
// own, reaching no BrevantoClient); with a `display` (VirtualScreen), on that
// X display with its real windows.
class RunningUser {
 public:
  explicit RunningUser(const AppEnvironment& environment, std::vector<std::string> arguments = {},
                       const std::string& display = {})
      : logFile_(std::filesystem::path(environment.getLogFolder().toString()) /
                 environment.getAppFolderName().toString() / "BrevantoUser.log") {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env_.unset(name);
    if (!display.empty()) {
      env_.set("DISPLAY", display);
      env_.set("QT_QPA_PLATFORM", "xcb");
      // The keyboard library under Qt's xcb reads its strings past their
      // ends within their buffers: ASan's strict string checks would take
      // that for a fault (as for the picture test).
      const char* asan = std::getenv("ASAN_OPTIONS");
      env_.set("ASAN_OPTIONS",
               std::string(asan != nullptr ? asan : "") + ":strict_string_checks=0");
    }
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
  bool awaitLog(const std::string& line, std::chrono::milliseconds bound = kWaitBound) const {
    return wait_sparingly([&] { return log().find(line) != std::string::npos; }, bound);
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
  // What its threads are doing now (threads_of).
  std::string threads() const { return threads_of(pid_); }

 private:
  ScopedEnv env_;
  TempDir output_;
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace brevanto::test
