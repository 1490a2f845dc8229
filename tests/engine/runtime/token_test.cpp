/*
 * Exercises the text helpers and the token scanner, mostly by running tables of inputs and
 * expected results through one call. Scanning reports where a token lies in the text and which
 * kind bits it has; token_copy uses that length and those bits to strip delimiters and undouble
 * quotes, while token_get delivers the finished text and a result code in one call. The caller
 * holds the position, and a scan moves it on so that the next call can continue from there.
 * Capacity works both ways: room on entry, characters stored on return.
 */
#include "engine/runtime/token.h"

#include <ctype.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextCase, LowerCasesAsciiLettersOnly) {
  char all[256];
  for (int i = 0; i < 256; ++i) all[i] = (char)i;
  str_to_lower(all, 256);
  for (int i = 0; i < 256; ++i) {
    int want = (i >= 'A' && i <= 'Z') ? i + 32 : i;
    // Plain char may be signed, so the cast brings bytes 128 to 255 back to the value of i before
    // they are compared.
    EXPECT_EQ((unsigned char)all[i], want) << i;
  }
  char text[] = "ABC";
  // A length of zero or less changes nothing. With length 2 below, the third letter keeps its
  // case.
  str_to_lower(text, 0);
  str_to_lower(text, -1);
  EXPECT_STREQ(text, "ABC");
  str_to_lower(text, 2);
  EXPECT_STREQ(text, "abC");
}

TEST(TextCase, TrimMovesTheRestToTheStart) {
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  abc  ", "abc"}, {"abc", "abc"},  {"", ""},         {"   ", ""},
      {"\t\na b\v\f\r", "a b"},          {"x ", "x"},       {" x", "x"},
  };
  for (const auto& c : cases) {
    char buffer[32];
    strcpy(buffer, c.text);
    // The result is the length after trimming. Inner blanks stay and count, so "\t\na b\v\f\r"
    // gives 3.
    EXPECT_EQ(str_trim(buffer), (int)strlen(c.trimmed)) << c.text;
    EXPECT_STREQ(buffer, c.trimmed);
  }
  EXPECT_EQ(str_trim(nullptr), 0);
}

// One token_scan call and its results. The length includes the delimiters: "hello" in double
// quotes has length 7, and the position after it is 7 as well.
struct ScanCase {
  const char* what;
  const char* text;
  int start;
  int flags;
  int offset;  // of the token's first character; -1: no token
  int length;
  int kinds;
  int position;  // after the scan
};

// Kind bits combine. An unclosed double quote gives 0x404, which is 0x04 for the quote plus 0x400
// for the absent closer. A plain token has 0x01 or 0x02 when a blank or comma ended it, and the
// position then lies one past that delimiter: "a,b" under flag 2 has length 1 but position 2.
const ScanCase kScanCases[] = {
    {"double-quoted token stops after its quote", "\"hello\" world", 0, 255, 0, 7, 0x04, 7},
    {"next call skips the blank", "\"hello\" world", 7, 255, 8, 5, 0x100, 13},
    {"nested group", "(a (b) c) rest", 0, 255, 0, 9, 0x10, 9},
    {"group without nesting ends at the first closer", "(a (b) c) rest", 0, 255 | 0x10000, 0, 6,
     0x10, 6},
    {"a comment mark is a plain character", "#comment line", 0, 13, 0, 8, 0x01, 9},
    {"white space only", "   ", 0, 1, -1, 0, 0, 3},
    {"empty text", "", 0, 0, -1, 0, 0, 0},
    {"blanks are not skipped without flag 1", "  x", 0, 0, 0, 3, 0x100, 3},
    {"comma ends and is consumed", "a,b", 0, 2, 0, 1, 0x02, 2},
    {"comma is ordinary without flag 2", "a,b", 0, 1, 0, 3, 0x100, 3},
    {"one blank is consumed", "  x  y", 0, 1, 2, 1, 0x01, 4},
    {"tab ends a plain token", "a\tb", 0, 1, 0, 1, 0x01, 2},
    {"end of text without flags is accepted", "abc", 0, 0, 0, 3, 0x100, 3},
    {"end of text under other flags is not", "abc", 0, 0x04, 0, 3, 0x300, 3},
    {"an enabled opener ends a plain token unconsumed", "ab(cd", 0, 0x20000 | 0x11, 0, 2, 0x300,
     2},
    {"openers do not end a token without 0x20000", "ab(cd", 0, 0x11, 0, 5, 0x100, 5},
    {"doubled quote stays inside", "\"a\"\"b\" x", 0, 0x05, 0, 6, 0x04, 6},
    {"unclosed quote runs to the end", "\"abc", 0, 0x05, 0, 4, 0x404, 4},
    {"single quotes", "'it''s' ok", 0, 0x09, 0, 7, 0x08, 7},
    {"unclosed bracket", "[x [y] z", 0, 0x21, 0, 8, 0x420, 8},
    {"brace group", "{a{b}}c", 0, 0x40, 0, 6, 0x40, 6},
    {"angle group", "<a<b>>c", 0, 0x80, 0, 6, 0x80, 6},
    {"disabled kind reads as plain", "<a> b", 0, 0x01, 0, 3, 0x01, 4},
    {"quoted stretch protects delimiters", "a\"b c\"d e", 0, 0x40001, 0, 7, 0x01, 8},
    {"single-quoted stretch", "a'b,c'd,e", 0, 0x40002, 0, 7, 0x02, 8},
    {"unclosed stretch runs to the end", "a\"b c", 0, 0x40001, 0, 5, 0x100, 5},
    {"start position is honoured", "ab cd", 3, 1, 3, 2, 0x100, 5},
};

