// The written JSON forms the page reads, and the bounded reader beside them.

#include "foundation/format/json_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonForms, CompactIsOneLineInKeyOrderEndingInALineFeed) {
  Json::Value value(Json::objectValue);
  value["b"] = "\xC3\xA9";
  // Indexing a null member by number turns it into an array, and a default-built Json::Value is
  // null, hence [1,null].
  value["a"][0] = 1;
  value["a"][1] = Json::Value();
  EXPECT_EQ(json_forms::compact(value), "{\"a\":[1,null],\"b\":\"\\u00e9\"}\n");
  EXPECT_EQ(json_forms::compact(Json::Value()), "null\n");
}

// The one-element array stays on its key's line, and the text ends in a line feed just as the
// compact form does.
TEST(JsonForms, StyledIndentsThreeBlanksALevel) {
  Json::Value value(Json::objectValue);
  value["list"][0] = "x";
  value["n"] = 2;
  EXPECT_EQ(json_forms::styled(value), "{\n   \"list\" : [ \"x\" ],\n   \"n\" : 2\n}\n");
}

// The same root is passed to successive reads, so each result must replace the one before it. Text
// after the first complete value is ignored.
TEST(JsonForms, ReadKeepsWhatItBuiltAndNeverThrows) {
  Json::Value root;
  EXPECT_TRUE(json_forms::read("[1,2] and more", root));
  EXPECT_EQ(root.size(), 2u);
  EXPECT_TRUE(json_forms::read("// a comment\n{\"a\":1}", root));
  EXPECT_EQ(root["a"].asInt(), 1);
  // Empty text fails and leaves root null; the object from the read before must not survive.
  EXPECT_FALSE(json_forms::read("", root));
  EXPECT_TRUE(root.isNull());
  // jsoncpp's own reader throws when its stack limit is passed, so a return of false here shows
  // that deep input is turned into an ordinary failure.
  EXPECT_FALSE(json_forms::read(std::string(100000, '['), root));
}

// Builds depth containers around inside, arrays at even levels and objects at odd ones: nested(3)
// is [{"k":[1]}]. The closers run from the innermost level outwards, so the parity test must match
// the opening loop.
std::string nested(int depth, const std::string& inside = "1") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inside;
  for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

