#pragma once
// A bandwidth limit. It crosses between the programs and through the transfer
// library's calls in bits per second; the engine takes bytes per second (its
// properties, and its session's own setting as a 32-bit count), so bytes are
// made only where the engine takes them. 0 is no limit. Conversions saturate
// instead of wrapping, and a limit never turns into none on the way: a limit
// below one byte per second is one byte.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

class Bandwidth {
 public:
  // What the engine's 32-bit setting holds.
  static constexpr std::uint64_t kMaxEngineBytesPerSecond =
      std::numeric_limits<std::int32_t>::max();

  // No limit.
  constexpr Bandwidth() = default;

  static constexpr Bandwidth fromBitsPerSecond(std::uint64_t bits) { return Bandwidth(bits); }
  // At most the largest count of bits.
  static constexpr Bandwidth fromBytesPerSecond(std::uint64_t bytes) {
    return Bandwidth(bytes > kMaxBits / 8 ? kMaxBits : bytes * 8);
  }
  // A value of the engine's, which reads 0 or less as no limit.
  static constexpr Bandwidth fromEngineBytesPerSecond(std::int64_t bytes) {
    return bytes > 0 ? fromBytesPerSecond(static_cast<std::uint64_t>(bytes)) : Bandwidth();
  }
  // Decimal digits and nothing else (no sign, blank or fraction) that fit 64
  // bits; none otherwise.
  static std::optional<Bandwidth> parseBitsPerSecond(std::string_view text);

  constexpr bool isNone() const { return bits_ == 0; }
  constexpr std::uint64_t bitsPerSecond() const { return bits_; }
  // The part of a byte dropped, but never down to 0 from a limit.
  constexpr std::uint64_t bytesPerSecond() const { return bits_ != 0 && bits_ < 8 ? 1 : bits_ / 8; }
  // bytesPerSecond(), at most kMaxEngineBytesPerSecond.
  constexpr std::int32_t engineBytesPerSecond() const {
    const std::uint64_t bytes = bytesPerSecond();
    return static_cast<std::int32_t>(bytes > kMaxEngineBytesPerSecond ? kMaxEngineBytesPerSecond
                                                                      : bytes);
  }
  // The decimal digits of the bits, as the link and the events carry them.
  std::string bitsText() const { return std::to_string(bits_); }
  // The decimal digits of the bytes, as the engine's properties hold them.
  std::string bytesText() const { return std::to_string(bytesPerSecond()); }

  friend constexpr bool operator==(Bandwidth, Bandwidth) = default;

 private:
  static constexpr std::uint64_t kMaxBits = std::numeric_limits<std::uint64_t>::max();

  explicit constexpr Bandwidth(std::uint64_t bits) : bits_(bits) {}

  std::uint64_t bits_ = 0;
};
