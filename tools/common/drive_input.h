#pragma once
// What the drive programs share: their usage error and the password read
// from standard input, without echo on a terminal. Header only.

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

inline std::string read_password() {
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::cerr << "Password: " << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string password;
  const bool got = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) throw Failure("no password on standard input");
  return password;
}

}  // namespace brevanto::tools