// Depth arrays with nothing in the innermost one: brackets(2) is [[]]. Unlike nested, no scalar is
// ever reached, so the bound has to count a container when it opens.
std::string brackets(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both readers of outside documents stop at kMaxDepth arrays and objects,
// counted by the parser itself: what a comment or a string holds is no
// nesting, and no comment or line end hides a level.
TEST(JsonForms, OutsideDocumentsNestAtMostTheLimit) {
  // The limit is inclusive. Cases that wrap brackets(limit) in an object reach limit + 1 and fail;
  // with brackets(limit - 1) they reach the limit exactly and pass.
  const int limit = json_forms::kMaxDepth;
  struct Case {
    const char* shows;
    std::string text;
    bool accepted;
  } cases[] = {
      {"a scalar at the limit", nested(limit), true},
      {"one level more", nested(limit + 1), false},
      {"far deeper", nested(1000), false},
      {"empty arrays at the limit", brackets(limit), true},
      {"an empty array one level past it", brackets(limit + 1), false},
      {"an empty object one level past it", std::string(limit, '[') + "{}" + std::string(limit, ']'),
       false},
      {"brackets in a string", nested(limit, "\"" + std::string(200, '[') + "\\\"[\""), true},
      {"closers in a string hide no level",
       "{\"s\":\"" + std::string(limit, ']') + "\",\"a\":" + brackets(limit) + "}", false},
      {"text after the first value", "[1]" + std::string(200, '['), true},
      {"a line comment ended by a carriage return",
       "{\"a\"://\r" + brackets(limit) + "\n}", false},
      {"the same at the limit", "{\"a\"://\r" + brackets(limit - 1) + "\n}", true},
      {"a line comment ended by CR LF", "{\"a\"://\r\n" + brackets(limit) + "\n}", false},
      {"a line comment ended by a line feed", "{\"a\"://\n" + brackets(limit) + "\n}", false},
      {"a line comment holding openers", "// {{{{\n" + nested(limit), true},
      {"a block comment holding closers", "{\"a\":/* ]]]] */" + brackets(limit) + "}", false},
      {"a block comment holding openers", "/* [[[[ */" + nested(limit), true},
      {"a block comment over lines", "{\"a\":/* \r\n ] */" + brackets(limit - 1) + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    Json::Value root;
    EXPECT_EQ(json_forms::parse(c.text, root), c.accepted) << c.text;
    EXPECT_EQ(json_forms::read(c.text, root), c.accepted) << c.text;
    // Comments off: the same bound, the comments themselves refused.
    const bool commented = c.text.find("/") != std::string::npos;
    // A slash occurs in this table only as part of a comment, so finding one is enough to tell
    // which cases must now fail. A new case with a slash inside a string would break that test.
    EXPECT_EQ(json_forms::parse(c.text, root, {.allowComments = false}), c.accepted && !commented)
        << c.text;
  }
  std::string errors;
  Json::Value root;
  // The message must name the depth, which tells this refusal from a syntax error. It is checked
  // both with a scalar at the bottom and with an empty array.
  EXPECT_FALSE(json_forms::parse(nested(limit + 1), root, {}, &errors));
  EXPECT_NE(errors.find("nested deeper"), std::string::npos) << errors;
  errors.clear();
  EXPECT_FALSE(json_forms::parse(brackets(limit + 1), root, {}, &errors));
  EXPECT_NE(errors.find("nested deeper"), std::string::npos) << errors;
}

// The portal's and the page's documents are read with the grammar they have
// always had: the depth bound adds no trailing comma, byte-order mark or
// plus sign to it.
TEST(JsonForms, ReadTakesTheDocumentsGrammarAndNoMore) {
  // The three bytes of the UTF-8 byte-order mark: refused by read in front of a document, but
  // ordinary content inside a string.
  const std::string bom = "\xEF\xBB\xBF";
  // read: the documents' grammar; byDefault: parse with jsoncpp's defaults,
  // which the other readers keep.
  struct Case {
    const char* shows;
    std::string text;
    bool read;
    bool byDefault;
  } cases[] = {
      {"a trailing comma in an array", "[1,2,]", false, true},
      {"a trailing comma in an object", "{\"a\":1,}", false, true},
      {"a trailing comma deep inside", "{\"a\":[{\"b\":[1,]}]}", false, true},
      {"a trailing comma before a comment", "[1, // c\n]", false, false},
      {"a byte-order mark before the document", bom + "{\"a\":1}", false, true},
      {"a plus sign as the document", "+1", false, true},
      {"a plus sign in an array", "[1,+2]", false, true},
      {"a plus sign on a fraction in an object", "{\"a\":{\"b\":+2.5}}", false, true},
      {"a plus sign after a comment", "[/* x */ +1]", false, true},
      {"single quotes", "{'a':1}", false, false},
      {"a number as a key", "{1:2}", false, false},
      {"a dropped value", "[1,,2]", false, false},
      {"a plain object", "{\"a\":[1,-2,3.5e+2,true,null,\"x\"]}", true, true},
      {"a plus sign in an exponent", "[1e+5,2E+3]", true, true},
      {"a plus sign and a comma in a string", "{\"a\":\"+1,]\"}", true, true},
      {"a plus sign in a comment", "// +1\n[/* +2, */ 3]", true, true},
      {"a byte-order mark in a string", "[\"" + bom + "\"]", true, true},
      {"text after the first value", "{\"a\":1} +1,]", true, true},
      {"a repeated key", "{\"a\":1,\"a\":2}", true, true},
  };
  // Where the two columns differ, read is the stricter one. The trailing comma before a comment
  // fails in both: the default options take such a comma only when the bracket follows it without
  // a comment.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    Json::Value root;
    EXPECT_EQ(json_forms::read(c.text, root), c.read) << c.text;
    EXPECT_EQ(json_forms::parse(c.text, root), c.byDefault) << c.text;
  }
  Json::Value root;
  // A repeated key is no error; the later value replaces the earlier one, so 2 is expected.
  ASSERT_TRUE(json_forms::read("{\"a\":1,\"a\":2}", root));
  EXPECT_EQ(root["a"].asInt(), 2);
  std::string errors;
  // Passing kDocumentOptions to parse gives the plus-sign refusal that read shows, here with its
  // exact error text.
  EXPECT_FALSE(json_forms::parse("[+1]", root, json_forms::kDocumentOptions, &errors));
  EXPECT_EQ(errors, "a number written with a plus sign");
}

// Each reader keeps its own settings: what one refuses another may take.
TEST(JsonForms, ParseReadsAsItsOptionsSay) {
  // Options a case does not name keep their defaults, so each row shows the effect of one setting.
  // maxDepth is inclusive: with 9, nested(9) passes and nested(10) fails.
  struct Case {
    const char* shows;
    std::string text;
    json_forms::ReadOptions options;
    bool accepted;
  } cases[] = {
      {"text after the value is ignored by default", "[1] x", {}, true},
      {"and refused when extra text fails", "[1] x", {.failIfExtra = true}, false},
      {"comments are allowed by default", "// c\n{\"a\":1}", {}, true},
      {"and refused when not allowed", "// c\n{\"a\":1}", {.allowComments = false}, false},
      {"a scalar is a document by default", "7", {}, true},
      {"but not under a strict root", "7", {.strictRoot = true}, false},
      {"a smaller depth refuses what the default takes", nested(10), {.maxDepth = 9}, false},
      {"and takes its own depth", nested(9), {.maxDepth = 9}, true},
  };
  for (const Case& c : cases) {
    Json::Value root;
    EXPECT_EQ(json_forms::parse(c.text, root, c.options), c.accepted) << c.shows;
  }
}

}  // namespace
