#include "platform/password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <iostream>

namespace platform {
namespace {

constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kEndingCount = sizeof kEnding / sizeof kEnding[0];

// Written before the handlers are installed, read only by them afterwards.
termios savedTerminal{};

// Only async-signal-safe calls: the terminal back as it was, then the
// signal's own action.
void restoreAndEnd(int signalNumber) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

}  // namespace

std::optional<std::string> readPassword(const std::string& prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
  struct sigaction previous[kEndingCount] {};
  if (terminal) {
    struct sigaction restoring {};
    restoring.sa_handler = restoreAndEnd;
    sigemptyset(&restoring.sa_mask);
    for (std::size_t i = 0; i < kEndingCount; ++i) {
      ::sigaction(kEnding[i], nullptr, &previous[i]);
      // A signal the program was started to ignore stays ignored.
      if (previous[i].sa_handler != SIG_IGN) ::sigaction(kEnding[i], &restoring, nullptr);
    }
    // Echo goes off before the prompt shows: nothing typed at it is echoed.
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << prompt << std::flush;
  }
  std::string password;
  const bool got = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    for (std::size_t i = 0; i < kEndingCount; ++i) ::sigaction(kEnding[i], &previous[i], nullptr);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace platform