TEST(TextLineBreak, FindsACarriageReturnOrLineFeedAnywhere) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"alice", 0},
      {"alice\nquit", 1},
      {"alice\r", 1},
      {"\n", 1},
      {"tab\tand\vform\ffeed", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(str_has_line_break(c.text), c.expected) << (c.text ? c.text : "NULL");
}

TEST(TextSecret, FreeingForgetsTheTextAndAcceptsNone) {
  char* secret = strdup("s3cret");
  // strdup returns a heap block that the callee releases, so the test has no free of its own. The
  // call takes the pointer's address to set it to null, which makes the second call a harmless
  // repeat.
  str_free_secret(&secret);
  EXPECT_EQ(secret, nullptr);
  str_free_secret(&secret);
  EXPECT_EQ(secret, nullptr);
}

TEST(Token, ScanFindsTokenKindAndPosition) {
  for (const ScanCase& c : kScanCases) {
    // Rows without a token expect length 0 and kinds 0, so starting from -1 proves that the scan
    // writes both even then.
    int position = c.start, length = -1, kinds = -1;
    const char* token = token_scan(c.text, &position, c.flags, &length, &kinds);
    if (c.offset < 0) {
      EXPECT_EQ(token, nullptr) << c.what;
    } else {
      // The token is a pointer into the scanned text itself, not a copy, and is not terminated at
      // its end.
      EXPECT_EQ(token, c.text + c.offset) << c.what;
    }
    EXPECT_EQ(length, c.length) << c.what;
    EXPECT_EQ(kinds, c.kinds) << c.what;
    EXPECT_EQ(position, c.position) << c.what;
  }
}

// One token_get call that starts at position 0. The result is 0 for no token, 1 for plain, 2 for
// double-quoted, 3 for single-quoted, 4 for a group and -1 for a refusal.
struct GetCase {
  const char* what;
  const char* text;
  int flags;
  int capacity;
  int result;
  const char* out;
  int position;
};

// A refusal can still deliver text and move the position: "abcdef" with capacity 4 and 0x4000
// returns -1, yet stores "abc" and stops at 6. Without that flag the same cut returns 1. Capacity
// 1 differs, as a token then leaves the position at 0.
const GetCase kGetCases[] = {
    {"double-quoted", "\"hello\" world", 255, 32, 2, "hello", 7},
    {"group keeps inner brackets", "(a (b) c) rest", 255, 32, 4, "a (b) c", 9},
    {"single-quoted undoubles", "'it''s' ok", 255, 32, 3, "it's", 7},
    {"double-quoted undoubles", "\"a\"\"b\"", 255, 32, 2, "a\"b", 6},
    {"brace group", "{x} y", 255, 32, 4, "x", 3},
    {"angle group", "<x>", 255, 32, 4, "x", 3},
    {"plain", "abc def", 255, 32, 1, "abc", 4},
    {"no token", "   ", 255, 8, 0, "", 3},
    {"cut to capacity - 1", "abcdef", 255, 4, 1, "abc", 6},
    {"cut refused", "abcdef", 255 | 0x4000, 4, -1, "abc", 6},
    {"exact fit is not a cut", "abc", 255 | 0x4000, 4, 1, "abc", 3},
    {"unclosed quote", "\"abc", 255, 32, 2, "abc", 4},
    {"unclosed quote refused", "\"abc", 255 | 0x2000, 32, -1, "abc", 4},
    {"unclosed group refused", "(a (b)", 255 | 0x2000, 32, -1, "a (b)", 6},
    {"bad end accepted", "ab(cd", 0x20000 | 0x10, 32, 1, "ab", 2},
    {"bad end refused", "ab(cd", 0x20000 | 0x10 | 0x1000, 32, -1, "ab", 2},
    {"end of text without white-space flag refused", "abc", 0x04 | 0x1000, 32, -1, "abc", 3},
    {"end of text with white-space flag accepted", "abc", 0x01 | 0x1000, 32, 1, "abc", 3},
    {"capacity 1 with a token", "abc", 255, 1, -1, "", 0},
    {"capacity 1 without a token", "  ", 255, 1, 0, "", 2},
};

