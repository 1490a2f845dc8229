// The update-info document and version numbers: the tables of what a
// document and a version text read as, and which version is newer.

#include <gtest/gtest.h>

#include <string>

#include "framework/process_control/update_info_parser.h"

using namespace UpdateInfoParser;

// Each component is read as a number, so leading zeros vanish: "03.004" becomes "3.4". An empty
// component in the middle counts as 0, while one after a final dot is dropped. The largest value
// accepted is 4294967295. A refused version gives the empty text, the same as empty input.
TEST(VersionNumbers, NormaliseToAtMostThreeComponents) {
  const struct {
    const char* text;
    const char* normal;
  } rows[] = {
      {"2.1.15.200", "2.1.15"},
      {"03.004", "3.4"},
      {"1..2", "1.0.2"},
      {"a1.2", "0.2"},  // a component without digits counts as 0
      {"1.2.", "1.2"},
      {"", ""},
      {" 7. +8", "7.8"},  // as atoi reads: blanks and a plus sign
      {"4294967295", "4294967295"},
      {"4294967296", ""},     // beyond 32 bits: the whole version is refused
      {"1.-1", ""},           // negative: refused
      {"1.2.3.-4", "1.2.3"},  // ignored beyond the third component
      {"99999999999999999999.1", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(normalizeVersion(row.text), row.normal) << '"' << row.text << '"';
    // Normalising twice must change nothing, so callers may pass a version that has already been
    // normalised.
    EXPECT_EQ(normalizeVersion(normalizeVersion(row.text)), normalizeVersion(row.text)) << row.text;
  }
}

// Components compare as numbers, not as text: 10 is more than 9, so "1.10" is newer than "1.9".
// The first difference decides, so "3" beats "2.99.99". A refused version such as "1.-1" ranks
// like the empty one, below every real version in the table, even "0".
TEST(VersionNumbers, CompareComponentByComponentWithMissingOnesAsZero) {
  const struct {
    const char* a;
    const char* b;
    bool newer;
  } rows[] = {
      {"1.10", "1.9", true},     {"1.9", "1.10", false},
      {"1.2", "1.2.0", false},   {"1.2.0", "1.2", false},
      {"2.0", "2.0.0", false},   {"2.0.1", "2.0", true},
      {"1.2.3", "1.2.3", false}, {"", "1.0", false},
      {"1.0", "", true},         {"0", "", true},
      {"", "", false},           {"1.-1", "1.0", false},
      {"1.0", "1.-1", true},     {"4294967295", "4294967294.9.9", true},
      {"3", "2.99.99", true},    {"0.0.1", "0.0.0", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isNewerVersion(row.a, row.b), row.newer) << row.a << " vs " << row.b;
    // Two versions can never each be newer than the other; equal ones, such as "1.2" and "1.2.0",
    // give false both ways.
    EXPECT_FALSE(isNewerVersion(row.a, row.b) && isNewerVersion(row.b, row.a))
        << row.a << " vs " << row.b;
  }
}

// The document is searched as text and not parsed as XML, so a tag has to match letter for letter.
// The two version getters work on a copy without whitespace, which is how "<version >" is found;
// extractTag takes the document as it stands.
TEST(UpdateInfoDocument, ValuesAreTheTextBetweenTheFirstTags) {
  const std::string document =
      "<update>\n"
      "  <minimum-version>\n    1.4\n  </minimum-version>\n"
      "  <version >\n    2.1.0\n  </version>\n"
      "  <file> Brevanto_App_2.1.0.tar.gz </file>\n"
      "  <location attr=\"x\">ignored</location>\n"
      "  <sha256>ABC</sha256><sha256>second</sha256>\n"
      "  <expiry-days> 30 </expiry-days>\n"
      "  <release-notes>https://example/notes&amp;x</release-notes>\n"
      "  <expiry-msg>no end tag";
  EXPECT_EQ(getVersion(document), "2.1.0");       // whitespace inside the tags too
  EXPECT_EQ(getMinimumVersion(document), "1.4");  // not found inside "minimum-version"'s tag
  // The blanks around the value are kept, so whoever needs a bare file name has to strip them.
  EXPECT_EQ(extractTag(document, "file"), " Brevanto_App_2.1.0.tar.gz ");
  EXPECT_EQ(extractTag(document, "location"), "");  // a tag with an attribute is not found
  EXPECT_EQ(extractTag(document, "version"), "");   // only the stripped document has "<version>"
  // With two elements of the same name the first one wins.
  EXPECT_EQ(extractTag(document, "sha256"), "ABC");
  EXPECT_EQ(extractTag(document, "release-notes"), "https://example/notes&amp;x");  // no decoding
  // Without an end tag the value runs to the end of the document.
  EXPECT_EQ(extractTag(document, "expiry-msg"), "no end tag");
  EXPECT_EQ(extractTag(document, "missing"), "");
  // All six ASCII whitespace characters go, and the byte 0x80 stays, so text beyond ASCII is not
  // damaged.
  EXPECT_EQ(removeWhitespace(" a\tb\nc\vd\fe\rf \x80"), "abcdef\x80");
}

// Reading stops at the first character that is no digit, so "7days" gives 7. No digits at all, or
// a value too large for an int such as 12345678901, gives -1. An element that really holds -1
// therefore looks the same as an unreadable one, while -5 comes through as it is.
TEST(UpdateInfoDocument, IntegerElements) {
  const struct {
    const char* value;
    int expected;
  } rows[] = {
      {" 30 ", 30},        {"7days", 7}, {"", -1},   {"days", -1},
      {"12345678901", -1}, {"-1", -1},   {"-5", -5},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(getIntTag(std::string("<expiry-days>") + row.value + "</expiry-days>", "expiry-days"),
              row.expected)
        << row.value;
  }
}

TEST(UpdateArtefact, FileNamesFollowTheStrictPattern) {
  const struct {
    const char* name;
    const char* version;
    bool accepted;
  } rows[] = {
      {"Brevanto_App_2.1.0.tar.gz", "2.1.0", true},
      {"Brevanto_App_2.1.tar.gz", "2.1", true},
      {"Brevanto_App_2.1.0.tar.gz", "2.1", false},  // the name must carry the offered version
      {"Brevanto_App_2.1.0.tar.gz", "2.2.0", false},
      {"../Brevanto_App_2.1.0.tar.gz", "2.1.0", false},
      {"Brevanto_App_../2.1.0.tar.gz", "2.1.0", false},
      {"Brevanto_App_2.1.0.tar.gz/..", "2.1.0", false},
      {"Brevanto_App_.tar.gz", "", false},
      {"Brevanto_App_2..1.tar.gz", "2.0.1", false},
      {"Brevanto_App_1.2.3.4.tar.gz", "1.2.3", false},
      {"Brevanto_App_-1.tar.gz", "4294967295", false},
      {"Brevanto_App_2.1.0.zip", "2.1.0", false},
      {"brevanto_app_2.1.0.tar.gz", "2.1.0", false},
      {" Brevanto_App_2.1.0.tar.gz", "2.1.0", false},
      {"Brevanto_App_2.1.0.tar.gz\n", "2.1.0", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isUpdateFileName(row.name, row.version), row.accepted) << '"' << row.name << '"';
  }
  // A location is a relative path of plain folder names, and the empty one is allowed. Empty, "."
  // and ".." segments are refused, as are backslashes, line feeds and the characters with a
  // meaning in a URL: "?", "#" and "%". A blank inside a name is fine.
  const struct {
    const char* location;
    bool accepted;
  } locations[] = {
      {"", true},        {"releases", true}, {"releases/linux 64", true},
      {"../etc", false}, {"a/../b", false},  {"a/./b", false},
      {"/abs", false},   {"a//b", false},    {"a/", false},
      {"a?b=c", false},  {"a#b", false},     {"a%2e%2e", false},
      {"a\\b", false},   {"a\nb", false},
  };
  for (const auto& row : locations) {
    EXPECT_EQ(isSafeLocation(row.location), row.accepted) << '"' << row.location << '"';
  }
}
