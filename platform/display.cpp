/*
 * Takes one non-empty variable of three as proof of a display; no connection to it is tried.
 */
#include "platform/display.h"

#include <cstdlib>
#include <initializer_list>

namespace platform {

bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace platform
