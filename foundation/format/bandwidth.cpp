/*
 * Parses a limit from decimal text, refusing it unless the number ends the text: "12k" stops at
 * "k".
 */
#include "foundation/format/bandwidth.h"

#include <charconv>

std::optional<Bandwidth> Bandwidth::parseBitsPerSecond(std::string_view text) {
  std::uint64_t bits = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, bits);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return fromBitsPerSecond(bits);
}
