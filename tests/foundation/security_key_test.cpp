#include "foundation/crypto/security_key.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/crypto/aes_iv.h"

namespace {

using brevanto::crypto::aes_iv;
using brevanto::crypto::aes_security_key;
using brevanto::crypto::byte_string;
using brevanto::crypto::hex_to_bytes;
using brevanto::crypto::security_key;

constexpr char kTooShort[] = "Invalid length. The length is smaller than the minimum value.";
constexpr char kTooLong[] = "Invalid length. The length is exceeds the maximum value.";

// The exception's text, or "" when none of type E was thrown.
template <typename E, typename F>
std::string thrown(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST(SecurityKeyTest, HexTextsBecomeTheirBytes) {
  struct Case {
    const char* shows;
    std::string text;
    byte_string bytes;
  };
  const Case cases[] = {
      {"both cases and the extremes", "00ff7F", {0x00, 0xff, 0x7f}},
      {"the empty text", "", {}},
      {"every digit",
       "0123456789abcdefABCDEF",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(hex_to_bytes(c.text), c.bytes);
  }
}

TEST(SecurityKeyTest, BadHexIsRefusedAndTheKeyKeepsItsBytes) {
  struct Case {
    const char* shows;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"odd length, before any digit is looked at", "zzz", "Invalid value specified."},
      {"a letter past f", "0g", "Received invalid hex digit"},
      {"a prefix", "0x00", "Received invalid hex digit"},
      {"a blank", "00 1", "Received invalid hex digit"},
      {"a separator", "00:1", "Received invalid hex digit"},
      {"a NUL byte", std::string("0\0", 2), "Received invalid hex digit"},
  };
  security_key key(byte_string{1, 2, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(thrown<std::invalid_argument>([&] { key.set_hex(c.text); }),
              "Error creating encryption key: " + c.error);
    EXPECT_EQ(key.get(), (byte_string{1, 2, 3}));
  }
}

TEST(SecurityKeyTest, AnAesKeyChecksItsSizeOnSetButNotOnSetHex) {
  aes_security_key<32> key;
  key.set_hex(std::string(62, 'a'));
  EXPECT_EQ(key.get().size(), 31u);
  EXPECT_EQ(thrown<std::length_error>([&] { key.validate_key_size(); }), kTooShort);

  // A wrong size is stored all the same, and reported.
  EXPECT_EQ(thrown<std::length_error>([&] { key.set(byte_string(33, 7)); }), kTooLong);
  EXPECT_EQ(key.get(), byte_string(33, 7));
  EXPECT_EQ(thrown<std::length_error>([&] { key.set(byte_string(32, 9)); }), "");
  EXPECT_NO_THROW(key.validate_key_size());

  // Copies hold their own bytes.
  aes_security_key<32> copy = key;
  key.set(byte_string(32, 1));
  EXPECT_EQ(copy.get(), byte_string(32, 9));
}

TEST(AesIvTest, OnlySixteenBytesMakeAnIv) {
  struct Case {
    std::size_t size;
    std::string error;
  };
  const Case cases[] = {{0, kTooShort}, {15, kTooShort}, {16, ""}, {17, kTooLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(thrown<std::length_error>([&] { aes_iv iv(byte_string(c.size, 0)); }), c.error);
  }
}

TEST(AesIvTest, IncrementAddsToTheWholeIvAsOneBigEndianNumber) {
  struct Case {
    const char* shows;
    std::string before;
    std::uint64_t blocks;
    std::string after;
  };
  const Case cases[] = {
      {"by nothing", "00112233445566778899aabbccddeeff", 0, "00112233445566778899aabbccddeeff"},
      {"into the next byte", "000000000000000000000000000000fe", 2,
       "00000000000000000000000000000100"},
      {"a large count", "00000000000000000000000000000000", 0x0123456789abcdefULL,
       "00000000000000000123456789abcdef"},
      {"out of the counter half into the first eight bytes", "0000000000000000ffffffffffffffff", 1,
       "00000000000000010000000000000000"},
      {"a carry through the first eight bytes", "00ffffffffffffffffffffffffffffff", 1,
       "01000000000000000000000000000000"},
      {"round at 2^128", "ffffffffffffffffffffffffffffffff", 3, "00000000000000000000000000000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    aes_iv iv(hex_to_bytes(c.before));
    iv.increment(c.blocks);
    EXPECT_EQ(iv.get(), hex_to_bytes(c.after));
  }
}

TEST(AesIvTest, RandomIvsAreFreshEachTime) {
  const aes_iv first = aes_iv::random();
  const aes_iv second = aes_iv::random();
  EXPECT_EQ(first.get().size(), 16u);
  EXPECT_NE(first.get(), second.get());
}

}  // namespace
