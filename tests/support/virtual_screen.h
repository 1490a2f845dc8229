#pragma once
// A screen for a program's real windows: Debian's Xvfb on a display of its
// own, and the user's hands through xdotool (find a program's windows, type
// into one, press keys), as scripts/run answers BrevantoUser's question.
//
//   VirtualScreen screen;
//   RunningUser user(environment, {}, screen.display());
//   const std::string chooser = screen.awaitWindow(user.pid());
//   screen.type(chooser, "/tmp/a.txt");
//   screen.key(chooser, "Return");
//
// Every wait is bounded (the screen's start as a program's on a crowded
// machine); the screen's process ends with the fixture.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tied_process.h"
#include "tests/support/wait.h"

namespace brevanto::test {

inline constexpr char kXvfbProgram[] = "/usr/bin/Xvfb";
inline constexpr char kXdotoolProgram[] = "/usr/bin/xdotool";

class VirtualScreen {
 public:
  VirtualScreen() {
    const std::filesystem::path displayFile = dir_ / "display";
    const std::string log = (dir_ / "xvfb.log").string();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    ProgramStart how;
    // No reset when the last client leaves: a program started again at
    // that moment could wait for ever on its connection.
    how.arguments = {kXvfbProgram,  "-displayfd", "3",   "-screen", "0",
                     "1280x800x24", "-nolisten",  "tcp", "-noreset"};
    how.dup(pipe_fds[1], 3).open(1, log).dup(1, 2);
    how.own_session = true;
    if (start_tied(how, pid_) != 0) pid_ = -1;
    close(pipe_fds[1]);
    // Xvfb writes the display's number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kProgramStartBound;
    for (char c = 0; std::chrono::steady_clock::now() < deadline;) {
      pollfd ready{pipe_fds[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      if (read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(pipe_fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
    } else {
      stop();  // no screen: nothing of it stays behind
    }
  }
  ~VirtualScreen() { stop(); }
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  // ":N", empty when the screen did not start.
  const std::string& display() const { return display_; }
  std::string log() const { return TempDir::read(dir_ / "xvfb.log"); }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }

  // The ids of the visible windows of process `pid`, as xdotool lists them.
  std::vector<std::string> windowsOf(pid_t pid) const {
    const auto [status, output] =
        xdotool("search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    std::vector<std::string> ids;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    return ids;
  }
  // The name of a window.
  std::string nameOf(const std::string& window) const {
    std::string name = xdotool("getwindowname " + window + " 2>/dev/null").second;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  // A visible window of `pid` that is not in `known`, within the bound;
  // empty when none came.
  std::string awaitWindow(pid_t pid, const std::vector<std::string>& known = {},
                          std::chrono::milliseconds bound = kWaitBound) const {
    std::string found;
    wait_sparingly(
        [&] {
          for (const std::string& id : windowsOf(pid)) {
            if (std::find(known.begin(), known.end(), id) == known.end()) {
              found = id;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }
  // Whether the window is gone from the screen within the bound.
  bool awaitGone(pid_t pid, const std::string& window,
                 std::chrono::milliseconds bound = kWaitBound) const {
    return wait_sparingly(
        [&] {
          const std::vector<std::string> shown = windowsOf(pid);
          return std::find(shown.begin(), shown.end(), window) == shown.end();
        },
        bound);
  }

  // Types `text` into the window, as keystrokes, once it has the focus.
  bool type(const std::string& window, const std::string& text) const {
    return xdotool("windowfocus --sync " + window + " type --delay 5 " + quoted(text)).first == 0;
  }
  // Presses keys ("Return", "Escape", "ctrl+a") in the window.
  bool key(const std::string& window, const std::string& keys) const {
    return xdotool("windowfocus --sync " + window + " key " + keys).first == 0;
  }
  // Types `text` as a person does, `gap` between each key: the first into
  // the window, each later one wherever the keyboard is by then.
  bool typeApart(const std::string& window, const std::string& text,
                 std::chrono::milliseconds gap) const {
    return xdotool("windowfocus --sync " + window + " type --delay " +
                   std::to_string(gap.count()) + " " + quoted(text))
               .first == 0;
  }
  // Gives the window the keyboard, as a desktop gives it to a window that
  // comes up.
  bool focus(const std::string& window) const {
    return xdotool("windowfocus --sync " + window).first == 0;
  }
  // Presses keys as a person does, `gap` between each: the first in the
  // window, each later one wherever the keyboard is by then.
  bool keysApart(const std::string& window, const std::string& keys,
                 std::chrono::milliseconds gap) const {
    return xdotool("windowfocus --sync " + window + " key --delay " + std::to_string(gap.count()) +
                   " " + keys)
               .first == 0;
  }

 private:
  std::pair<int, std::string> xdotool(const std::string& arguments) const {
    return run_command("DISPLAY=" + display_ + " " + kXdotoolProgram + " " + arguments);
  }
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace brevanto::test
