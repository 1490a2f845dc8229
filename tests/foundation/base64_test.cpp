/*
 * Checks a Base64 codec that offers a lenient and a strict way to decode. One table of known pairs
 * is run through encoding and both decoders, and further tables hold texts that must be refused.
 * The lenient decoder skips blanks and line breaks and answers invalid text with an empty result,
 * while the strict one refuses both and says so with an empty optional.
 */
#include "foundation/crypto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using SSLhelper::base64;

// The bytes are a std::string because they may contain NUL, in which case the row passes the
// length explicitly. As an example of the alphabet's end, fb ff bf splits into the six-bit values
// 62, 63, 62, 63, written "+/+/".
struct Vector {
  const char* shows;
  std::string bytes;
  std::string text;
};

// RFC 4648, section 10, and texts that use every corner of the alphabet.
const Vector kVectors[] = {
    {"empty", "", ""},
    {"one byte: two pads", "f", "Zg=="},
    {"two bytes: one pad", "fo", "Zm8="},
    {"a whole group", "foo", "Zm9v"},
    {"group and one byte", "foob", "Zm9vYg=="},
    {"group and two bytes", "fooba", "Zm9vYmE="},
    {"two groups", "foobar", "Zm9vYmFy"},
    {"abc", "abc", "YWJj"},
    {"ab", "ab", "YWI="},
    {"the last two letters of the standard alphabet", "\xfb\xff\xbf", "+/+/"},
    {"zero bytes", std::string("\0\0\0\0", 4), "AAAAAA=="},
    {"all bits set", "\xff\xff\xff", "////"},
};

TEST(Base64Test, PublishedVectorsEncodeAndDecode) {
  base64 codec;
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.shows);
    EXPECT_EQ(codec.encode(v.bytes), v.text);
    EXPECT_EQ(
        codec.encodeBytes(reinterpret_cast<const unsigned char*>(v.bytes.data()), v.bytes.size()),
        v.text);
    EXPECT_EQ(codec.decode(v.text), v.bytes);
  }
}

TEST(Base64Test, LongInputStaysOnOneLineAndComesBack) {
  base64 codec;
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 37);
  // 100 bytes make 34 groups, the last one padded, and 34 * 4 = 136. A line break would add to
  // that.
  EXPECT_EQ(codec.encode(bytes).size(), 136u);

  // Several megabytes, so nothing about the input's length is left to chance.
  std::string large;
  // The length leaves a remainder of 2 when divided by 3, so the text also ends in a padded group.
  // The product stays below 2^31 and does not overflow.
  for (int i = 0; i < 7000001; ++i) large += static_cast<char>(i * 131 + i / 256);
  const std::string text = codec.encode(large);
  EXPECT_EQ(text.size(), (large.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(codec.decode(text), large);
}

TEST(Base64Test, BlanksAndLineBreaksBetweenCharactersAreSkipped) {
  struct Case {
    const char* shows;
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"a line break inside", "Zm9v\nYmFy", "foobar"},
      {"a trailing line break", "YWJj\n", "abc"},
      {"a trailing CR LF", "YWJj\r\n", "abc"},
      {"a leading blank", " YWJj", "abc"},
      {"a blank and a tab inside", "Zm9v YmFy\tZg==", "foobarf"},
      {"a line break between the padding characters", "YWJjZA=\n=", "abcd"},
  };
  base64 codec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(codec.decode(c.text), c.bytes);
  }
}

// Nothing decoded before the fault may come out: "YWJj-Zm9v" must not give "abc". A form feed is
// refused although other blanks are skipped.
TEST(Base64Test, InvalidTextGivesNoBytesAtAll) {
  const struct {
    const char* shows;
    std::string text;
  } cases[] = {
      {"an incomplete group", "YWI"},
      {"an incomplete group after a whole one", "Zm9vYmF"},
      {"a group of padding alone", "===="},
      {"a character outside the alphabet", "Zm9v!mFy"},
      {"the URL-safe alphabet", "-_-_"},
      {"a minus after a whole group", "YWJj-Zm9v"},
      {"padding in the first two places", "Y==="},
      {"a character after padding in a group", "YW=j"},
      {"a pad too few", "YWJjZA="},
      {"surplus padding after a whole group", "YWJj===="},
      {"a group after a padded one", "YWJjZA==Zm9v"},
      {"a NUL byte", std::string("Zm9v\0mFy", 8)},
      {"a byte above 127", "Zm9v\xc3\xa9mF"},
      {"a form feed", "YWJj\fZA=="},
  };
  base64 codec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(codec.decode(c.text), "");
  }
}

TEST(Base64Test, StrictDecodingTakesExactlyTheAlphabetAndSaysWhenItIsNot) {
  base64 codec;
  for (const Vector& v : kVectors) {
    // The strict decoder refuses an empty text, as the first refused row shows, so this pair
    // cannot be used here.
    if (v.text.empty()) continue;
    SCOPED_TRACE(v.shows);
    EXPECT_EQ(codec.decodeStrict(v.text), v.bytes);
  }
  const struct {
    const char* shows;
    std::string text;
  } refused[] = {
      {"an empty text", ""},
      {"an incomplete group", "YWI"},
      {"a line break inside", "Zm9v\nYmFy"},
      {"a blank inside", "Zm9v YmFy"},
      {"the URL-safe alphabet", "-_-_"},
      {"padding in the middle", "YW=j"},
      {"three pads", "Y==="},
      {"a group of padding alone", "===="},
      {"a NUL byte", std::string("Zm9v\0mFy", 8)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(codec.decodeStrict(c.text), std::nullopt);
  }
}

TEST(Base64Test, DecodeBytesReplacesTheListButAnEmptyTextLeavesIt) {
  base64 codec;
  std::vector<unsigned char> bytes = {1, 2, 3, 4, 5};
  codec.decodeBytes("", bytes);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3, 4, 5}));
  codec.decodeBytes("YWI=", bytes);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{'a', 'b'}));
  // Invalid text empties the list, whereas the empty text above leaves the old content in place.
  codec.decodeBytes("!!!!", bytes);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
