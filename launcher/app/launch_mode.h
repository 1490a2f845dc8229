#pragma once
// The launcher's command line and the launch mode it chooses:
//   0 plain start (no arguments, or only empty ones, as BrevantoUser passes
//     after an update download),
//   1 a browser link ("--url <link>", as the desktop entry of the "brvclient"
//     scheme passes it); a link decides over every option,
//   2 "--autoRestart": stop the product's processes, then start them,
//   3 "--checkRunning": make sure they run.
// Of the two options the first one given decides. Anything else is an error:
// the launcher must not guess at a mistyped option.

#include <optional>
#include <string>
#include <vector>

enum class LaunchMode { Plain = 0, Browser = 1, AutoRestart = 2, CheckRunning = 3 };

struct LaunchRequest {
  LaunchMode mode = LaunchMode::Plain;
  std::optional<std::string> url;
  // Empty when the command line was understood.
  std::string error;
  // The argument index of the link, so the caller can wipe it.
  int urlIndex = -1;
};

inline constexpr char kAutoRestartOption[] = "--autoRestart";
inline constexpr char kCheckRunningOption[] = "--checkRunning";
inline constexpr char kUrlOption[] = "--url";

// Reads argv[1..argc-1]; --help and --version are answered before this.
LaunchRequest chooseLaunchMode(int argc, const char* const* argv);

// Overwrites the argument in place with NUL bytes, so the link does not stay
// readable in /proc/<pid>/cmdline for the launcher's lifetime.
void wipeArgument(char* argument);
