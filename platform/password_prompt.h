#pragma once
// A password typed at a terminal: one line from standard input, without echo
// when standard input is a terminal. A signal that ends the program while it
// waits at the prompt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) gives the terminal
// its echo back first, then ends the program as it would have; one the
// program ignores stays ignored.

#include <optional>
#include <string>

namespace platform {

// Shows `prompt` on standard error when standard input is a terminal and
// reads one line (a trailing carriage return dropped); nullopt when standard
// input ends first.
std::optional<std::string> readPassword(const std::string& prompt);

}  // namespace platform
