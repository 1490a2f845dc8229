#pragma once
// A running program at a path the test chooses, for the install prefix.
// Header only.

#include <filesystem>

#include "platform/program_location.h"

namespace brevanto::test {

class FixedProgramLocation : public platform::ProgramLocation {
 public:
  explicit FixedProgramLocation(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path executablePath() const override { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brevanto::test
