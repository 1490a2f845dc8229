/*
 * Reads the arguments from left to right and lets the first decisive one settle the exit status;
 * the program goes on only when none does. So "--bad --help" gives 2, while "--help --bad" gives
 * 0.
 */
#include "platform/command_line.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/version_checker_linux.h"

namespace platform {

std::optional<int> answerCommandLine(int argc, const char* const* argv,
                                     const CommandLineText& text) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.empty()) continue;
    if (argument == "--help" || argument == "-h") {
      std::printf("Usage: %s [options]\n%s", text.program.c_str(), text.usage.c_str());
      return 0;
    }
    if (argument == "--version") {
      std::printf("%s %s\n", text.program.c_str(),
                  VersionCheckerLinux().getCurrentVersion().c_str());
      return 0;
    }
    // Own options are only recognised here, without a look at their values: "--period-ms=" passes
    // with nothing after the sign.
    const bool own =
        std::any_of(text.ownOptions.begin(), text.ownOptions.end(), [&](const std::string& option) {
          return option.ends_with('=') ? argument.starts_with(option) : argument == option;
        });
    if (!own) {
      std::fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", text.program.c_str(),
                   argv[i]);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace platform
