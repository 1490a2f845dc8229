/*
 * Checks that the base64 and hex encoders write NUL-terminated text into the caller's buffer and
 * return its length without the NUL, or -1 when the room is too small. Base64 is held against a
 * fixed table and then against OpenSSL for lengths 0 to 199. The URL form keeps the padding and
 * differs in two characters.
 */
#include "engine/runtime/encode.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Gives the encoder more room than it needs and checks that the NUL stands right after the
// returned length. A refusal becomes a text that no expected value equals, so the comparison
// fails.
std::string encode(int (*fn)(const void*, size_t, char*, size_t), const std::string& data) {
  std::vector<char> out(data.size() * 2 + 8, '#');
  int n = fn(data.data(), data.size(), out.data(), out.size());
  if (n < 0) return "<refused>";
  EXPECT_EQ((size_t)n, strlen(out.data()));
  return std::string(out.data(), (size_t)n);
}

struct Base64Case {
  std::string data;
  const char* standard;
  const char* url;
};

TEST(Base64, EncodesInBothAlphabets) {
  // 0xFB 0xEF 0xBE splits into four 6-bit groups of 62 and three 0xFF bytes into four of 63, the
  // two values where the alphabets differ.
  const Base64Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB", "+w==", "-w=="},
      {"\xFF\xFF", "//8=", "__8="},
      {"\xFB\xEF\xBE", "++++", "----"},
      {"\xFF\xFF\xFF", "////", "____"},
  };
  for (const Base64Case& c : cases) {
    EXPECT_EQ(encode(base64_encode, c.data), c.standard);
    EXPECT_EQ(encode(base64_encode_url, c.data), c.url);
  }
}

TEST(Base64, StandardAlphabetMatchesOpenSsl) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (char& ch : data) ch = (char)rng();
    std::vector<unsigned char> expected(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(expected.data(), (const unsigned char*)data.data(), (int)n);
    std::string want((const char*)expected.data(), (size_t)len);
    EXPECT_EQ(encode(base64_encode, data), want) << n;
    std::string url = want;
    for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    EXPECT_EQ(encode(base64_encode_url, data), url) << n;
  }
}

// The buffer must hold more than 4n/3 + n%3 + 1 bytes and the text with its
// NUL; one byte less is refused and leaves the buffer untouched.
TEST(Base64, RefusesABufferOneByteTooSmall) {
  // For n = 3 the bound is 4 + 0 + 1 = 5, so 6 is the smallest size although 5 bytes would hold
  // the text. For n = 4 it is 5 + 1 + 1 = 7, but 8 characters and the NUL need 9.
  const struct {
    size_t n;
    size_t smallest;
  } cases[] = {{0, 2}, {1, 5}, {2, 6}, {3, 6}, {4, 9}, {5, 10}, {6, 10}, {300, 402}};
  for (const auto& c : cases) {
    std::string data(c.n, 'x');
    std::vector<char> out(c.smallest, '#');
    EXPECT_EQ(base64_encode(data.data(), c.n, out.data(), c.smallest - 1), -1) << c.n;
    EXPECT_EQ(base64_encode_url(data.data(), c.n, out.data(), c.smallest - 1), -1) << c.n;
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(c.smallest, '#')) << c.n;
    EXPECT_EQ(base64_encode(data.data(), c.n, out.data(), c.smallest), (int)((c.n + 2) / 3 * 4))
        << c.n;
  }
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0xAB};
  char out[8];
  memset(out, '#', sizeof out);
  // Two bytes need 2 * 2 + 1 = 5 bytes of room. Even empty input needs one, for the NUL.
  EXPECT_EQ(hex_encode(bytes, 2, out, 4), -1);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(hex_encode(bytes, 2, out, 5), 4);
  EXPECT_STREQ(out, "00ab");
  EXPECT_EQ(hex_encode(bytes, 0, out, 1), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(hex_encode(bytes, 0, out, 0), -1);
}

TEST(Hex, EveryByteValue) {
  unsigned char all[256];
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all[i] = (unsigned char)i;
    char two[3];
    snprintf(two, sizeof two, "%02x", i);
    expected += two;
  }
  std::vector<char> out(513);
  ASSERT_EQ(hex_encode(all, 256, out.data(), out.size()), 512);
  EXPECT_EQ(std::string(out.data()), expected);
}

}  // namespace
