#pragma once
// The version of the running product: the version the build stamped in (the
// project's version), in the dotted form versions are compared in. Every
// program of one build reports the same version.

#include <string>

class VersionCheckerLinux {
 public:
  // At most three numbers without leading zeros, joined by ".".
  std::string getCurrentVersion() const;
};
