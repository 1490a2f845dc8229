/*
 * Checks how byte and bit counts are turned into short texts. A count is divided by the largest
 * binary unit it reaches, up to TB, then rounded to the wanted decimals and written without
 * trailing zeros. Bit counts are first cut to whole bytes. The texts must stay the same whatever
 * the global locale is.
 */
#include "foundation/format/byte_formatter.h"

#include <cstdint>
#include <limits>
#include <locale>
#include <string>

#include <gtest/gtest.h>

namespace {

// The count means bytes in the first table and bits in the second.
struct Case {
  std::uint64_t count;
  unsigned decimals;
  const char* text;
};

constexpr std::uint64_t KB = 1ULL << 10;
constexpr std::uint64_t MB = 1ULL << 20;
constexpr std::uint64_t GB = 1ULL << 30;
constexpr std::uint64_t TB = 1ULL << 40;

class FormatBytesTest : public ::testing::TestWithParam<Case> {};

TEST_P(FormatBytesTest, WritesTheCountInTheLargestUnitItReaches) {
  EXPECT_EQ(ByteFormatter().formatBytes(GetParam().count, GetParam().decimals), GetParam().text)
      << GetParam().count << " bytes, " << GetParam().decimals << " decimals";
}

// The text has at most six significant digits: 2^60 bytes are 1048576 TB, written 1.04858e+06.
// Since the unit is fixed before rounding, MB - 1 is 1023.999 KB and becomes 1024 KB, not 1 MB.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, FormatBytesTest,
    ::testing::Values(Case{0, 2, "0 B"},
                      Case{1023, 2, "1023 B"},  // bytes never get decimals
                      Case{KB, 2, "1 KB"},      // no trailing zeros
                      Case{1536, 1, "1.5 KB"},
                      Case{1126, 2, "1.1 KB"},       // 1.0996 rounds up to 1.10, written 1.1
                      Case{1535, 0, "1 KB"},         // 1.499
                      Case{1536, 0, "2 KB"},         // halves round away from zero...
                      Case{2560, 0, "3 KB"},         // ...not to even
                      Case{MB - 1, 1, "1024 KB"},    // the unit is chosen before rounding
                      Case{MB, 2, "1 MB"},
                      Case{1250000, 2, "1.19 MB"},
                      Case{1500000, 2, "1.43 MB"},
                      Case{GB - 1, 2, "1024 MB"},
                      Case{GB, 2, "1 GB"},
                      Case{3 * GB + GB / 4, 2, "3.25 GB"},
                      Case{TB - 1, 0, "1024 GB"},
                      Case{TB, 0, "1 TB"},
                      Case{5 * (1ULL << 50), 0, "5120 TB"},  // no unit above TB
                      Case{1ULL << 60, 0, "1.04858e+06 TB"},
                      Case{std::numeric_limits<std::uint64_t>::max(), 2, "1.67772e+07 TB"},
                      Case{1536, 400, "1.5 KB"}));  // absurd decimals still give a number

class FormatBitsTest : public ::testing::TestWithParam<Case> {};

TEST_P(FormatBitsTest, WritesBitsAsWholeBytes) {
  EXPECT_EQ(ByteFormatter().formatBits(GetParam().count, GetParam().decimals), GetParam().text)
      << GetParam().count << " bits";
}

// 80000 bits are 10000 bytes, and 10000 / 1024 = 9.7656, written 9.77. One bit below 8 KB still
// leaves 1023 whole bytes.
INSTANTIATE_TEST_SUITE_P(Boundaries, FormatBitsTest,
                         ::testing::Values(Case{7, 2, "0 B"},  // the remainder is dropped
                                           Case{8000, 2, "1000 B"},
                                           Case{8 * KB - 1, 2, "1023 B"},
                                           Case{8 * KB, 2, "1 KB"},
                                           Case{80000, 2, "9.77 KB"}));

// A program-wide locale with its own separators must not change the texts.
struct CommaPunctuation : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // Groups of three digits, so a formatter that followed this locale would write "1.024 KB" and
  // "1,5 KB".
  std::string do_grouping() const override { return "\3"; }
};

TEST(ByteFormatterLocale, TextsIgnoreTheGlobalLocale) {
  // The new locale takes ownership of the facet, so nothing here deletes it.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
  std::string grouped = ByteFormatter().formatBytes(MB - 1, 1);
  std::string fraction = ByteFormatter().formatBytes(1536, 1);
  // Put back before the checks, so that neither their messages nor later tests run under the
  // altered locale.
  std::locale::global(previous);
  EXPECT_EQ(grouped, "1024 KB");
  EXPECT_EQ(fraction, "1.5 KB");
}

}  // namespace
