#pragma once
// Whether a graphical display is there for the programs to show windows on:
// an X display, a Wayland one, or a Qt platform chosen outright (as the
// tests' "offscreen").

namespace platform {

bool displayAvailable();

}  // namespace platform
