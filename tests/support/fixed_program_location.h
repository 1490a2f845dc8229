#pragma once
// A running program at a path the test chooses, for the install prefix.
// Header only.

#include "platform/program_location.h"

namespace brevanto::test {

using FixedProgramLocation = platform::FixedProgramLocation;

}  // namespace brevanto::test
