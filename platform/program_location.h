#pragma once
// Where the running program's executable lies, from which the install prefix
// (<prefix>/bin for programs, <prefix>/share/brevanto for resources) follows.

#include <filesystem>

namespace platform {

class ProgramLocation {
 public:
  virtual ~ProgramLocation() = default;
  // Empty when it cannot be found.
  virtual std::filesystem::path executablePath() const = 0;
};

// Reads /proc/self/exe.
class LinuxProgramLocation : public ProgramLocation {
 public:
  std::filesystem::path executablePath() const override;
};

// A location taken once: the launcher keeps its install folder's path while
// an update moves the running tree aside.
class FixedProgramLocation : public ProgramLocation {
 public:
  explicit FixedProgramLocation(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path executablePath() const override { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform
