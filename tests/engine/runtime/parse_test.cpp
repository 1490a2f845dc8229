/*
 * Runs tables of texts through four decimal integer parsers and one that scales a decimal by a
 * power of ten; all return 0 on success and -1 on refusal. The output is preset to a marker before
 * each row, so a refused row also proves that nothing was written. The integer parsers read an
 * empty text as zero, whereas the scaling parser refuses it.
 */
#include "engine/runtime/parse.h"

#include <string.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// One row per text: whether each parser accepts it and what it reads.
struct IntCase {
  const char* text;
  bool ok;
  // Read only when ok is true; refused rows are compared with the marker instead.
  long long value;  // for the signed parsers
};

const int32_t kUntouched32 = 0x5A5A5A5A;

// The digits are measured against 2147483647 without their sign, so the type's minimum is refused
// although it would fit. Length counts separately: eleven digits are too many even when the value
// is 1.
TEST(DecimalParse, Int32AcceptsOnlyStrictDigitsInRange) {
  const IntCase cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"-7", true, -7},
      {"2147483647", true, 2147483647},
      {"-2147483647", true, -2147483647},
      {"0000000001", true, 1},          // ten digits, below the limit
      {"2147483648", false, 0},
      {"-2147483648", false, 0},        // the digit string is above the limit
      {"9999999999", false, 0},
      {"00000000001", false, 0},        // eleven digits
      {"+1", false, 0},
      {"1 ", false, 0},
      {" 1", false, 0},
      {"--1", false, 0},
      {"1-", false, 0},
      {"12a", false, 0},
      {"0x10", false, 0},
      {"", true, 0},
      {"-", true, 0},
  };
  for (const IntCase& c : cases) {
    int32_t v = kUntouched32;
    EXPECT_EQ(parse_int32(c.text, &v), c.ok ? 0 : -1) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : kUntouched32) << c.text;
  }
}

TEST(DecimalParse, Int64AcceptsOnlyStrictDigitsInRange) {
  const IntCase cases[] = {
      {"9223372036854775807", true, 9223372036854775807LL},
      {"-9223372036854775807", true, -9223372036854775807LL},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", false, 0},
      {"10000000000000000000", false, 0},
      {"2147483648", true, 2147483648LL},
      {"-", true, 0},
      {"", true, 0},
      {"+5", false, 0},
      {"5.0", false, 0},
  };
  for (const IntCase& c : cases) {
    // 77 is not an expected value in this table, so an unwanted write cannot pass for an untouched
    // output.
    int64_t v = 77;
    EXPECT_EQ(parse_int64(c.text, &v), c.ok ? 0 : -1) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 77) << c.text;
  }
}

struct UintCase {
  const char* text;
  bool ok;
  unsigned long long value;
};

// No sign is accepted at all, so a lone "-" is refused here while the signed parsers read it as
// zero.
TEST(DecimalParse, Uint32AcceptsOnlyStrictDigitsInRange) {
  const UintCase cases[] = {
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},
      {"0", true, 0},
      {"", true, 0},
      {"-1", false, 0},
      {"-", false, 0},
      {"+1", false, 0},
      {"42 ", false, 0},
  };
  for (const UintCase& c : cases) {
    uint32_t v = 77;
    EXPECT_EQ(parse_uint32(c.text, &v), c.ok ? 0 : -1) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 77u) << c.text;
  }
}

// Twenty digits are the most allowed, leading zeros included. Twenty nines pass that length yet
// exceed the range; an unchecked sum would wrap to 7766279631452241919, so the parser has to
// detect the overflow itself.
TEST(DecimalParse, Uint64AcceptsOnlyStrictDigitsInRange) {
  const UintCase cases[] = {
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"018446744073709551615", false, 0},
      {"09999999999999999999", true, 9999999999999999999ull},
      {"", true, 0},
      {"-0", false, 0},
  };
  for (const UintCase& c : cases) {
    uint64_t v = 77;
    EXPECT_EQ(parse_uint64(c.text, &v), c.ok ? 0 : -1) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 77u) << c.text;
  }
}

// Null differs from the empty text, which parse_int32 and parse_uint64 accept as zero.
TEST(DecimalParse, NullTextIsRefused) {
  int32_t a = 1;
  uint64_t b = 1;
  double d = 1;
  EXPECT_EQ(parse_int32(nullptr, &a), -1);
  EXPECT_EQ(parse_uint64(nullptr, &b), -1);
  EXPECT_EQ(parse_decimal_exp(nullptr, 0, &d), -1);
}

struct ExpCase {
  std::string text;
  int exponent;
  bool ok;
  double value;
};

// The exponent is a separate argument, so "12.5" with 3 gives 12500, while a text with its own
// exponent, such as "1e3", is refused. The length limit includes the added exponent: 254 ones are
// refused for length, although the number would be finite.
TEST(DecimalParse, DecimalWithExponentScalesTheText) {
  const ExpCase cases[] = {
      {"12.5", 3, true, 12500},
      {"-1.5", 2, true, -150},
      {"7", 0, true, 7},
      {"12.", 1, true, 120},
      {".5", 1, true, 5},
      {"1024", -3, true, 1.024},
      {"1.2.3", 0, false, 0},
      {"1e3", 0, false, 0},
      {"+1", 0, false, 0},
      {" 1", 0, false, 0},
      {"", 0, false, 0},
      {"-", 0, false, 0},
      {".", 0, false, 0},
      {"1", 400, false, 0},  // not a finite number
      {std::string(253, '1'), 0, true, 0},   // 253 + "e0" = 255 characters
      {std::string(254, '1'), 0, false, 0},  // 256 characters
  };
  for (const ExpCase& c : cases) {
    double v = -42;
    EXPECT_EQ(parse_decimal_exp(c.text.c_str(), c.exponent, &v), c.ok ? 0 : -1) << c.text;
    // An accepted row whose value is 0 has only its return code checked, which spares the table
    // from spelling out the value of 253 ones.
    if (!c.ok) {
      EXPECT_EQ(v, -42) << c.text;
    } else if (c.value != 0) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
