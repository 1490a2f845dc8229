/*
 * Reads the arguments in one pass into a single request. The first option is held back until the
 * scan ends, so that a link found later can still override it; the first error ends the scan.
 */
#include "launcher/app/launch_mode.h"

#include <cstring>
#include <string_view>

LaunchRequest chooseLaunchMode(int argc, const char* const* argv) {
  LaunchRequest request;
  std::optional<LaunchMode> option;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i] ? argv[i] : "";
    if (argument.empty()) continue;
    if (argument == kAutoRestartOption) {
      if (!option) option = LaunchMode::AutoRestart;
    } else if (argument == kCheckRunningOption) {
      if (!option) option = LaunchMode::CheckRunning;
    } else if (argument == kUrlOption || argument.rfind(std::string(kUrlOption) + "=", 0) == 0) {
      if (request.url) {
        request.error = "only one link is taken";
        return request;
      }
      if (argument == kUrlOption) {
        if (i + 1 >= argc || argv[i + 1] == nullptr) {
          request.error = "--url needs a link";
          return request;
        }
        // Steps onto the link itself, so urlIndex names the argument that holds it: 2 for "--url
        // x" as the first arguments, 1 for "--url=x".
        ++i;
        request.url = argv[i];
      } else {
        // Skips the 6 characters of "--url="; with nothing after them the link is empty but still
        // counts as given.
        request.url = std::string(argument.substr(std::strlen(kUrlOption) + 1));
      }
      request.urlIndex = i;
    } else {
      request.error = "unknown argument: " + std::string(argument.substr(0, 200));
      return request;
    }
  }
  if (request.url) {
    request.mode = LaunchMode::Browser;
  } else if (option) {
    request.mode = *option;
  }
  return request;
}

void wipeArgument(char* argument) {
  if (argument == nullptr) return;
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile char* p = argument;
  while (*p != '\0') *p++ = '\0';
}
