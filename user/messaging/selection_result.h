#pragma once
// What a file or folder chooser returns: the chosen paths in the chooser's
// order and how it ended.

#include <cstdint>
#include <string>
#include <vector>

struct SelectionResult {
  enum : std::uint32_t { kChosen = 1, kCancelled = 2 };  // any other value: the chooser failed

  std::vector<std::string> paths;
  std::uint32_t result = 0;
  // Why nothing was chosen, for the page, when the chooser was refused
  // (another question open) or its pick was (a folder never allowed).
  std::string refusal;
};
