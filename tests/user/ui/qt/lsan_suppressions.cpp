// Allocations the font, X and bus libraries under Qt keep for the life of
// the process: not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus\nleak:libxcb\nleak:libX11\nleak:libglib\n";
}
