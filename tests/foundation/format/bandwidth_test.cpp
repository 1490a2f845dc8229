/*
 * Checks a bandwidth value that holds bits per second and converts to and from bytes, using tables
 * of inputs and expected results. The first test goes from bits to bytes and to text, the second
 * from bytes back to bits, the third from text to bits. Zero stands for no limit in both units,
 * and a count too large for its unit saturates instead of wrapping.
 */
#include "foundation/format/bandwidth.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// Signed, like the engine's count. The tables widen it through 8ULL or std::uint64_t before
// calculating, because kMax32 + 1 in 32 bits would overflow.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

TEST(BandwidthTest, BitsBecomeBytesOnlyWhereTheEngineTakesThem) {
  struct Case {
    const char* shows;
    std::uint64_t bits;
    std::uint64_t bytes;
    std::int32_t engineBytes;
  };
  // Bytes are bits / 8 rounded down, but at least 1 for a nonzero limit: 7 / 8 gives 0, which
  // would turn a tiny limit into no limit. engineBytes is the same count capped at 2147483647.
  const Case cases[] = {
      {"0 is no limit, in either unit", 0, 0, 0},
      {"a limit below one byte stays a limit", 1, 1, 1},
      {"...up to seven bits", 7, 1, 1},
      {"whole bytes", 8, 1, 1},
      {"the part of a byte is dropped", 15, 1, 1},
      {"800 bits are 100 bytes", 800, 100, 100},
      {"12 bits are 1 byte", 12, 1, 1},
      {"the largest 32-bit count of bytes", 8ULL * kMax32, kMax32, kMax32},
      {"its last bits still give it", 8ULL * kMax32 + 7, kMax32, kMax32},
      {"one byte more saturates the engine's 32 bits", 8ULL * (std::uint64_t{kMax32} + 1),
       std::uint64_t{kMax32} + 1, kMax32},
      {"the largest count of bits", kMax64, kMax64 / 8, kMax32},
  };
  for (const Case& c : cases) {
    const Bandwidth bandwidth = Bandwidth::fromBitsPerSecond(c.bits);
    EXPECT_EQ(bandwidth.bitsPerSecond(), c.bits) << c.shows;
    EXPECT_EQ(bandwidth.isNone(), c.bits == 0) << c.shows;
    EXPECT_EQ(bandwidth.bytesPerSecond(), c.bytes) << c.shows;
    EXPECT_EQ(bandwidth.bytesText(), std::to_string(c.bytes)) << c.shows;
    EXPECT_EQ(bandwidth.engineBytesPerSecond(), c.engineBytes) << c.shows;
    EXPECT_EQ(bandwidth.bitsText(), std::to_string(c.bits)) << c.shows;
  }
}

TEST(BandwidthTest, BytesFromTheEngineBecomeBitsWithoutOverflow) {
  struct Case {
    const char* shows;
    std::int64_t bytes;
    std::uint64_t bits;
  };
  const Case cases[] = {
      {"0 is no limit", 0, 0},
      {"the engine reads a negative value as no limit", -1, 0},
      {"...the lowest one too", std::numeric_limits<std::int64_t>::min(), 0},
      {"one byte", 1, 8},
      {"the largest 32-bit count", kMax32, 8ULL * kMax32},
      {"the largest 64-bit count saturates", std::numeric_limits<std::int64_t>::max(), kMax64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bandwidth::fromEngineBytesPerSecond(c.bytes).bitsPerSecond(), c.bits) << c.shows;
  }
  // Bytes read from a property: eight times them, at most the largest count.
  EXPECT_EQ(Bandwidth::fromBytesPerSecond(125000).bitsPerSecond(), 1000000u);
  // kMax64 / 8 is 2305843009213693951, the last count that can be multiplied by 8, giving
  // 18446744073709551608. One byte more makes 2^64, which would wrap to 0 and read as no limit.
  EXPECT_EQ(Bandwidth::fromBytesPerSecond(kMax64 / 8).bitsPerSecond(), kMax64 / 8 * 8);
  EXPECT_EQ(Bandwidth::fromBytesPerSecond(kMax64 / 8 + 1).bitsPerSecond(), kMax64);
  EXPECT_EQ(Bandwidth::fromBytesPerSecond(kMax64).bitsPerSecond(), kMax64);
  // A round trip through the engine's unit keeps a whole count of bytes.
  EXPECT_EQ(Bandwidth::fromBytesPerSecond(Bandwidth::fromBitsPerSecond(8000).bytesPerSecond()),
            Bandwidth::fromBitsPerSecond(8000));
}

TEST(BandwidthTest, TextIsReadAsDecimalDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bits;
  };
  const Case cases[] = {
      {"0", 0},
      {"1000000", 1000000},
      {"007", 7},
      {"18446744073709551615", kMax64},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.5", std::nullopt},
      {"1e6", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Bandwidth> read = Bandwidth::parseBitsPerSecond(c.text);
    // Refused text must give an empty optional, which is distinct from "0", a valid reading of
    // zero bits. The assertion also guards *c.bits below.
    ASSERT_EQ(read.has_value(), c.bits.has_value()) << '"' << c.text << '"';
    if (read) EXPECT_EQ(read->bitsPerSecond(), *c.bits) << '"' << c.text << '"';
  }
}

}  // namespace
