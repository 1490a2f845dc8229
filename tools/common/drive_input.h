#pragma once
// What the hand-run tools share: their usage error and the password read
// from standard input, without echo on a terminal. Header only.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <string>

namespace brevanto::tools {

// A command line the program cannot use; main prints it with the usage.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {

inline termios saved_terminal{};

// A signal that ends the program at the prompt gives the terminal its echo
// back first, then ends it as it would have.
inline void restore_and_end(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace detail

inline std::string read_password(const std::string& prompt = "Password: ") {
  const bool terminal =
      isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &detail::saved_terminal) == 0;
  constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous[sizeof kEnding / sizeof kEnding[0]]{};
  if (terminal) {
    struct sigaction restoring {};
    restoring.sa_handler = detail::restore_and_end;
    sigemptyset(&restoring.sa_mask);
    for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i)
      sigaction(kEnding[i], &restoring, &previous[i]);
    // Echo goes off before the prompt shows: nothing typed at it is echoed.
    termios quiet = detail::saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << prompt << std::flush;
  }
  std::string password;
  const bool got = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &detail::saved_terminal);
    for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i)
      sigaction(kEnding[i], &previous[i], nullptr);
    std::cerr << "\n";
  }
  if (!got) throw Failure("no password on standard input");
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace brevanto::tools
