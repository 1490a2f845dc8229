#pragma once
// The command line of the product's programs that take no settings there:
// --help and --version are answered, an unknown option is refused, as users
// expect of any program. Empty arguments are passed over: the launcher may
// hand one.
//
//   auto status = platform::answerCommandLine(argc, argv, {"BrevantoClient", usage, {}});
//   if (status) return *status;

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CommandLineText {
  std::string program;
  // What --help prints after the "Usage:" line: what the program does and its options.
  std::string usage;
  // Options the program reads itself: one ending in "=" by its start
  // ("--period-ms=" takes "--period-ms=500"), any other exactly ("-test").
  std::vector<std::string> ownOptions;
};

// The exit status when the program must end now: 0 after --help or --version
// (on standard output), 2 after an unknown argument (one line on standard
// error); nothing when it goes on.
std::optional<int> answerCommandLine(int argc, const char* const* argv,
                                     const CommandLineText& text);

}  // namespace platform