TEST(Token, GetCopiesTheTokenAndReportsItsKind) {
  for (const GetCase& c : kGetCases) {
    char out[64];
    // The '#' fill makes an absent terminator show up in the string comparison.
    memset(out, '#', sizeof out);
    int position = 0, capacity = c.capacity;
    EXPECT_EQ(token_get(c.text, &position, c.flags, out, &capacity), c.result) << c.what;
    EXPECT_STREQ(out, c.out) << c.what;
    EXPECT_EQ(position, c.position) << c.what;
    // Capacity is compared only for calls that were not refused; it then holds the stored length
    // without the terminator.
    if (c.result >= 0) {
      EXPECT_EQ(capacity, (int)strlen(c.out)) << c.what;
    }
  }
}

TEST(Token, GetWalksThroughALine) {
  const char* line = "ms=41000 si=\"a \"\"b\"\" c\" (x,y) 'q'";
  const struct {
    int result;
    const char* out;
  } expected[] = {{1, "ms=41000"}, {1, "si="}, {2, "a \"b\" c"}, {4, "x,y"}, {3, "q"}, {0, ""}};
  // The position carries over between calls. The first token consumes its blank and leaves 9;
  // "si=" ends at the opening quote and leaves 12, so the quote starts the third token.
  int position = 0;
  for (const auto& e : expected) {
    char out[32];
    // Set afresh for each call, because token_get replaces it with the length it stored.
    int capacity = sizeof out;
    EXPECT_EQ(token_get(line, &position, 255 | 0x20000, out, &capacity), e.result) << e.out;
    EXPECT_STREQ(out, e.out);
  }
}

TEST(Token, GetRefusesMissingOutput) {
  int position = 0, capacity = 8;
  EXPECT_EQ(token_get("abc", &position, 1, nullptr, &capacity), -1);
  char out[8];
  EXPECT_EQ(token_get("abc", &position, 1, out, nullptr), -1);
  capacity = 0;
  EXPECT_EQ(token_get("abc", &position, 1, out, &capacity), -1);
  EXPECT_EQ(position, 0);
}

TEST(Token, CopyInPlaceWritesTheTerminatorOnlyWithoutCapacity) {
  char text[] = "\"a\"\"b\" rest";
  int position = 0, length, kinds;
  const char* token = token_scan(text, &position, 0x05, &length, &kinds);
  ASSERT_EQ(token, text);
  // With no output buffer the token is rewritten where it stands. This is possible because
  // stripping and undoubling only shorten it: six characters become three.
  EXPECT_EQ(token_copy(text, length, kinds, nullptr, nullptr), 1);
  EXPECT_STREQ(text, "a\"b");

  char again[] = "\"a\"\"b\" rest";
  int capacity = 100;
  EXPECT_EQ(token_copy(again, length, kinds, nullptr, &capacity), 1);
  EXPECT_EQ(capacity, 3);
  EXPECT_EQ(std::string(again, 7), "a\"b\"b\" ");  // no terminator, the rest left as it was
}

TEST(Token, CopyToABufferCutsAtCapacity) {
  char token[] = "(abcd)";
  char out[8];
  memset(out, '#', sizeof out);
  int capacity = 2;
  // Capacity here counts characters only, with no room kept for a terminator. Two of the four
  // inner characters fit, so the result is 0 and out[2] keeps its '#'; with capacity 4 the whole
  // text fits and the result is 1.
  EXPECT_EQ(token_copy(token, 6, 0x10, out, &capacity), 0);
  EXPECT_EQ(capacity, 2);
  EXPECT_EQ(std::string(out, 3), "ab#");

  capacity = 4;
  EXPECT_EQ(token_copy(token, 6, 0x10, out, &capacity), 1);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_STREQ(token, "(abcd)");
}

TEST(Token, CopyRefusesBadArguments) {
  char token[] = "abc";
  char out[8];
  int capacity = 8;
  EXPECT_EQ(token_copy(token, -1, 0x100, out, &capacity), -1);
  EXPECT_EQ(token_copy(token, 3, 0x100, out, nullptr), -1);
  capacity = 0;
  EXPECT_EQ(token_copy(token, 3, 0x100, out, &capacity), -1);
  // A capacity that is given must be positive even for a copy in place.
  capacity = -5;
  EXPECT_EQ(token_copy(token, 3, 0x100, nullptr, &capacity), -1);
}

}  // namespace
