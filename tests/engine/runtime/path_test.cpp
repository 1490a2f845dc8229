#include "engine/runtime/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NormalizeCase {
  const char* what;
  const char* path;
  int strip_trailing;
  int backslash_is_separator;
  const char* expected;
  int components;
};

const NormalizeCase kNormalizeCases[] = {
    {"mixed separators and runs, trailing slash stripped", "//a\\b///c/", 1, 1, "/a/b/c", 3},
    {"trailing slash kept when not stripping", "//a\\b///c/", 0, 1, "/a/b/c/", 3},
    {"backslash is a name character when not a separator", "a\\b", 1, 0, "a\\b", 1},
    {"backslash separates when asked", "a\\b", 1, 1, "a/b", 2},
    {"root alone stays root", "/", 1, 1, "/", 1},
    {"a run of separators is the root", "\\\\//", 1, 1, "/", 1},
    {"empty path", "", 1, 1, "", 1},
    {"relative path", "a/b", 1, 1, "a/b", 2},
    {"leading separator does not count", "/a", 0, 1, "/a", 1},
    {"single name with trailing separator", "a/", 1, 1, "a", 1},
};

TEST(PathNormalize, CollapsesSeparatorsAndCountsComponents) {
  for (const auto& c : kNormalizeCases) {
    char out[PATH_NORMALIZE_MAX];
    int count = path_normalize_ex(c.path, out, c.strip_trailing, c.backslash_is_separator);
    EXPECT_STREQ(out, c.expected) << c.what;
    EXPECT_EQ(count, c.components) << c.what;
  }
}

TEST(PathNormalize, CountsWithoutAnOutputBuffer) {
  EXPECT_EQ(path_normalize("/x/y\\z/", nullptr, 1), 3);
}

TEST(PathNormalize, DropsInputBeyondTheWorkingBuffer) {
  std::string longer(3000, 'a');
  char out[PATH_NORMALIZE_MAX];
  EXPECT_EQ(path_normalize(longer.c_str(), out, 1), 1);
  EXPECT_EQ(std::string(out), std::string(PATH_NORMALIZE_MAX - 1, 'a'));
}

TEST(PathIsAbsolute, OnlyALeadingSlashMakesAPathAbsolute) {
  EXPECT_EQ(path_is_absolute("/tmp"), 1);
  EXPECT_EQ(path_is_absolute("tmp/x"), 0);
  EXPECT_EQ(path_is_absolute("\\tmp"), 0);
  EXPECT_EQ(path_is_absolute(""), 0);
  EXPECT_EQ(path_is_absolute(nullptr), 0);
}

struct MatchCase {
  const char* pattern;
  const char* text;
  int expected;
};

const MatchCase kMatchCases[] = {
    {"*.txt", "a.txt", 1},
    {"*.txt", "a.txt.bak", 0},
    {"file??", "file1", 1},
    {"file??", "file12", 1},
    {"file??", "file123", 0},
    {"file??", "file", 1},  // a run of k "?" matches 0 to k characters
    {"[!abc]x", "dx", 1},
    {"[!abc]x", "ax", 0},
    {"[^abc]x", "dx", 1},
    {"[abc]x", "bx", 1},
    {"[abc]x", "x", 0},        // a set needs a character
    {"[a-c]", "b", 0},         // no ranges: "-" is a plain member
    {"[a-c]", "-", 1},
    {"[]a", "a", 0},           // "]" right after "[" ends an empty set
    {"[!]a", "xa", 1},         // the negated empty set takes any character
    {"[abc", "a", 0},          // an unclosed set never matches
    {"a*", "a", 1},
    {"a*", "abc", 1},
    {"a*b", "a", 0},
    {"a*b", "axxb", 1},
    {"a**b", "ab", 1},         // consecutive stars count as one
    {"*?", "", 0},             // a star inside the pattern needs a text character left
    {"*?", "a", 1},
    {"*", "", 1},
    {"", "", 1},
    {"", "a", 0},
    {"\\*", "*", 1},
    {"\\*", "a", 0},
    {"a\\", "a", 0},           // a lone backslash at the end never matches
    {"File", "file", 0},       // case-sensitive
    {"*a?c", "xxabc", 1},
    {"*a?c", "xxac", 1},
};

TEST(PathWildcardMatch, FollowsTheWildcardRules) {
  for (const auto& c : kMatchCases) {
    EXPECT_EQ(path_wildcard_match(c.pattern, c.text), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(PathWildcardMatch, NullArgumentsDoNotMatch) {
  EXPECT_EQ(path_wildcard_match(nullptr, "a"), 0);
  EXPECT_EQ(path_wildcard_match("a", nullptr), 0);
}

// Patterns that make backtracking matchers exponential. With bounded work
// (pattern length x text length steps) these finish at once; a backtracking
// matcher would not finish within the test's lifetime.
TEST(PathWildcardMatch, PathologicalPatternsStayPolynomial) {
  std::string stars_and_a;
  for (int i = 0; i < 60; i++) stars_and_a += "*a";
  std::string text(20000, 'a');
  EXPECT_EQ(path_wildcard_match((stars_and_a + "b").c_str(), text.c_str()), 0);
  EXPECT_EQ(path_wildcard_match((stars_and_a + "*").c_str(), text.c_str()), 1);

  std::string shorter(3000, 'a');
  std::string questions(500, '?');
  EXPECT_EQ(path_wildcard_match((questions + "*" + questions + "b").c_str(), shorter.c_str()), 0);

  std::string long_pattern;
  for (int i = 0; i < 300; i++) long_pattern += "*[ab]";
  long_pattern += "c";
  EXPECT_EQ(path_wildcard_match(long_pattern.c_str(), shorter.c_str()), 0);
}

}  // namespace
