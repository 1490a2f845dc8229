#pragma once
// Byte counts for people to read: "1023 B", "1.5 KB", "1.43 MB". Units go in
// powers of 1024 up to TB; the user interface writes sizes with it and the
// transfer events write rates (bits per second shown as bytes).

#include <cstdint>
#include <string>

class ByteFormatter {
 public:
  virtual ~ByteFormatter() = default;

  // Below 1024 the whole count and " B"; otherwise the count in the largest unit
  // it reaches (" KB", " MB", " GB", " TB"), rounded half away from zero to
  // `decimals` and written with at most 6 significant digits, no trailing zeros.
  // The unit is chosen before rounding, so 1048575 with 1 decimal is "1024 KB".
  std::string formatBytes(std::uint64_t bytes, unsigned decimals) const;

  // formatBytes of bits / 8 (the remainder dropped); the units stay byte units.
  std::string formatBits(std::uint64_t bits, unsigned decimals) const;
};
