/*
 * Returns the version text that BREVANTO_VERSION supplies at compile time.
 */
#include "platform/version_checker_linux.h"

std::string VersionCheckerLinux::getCurrentVersion() const { return BREVANTO_VERSION; }
