#pragma once
// The text of what a call threw, so a test can pin an error message in one line.

#include <exception>
#include <functional>
#include <string>

namespace brevanto::test {

// The std::exception's what(), or "" when the call threw nothing.
inline std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace brevanto::test
