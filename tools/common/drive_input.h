#pragma once
// What the hand-run tools share: their usage error and the password read
// from standard input, without echo on a terminal. Header only.

#include <stdexcept>
#include <string>

#include "platform/password_prompt.h"

namespace brevanto::tools {

// A command line the program cannot use; main prints it with the usage.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::string read_password(const std::string& prompt = "Password: ") {
  std::optional<std::string> password = platform::readPassword(prompt);
  if (!password) throw Failure("no password on standard input");
  return *password;
}

}  // namespace brevanto::tools
