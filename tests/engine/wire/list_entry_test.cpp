// List texts: entries split at the strongest separator present, escapes
// decoded, cut entries measured, and escaped names that read back whole.
#include "engine/wire/list_entry.h"

#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Drives the list functions with short texts and compares entries, lengths and return values. A
// text is walked by passing the returned pointer back in until it is null, and the escape test
// feeds its output through the same walk to prove that names survive. Capacity goes in as the
// buffer size and comes out as the full decoded length, so it must be set again before another
// call. In the literals a doubled backslash stands for one backslash in the text.
struct ListCase {
  const char* text;
  std::vector<std::string> entries;
};

// Lets a failing parameterized case print its text instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ListCase& c) {
  return out << '"' << c.text << '"';
}

class ListNextEntryTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListNextEntryTest, SplitsAtTheStrongestSeparatorPresent) {
  std::vector<std::string> found;
  char entry[64];
  size_t capacity = sizeof(entry);
  // A null return means that no entry was found, not that the last one was reached: after "single"
  // the pointer is still non-null, and the next call ends the loop. Trailing separators therefore
  // add no empty entries.
  for (const char* p = list_next_entry(GetParam().text, entry, &capacity); p;
       capacity = sizeof(entry), p = list_next_entry(p, entry, &capacity))
    found.push_back(entry);
  EXPECT_EQ(found, GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(Texts, ListNextEntryTest,
                         ::testing::Values(ListCase{"a\\\\nb", {"a", "b"}},
                                           ListCase{"a\\nb", {"a", "b"}},
                                           ListCase{"a\\nb\\\\nc", {"a\\nb", "c"}},
                                           ListCase{"a\nb\n\n", {"a", "b"}}, ListCase{"", {}},
                                           ListCase{"single", {"single"}},
                                           // Escaped backslash, CR and LF come back whole,
                                           // also beside the separator and in upper case.
                                           ListCase{"a\\x5cnb\\\\nc\\x0d\\x0A", {"a\\nb", "c\r\n"}},
                                           ListCase{"end\\x5c\\\\nx", {"end\\", "x"}},
                                           // Any other backslash is itself.
                                           ListCase{"c:\\x41\\dir\\x5", {"c:\\x41\\dir\\x5"}}));

TEST(ListNextEntry, CutsAndMeasuresTheDecodedEntry) {
  char entry[4];
  size_t capacity = sizeof(entry);
  // Seven characters remain once the escape is decoded, so 7 is reported although the buffer holds
  // three and a NUL.
  const char* next = list_next_entry("a\\x5cbcdef\nz", entry, &capacity);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(entry, "a\\b");
  EXPECT_EQ(capacity, 7u);
}

TEST(ListEscapeEntry, EscapedEntryReadsBackAsItWas) {
  const char* names[] = {"plain.txt", "back\\slash", "two\\nlines", "cr\rlf\n", "\\x5c"};
  for (const char* name : names) {
    char escaped[64];
    size_t length = list_escape_entry(name, escaped, sizeof escaped);
    EXPECT_EQ(length, strlen(escaped));
    EXPECT_EQ(strchr(escaped, '\n'), nullptr);
    // The same escaped name stands on both sides of the separator, so an ending or a beginning
    // that blends with it would spoil one of the two reads.
    std::string list = std::string(escaped) + LIST_ENTRY_SEPARATOR + escaped;
    char entry[64];
    size_t capacity = sizeof entry;
    const char* next = list_next_entry(list.c_str(), entry, &capacity);
    EXPECT_STREQ(entry, name);
    capacity = sizeof entry;
    ASSERT_NE(list_next_entry(next, entry, &capacity), nullptr);
    EXPECT_STREQ(entry, name);
  }
  char cut[6];
  // The backslash becomes four characters, which makes 8 in full. Five characters fit before the
  // NUL, but "ab\x5" would be a broken escape, so the copy stops after "ab".
  EXPECT_EQ(list_escape_entry("ab\\cd", cut, sizeof cut), 8u);
  EXPECT_STREQ(cut, "ab") << "an escape is never cut in half";
}

TEST(ListNextEntry, ReportsTheFullLengthOfACutEntry) {
  char entry[4];
  size_t capacity = sizeof(entry);
  const char* next = list_next_entry("abcdefgh\nz", entry, &capacity);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(entry, "abc");
  EXPECT_EQ(capacity, 8u);
  EXPECT_STREQ(next, "z");
}

TEST(ListDecodeEntry, DecodesOnlyTheGivenLengthAndMeasuresWhatItCuts) {
  struct Case {
    const char* shows;
    const char* text;
    size_t length;
    size_t capacity;
    const char* decoded;
    size_t full;
  } cases[] = {
      {"escapes inside the length", "a\\x5cb\\x0Ac", 11, 16, "a\\b\nc", 5},
      {"an escape the length cuts stays as text", "ab\\x5c", 5, 16, "ab\\x5", 5},
      {"a cut copy still measures the whole entry", "abcdef", 6, 4, "abc", 6},
      {"nothing beyond the length is read", "abc\\\\nrest", 3, 16, "abc", 3},
  };
  for (const Case& c : cases) {
    char out[16];
    // The length counts encoded characters: 11 in the first row shrink to 5 decoded ones. In the
    // second row 5 cuts off the escape's last digit, so its start is kept as plain text.
    EXPECT_EQ(list_decode_entry(c.text, c.length, out, c.capacity), c.full) << c.shows;
    EXPECT_STREQ(out, c.decoded) << c.shows;
  }
  EXPECT_EQ(list_decode_entry("a\\x0db", 6, nullptr, 0), 3u) << "measuring needs no buffer";
}

}  // namespace
