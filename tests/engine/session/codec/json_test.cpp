/*
 * Runs tables of JSON texts through the tree parser and the character-fed streaming parser, and
 * compares return codes, trees, positions and events with fixed expectations. Tree tests mostly go
 * through parse(), which wraps json_parse_string, checks that a root is stored exactly when the
 * code is 0, and either hands it to a Tree or releases it at once. Results are then read with
 * item(), string_of() and json_iter, which return borrowed pointers that last as long as the Tree.
 * The streaming tests push bytes into a json_parser through feed(), while Recorder, as its
 * callback, collects Events for comparison.
 */
#include "engine/session/codec/json.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr give up a parsed root through json_value_release, so a test that leaves early
// through an ASSERT still releases its tree.
struct ValueRelease {
  void operator()(json_value* v) const { json_value_release(v); }
};
using Tree = std::unique_ptr<json_value, ValueRelease>;

// The struct is not zeroed, so both fields have to be set. 25 is also the limit that applies with
// null options, which leaves comment handling as the one difference from the defaults.
json_parse_options comments_on() {
  json_parse_options o;
  o.max_depth = 25;
  o.allow_comments = 1;
  return o;
}

// Returns the parser's code. The length is passed explicitly, so NUL bytes inside text reach the
// parser instead of ending the input. With a null tree the caller wants the code alone, and the
// root is released here.
int parse(const std::string& text, Tree* tree = nullptr, const json_parse_options* options = nullptr,
          json_parse_position* position = nullptr) {
  // Starts as null so that the check below can tell whether a failed parse stored something.
  json_value* root = nullptr;
  int rc = json_parse_string(&root, text.data(), text.size(), options, position);
  if (rc != 0) {
    EXPECT_EQ(root, nullptr) << "nothing is stored on failure: " << text;
  } else {
    EXPECT_NE(root, nullptr) << text;
  }
  if (tree != nullptr) {
    // After a failure root is null, so the caller's Tree ends up empty and has to be checked
    // before it is read.
    tree->reset(root);
  } else {
    json_value_release(root);
  }
  return rc;
}

int code_of(const json_value* v) { return v->type->code; }

// Borrows an element, which the array goes on owning. The checks are EXPECT because googletest's
// ASSERT macros return without a value and so cannot be used in a function that returns one.
json_value* item(const json_value* array, uint32_t i) {
  EXPECT_EQ(code_of(array), JSON_TYPE_ARRAY);
  EXPECT_LT(i, array->data.array.count);
  return array->data.array.items[i];
}

std::string string_of(const json_value* v) {
  EXPECT_EQ(code_of(v), JSON_TYPE_STRING);
  return std::string(json_string_chars(v->data.string), v->data.string->length);
}

// Writes all the openers first and then all the closers: nested(2, "[", "]") gives "[[]]".
std::string nested(int depth, const char* open, const char* close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// depth objects, each but the innermost holding the next under "a".
std::string nested_objects(int depth) {
  // Each opener {"a": is five characters long, so (depth - 1) * 5 is the point between openers and
  // closers where the innermost {} belongs. For depth 3 that is offset 10, giving {"a":{"a":{}}}.
  // The depth must be at least 1.
  return nested(depth - 1, "{\"a\":", "}").insert((size_t)(depth - 1) * 5, "{}");
}

// ---- Grammar ----

struct GrammarCase {
  // A std::string and not a char pointer, so that a row can carry a NUL byte by giving its length.
  std::string text;
  int code;
  const char* shows;
};

// The code depends on where a character is refused and not just on which one it is. A plus sign
// gives 17 directly after the opening bracket but 11 after a comma, and a trailing comma gives 11
// in an array but 18 in an object, where a key has to follow.
TEST(JsonGrammar, AcceptsAndRefusesDocumentsAsPeersExpect) {
  const GrammarCase cases[] = {
      {"{}", 0, "empty object"},
      {"[]", 0, "empty array"},
      {" \t\r\n[ 1 , \"a\" , true , false , null ]\n ", 0, "blanks around everything"},
      {"{\"a\":{\"b\":[{}]},\"c\":[]}", 0, "nesting of both kinds"},
      {"[1.]", 0, "a fraction point without digits"},
      {"[1.e5]", 0, "an exponent after a bare point"},
      {"[0.e5]", 0, "0 with a bare point takes an exponent"},
      {"[0.0e5]", 0, "0.0 takes an exponent"},
      {"[-0.5E-3, 12e+2, 7E9]", 0, "exponent forms"},
      {"[\"\xC3\xA9\xFF\x80\"]", 0, "bytes from 0x80 pass through strings unchecked"},
      {"12", 11, "a top-level scalar"},
      {"\"s\"", 11, "a top-level string"},
      {"x", 2, "one character is refused before parsing"},
      {"  ", 10, "only blanks: no value"},
      {"] ", 17, "a closing bracket at the start"},
      {"}{", 17, "a closing brace at the start"},
      {"[}", 17, "closing brace in an array"},
      {"{]", 17, "closing bracket in an object"},
      {"[1}", 17, "mismatched close after a value"},
      {"{}]", 17, "a closing bracket after the document"},
      {"[+1]", 17, "a plus sign after the opening bracket"},
      {"[.5]", 17, "a point after the opening bracket"},
      {"[True]", 17, "a capital letter after the opening bracket"},
      {"[\x80]", 17, "a high byte after the opening bracket"},
      {"[1,+1]", 11, "a plus sign after a comma"},
      {"[1,]", 11, "trailing comma in an array"},
      {"[1,True]", 11, "a capital letter after a comma"},
      {"[1 2]", 11, "two values without a comma"},
      {"{\"a\":}", 11, "no value after the colon"},
      {"{\"a\":1} x", 11, "text after the document"},
      {std::string("[1]\0", 4), 11, "a NUL byte after the document"},
      {"[0e5]", 15, "an exponent on a bare 0"},
      {"[-0e1]", 15, "an exponent on a bare -0"},
      {"[-]", 15, "a minus alone"},
      {"[-a]", 15, "a minus before a letter"},
      {"[01]", 15, "a leading zero"},
      {"[1.2.3]", 15, "two points"},
      {"[1e]", 15, "an exponent without digits"},
      {"[1e+]", 15, "an exponent sign without digits"},
      {"[1x]", 15, "a letter right after a number"},
      {"[tru]", 12, "a short true"},
      {"[nulL]", 12, "a misspelt null"},
      {"[falsy]", 12, "a misspelt false"},
      {"{,}", 18, "a comma where a key belongs"},
      {"{1:2}", 18, "a number as key"},
      {"{\"a\":1,}", 18, "trailing comma in an object"},
      {"{\"a\" 1}", 19, "no colon after a key"},
      {"{\"a\",1}", 19, "a comma after a key"},
      {"[/* c */1]", 17, "a comment without the option"},
      {"[1]/**/", 11, "a comment after the document without the option"},
  };
  // EXPECT keeps the loop going, so one wrong row does not hide the results of the rows after it.
  for (const GrammarCase& c : cases) EXPECT_EQ(parse(c.text), c.code) << c.shows << ": " << c.text;
}

TEST(JsonGrammar, RefusesControlCharactersAndBadEscapesInStrings) {
  // The rows with a control byte and a NUL give explicit lengths, 4 and 6. Built from a plain
  // literal, the NUL row would end after the letter a and test a truncated text instead.
  const GrammarCase cases[] = {
      {"[\"a\tb\"]", 11, "a raw tab"},
      {"[\"a\nb\"]", 11, "a raw line feed"},
      {"[\"a\rb\"]", 11, "a raw carriage return"},
      {std::string("[\"a\x01", 4) + "\"]", 11, "a control byte"},
      {std::string("[\"a\0\"]", 6), 11, "a NUL byte"},
      {"[\"\\q\"]", 11, "an unknown escape"},
      {"[\"\\U0041\"]", 11, "an upper-case u escape"},
      {"[\"\\u12G4\"]", 14, "a non-hexadecimal digit"},
      {"[\"\\uDE00\"]", 14, "a lone low surrogate"},
      {"[\"\\uD83Dx\"]", 14, "a high surrogate followed by text"},
      {"[\"\\uD83D\\n\"]", 14, "a high surrogate followed by another escape"},
      {"[\"\\uD83D\\u0041\"]", 14, "a high surrogate followed by a non-surrogate"},
      {"[\"\\uD83D\\uD83D\"]", 14, "two high surrogates"},
      {"[\"\\uD83D\"]", 14, "a high surrogate at the end of the string"},
  };
  for (const GrammarCase& c : cases) EXPECT_EQ(parse(c.text), c.code) << c.shows;
}

TEST(JsonGrammar, DecodesEscapesIntoTheStringBytes) {
  struct Case {
    const char* escaped;
    std::string bytes;
  } cases[] = {
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\/", "/"},
      {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
      {"\\u0041", "A"},
      {"\\u00e9\\u00E9", "\xC3\xA9\xC3\xA9"},
      {"\\u07FF", "\xDF\xBF"},
      {"\\u20AC", "\xE2\x82\xAC"},
      {"\\uFFFF", "\xEF\xBF\xBF"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
      {"a\\u0000b", std::string("a\0b", 3)},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) {
    Tree tree;
    // Has to be an ASSERT: after a failed parse the tree is empty and item() would read through a
    // null pointer.
    ASSERT_EQ(parse(std::string("[\"") + c.escaped + "\"]", &tree), 0) << c.escaped;
    EXPECT_EQ(string_of(item(tree.get(), 0)), c.bytes) << c.escaped;
  }
}

TEST(JsonGrammar, LongStringsGrowTheTokenBuffer) {
  std::string text(20000, 'x');
  Tree tree;
  // The key is 20000 bytes and the value 40000. Both are compared whole below, so bytes lost or
  // repeated while the buffer grows would show.
  ASSERT_EQ(parse("{\"" + text + "\":\"" + text + text + "\"}", &tree), 0);
  json_iter it;
  ASSERT_EQ(json_iter_init(json_object_members(tree.get()), &it), 0);
  json_member* m = json_iter_next(&it);
  ASSERT_NE(m, nullptr);
  // This string is built from the bare pointer, so the comparison also requires a terminating NUL
  // right after the last character.
  EXPECT_EQ(std::string(json_string_chars(json_member_key(m))), text);
  EXPECT_EQ(std::string(json_string_value(json_member_value(m))), text + text);
}

// The limit is inclusive and counts open containers, objects and arrays alike: at a limit of 25
// the 25th is accepted and the 26th gives 16.
TEST(JsonGrammar, NestingIsLimitedByTheDepth) {
  // The first value is the depth limit and the second leaves comments off. The three objects are
  // named because the table keeps pointers to them.
  json_parse_options one = {1, 0};
  json_parse_options zero = {0, 0};
  json_parse_options deep = {300, 0};
  struct Case {
    std::string text;
    const json_parse_options* options;
    int code;
    const char* shows;
  } cases[] = {
      {nested_objects(25), nullptr, 0, "25 objects with the defaults"},
      {nested_objects(26), nullptr, 16, "26 objects with the defaults"},
      {nested(25, "[", "]"), nullptr, 0, "25 arrays"},
      {nested(26, "[", "]"), nullptr, 16, "26 arrays"},
      {"[]", &one, 0, "depth 1 takes one container"},
      {"[[]]", &one, 16, "depth 1 refuses two"},
      {"[[]]", &zero, 16, "depth 0 counts as 1"},
      {nested(300, "[", "]"), &deep, 0, "deeper than the inline stack"},
      {nested(301, "[", "]"), &deep, 16, "one past that"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, nullptr, c.options), c.code) << c.shows;
}

TEST(JsonGrammar, BlockCommentsStandWhereBlanksMayWhenAllowed) {
  json_parse_options options = comments_on();
  const GrammarCase cases[] = {
      {"/* lead */[/*a*/1/*b*/,/*c*/2/*d*/]/* end */", 0, "comments around every token"},
      {"{/**/\"k\"/**/:/**/\"v\"/**/}", 0, "comments around key, colon and value"},
      {"[1]/* ** / * **/", 0, "stars and slashes inside a comment"},
      {"[1]/* open", 17, "an unclosed comment"},
      {"[1]// line", 11, "line comments are not accepted"},
      {"[/x]", 11, "a slash that does not start a comment"},
      {"[\"/* not a comment */\"]", 0, "comment marks inside a string are text"},
  };
  for (const GrammarCase& c : cases) EXPECT_EQ(parse(c.text, nullptr, &options), c.code) << c.shows;

  // The table shows only that the string row is accepted. This second parse shows that the comment
  // marks are kept as text and not dropped.
  Tree tree;
  ASSERT_EQ(parse("[\"/* x */\"]", &tree, &options), 0);
  EXPECT_EQ(string_of(item(tree.get(), 0)), "/* x */");
}

// The text mixes numbers, keywords, an escape, a surrogate pair and both containers, so the cuts
// fall inside each kind of token. Being cut short takes precedence over the token's own error: a
// text ending in "[1,-" gives 17, although "[-]" gives 15.
TEST(JsonGrammar, EveryTruncationOfADocumentIsIncomplete) {
  const std::string text =
      "{\"key\":[1,-2.5e3,true,false,null,\"s\\u00e9\\uD83D\\uDE00\",{\"in\":[]}],\"k2\":0.}";
  // The whole text has to be valid first, or the failures of its prefixes would say nothing about
  // truncation.
  ASSERT_EQ(parse(text), 0);
  // Starts at 2 because a single character is refused with 2 before parsing, which the last line
  // checks on its own.
  for (size_t n = 2; n < text.size(); ++n) {
    EXPECT_EQ(parse(text.substr(0, n)), 17) << text.substr(0, n);
  }
  EXPECT_EQ(parse(text.substr(0, 1)), 2);
}

// ---- Values ----

TEST(JsonValues, NumbersKeepTheirKindAndValue) {
  Tree tree;
  ASSERT_EQ(parse("[1, -1, 1.5, -2.5e3, 1., 9223372036854775807, -9223372036854775808, "
                  "9223372036854775808, -9223372036854775809, 1e400]",
                  &tree),
            0);
  struct Case {
    // The type decides which of the next two fields is compared, and the other one is a filler 0.
    int type;
    int64_t integer;
    double real;
    const char* shows;
  } cases[] = {
      {JSON_TYPE_INTEGER, 1, 0, "integer"},
      {JSON_TYPE_INTEGER, -1, 0, "negative integer"},
      {JSON_TYPE_REAL, 0, 1.5, "real"},
      {JSON_TYPE_REAL, 0, -2500.0, "real with exponent"},
      {JSON_TYPE_REAL, 0, 1.0, "bare point is a real"},
      {JSON_TYPE_INTEGER, INT64_MAX, 0, "largest integer"},
      {JSON_TYPE_INTEGER, INT64_MIN, 0, "smallest integer"},
      {JSON_TYPE_INTEGER, INT64_MAX, 0, "too large saturates"},
      {JSON_TYPE_INTEGER, INT64_MIN, 0, "too small saturates"},
      {JSON_TYPE_REAL, 0, HUGE_VAL, "real overflow is infinite"},
  };
  // Stops the test on a mismatch, because the loop below uses the array's count to index cases.
  ASSERT_EQ(tree->data.array.count, sizeof cases / sizeof cases[0]);
  for (uint32_t i = 0; i < tree->data.array.count; ++i) {
    const json_value* v = item(tree.get(), i);
    EXPECT_EQ(code_of(v), cases[i].type) << cases[i].shows;
    if (cases[i].type == JSON_TYPE_INTEGER) {
      EXPECT_EQ(v->data.integer, cases[i].integer) << cases[i].shows;
    } else {
      // Exact comparison works because 1.5, -2500 and 1 have exact binary forms and infinity
      // equals itself.
      EXPECT_EQ(v->data.real, cases[i].real) << cases[i].shows;
    }
  }
}

// Compares addresses and not contents: these values are not allocated per document but point at
// the library's static objects. A negative zero shares the object of the positive one, for
// integers and reals alike.
TEST(JsonValues, ZeroesEmptyStringsAndKeywordsAreTheSharedConstants) {
  Tree tree;
  ASSERT_EQ(parse("{\"\":[0, -0, 0.0, -0.0, 0.e3, \"\", null, true, false]}", &tree), 0);
  json_iter it;
  ASSERT_EQ(json_iter_init(json_object_members(tree.get()), &it), 0);
  json_member* m = json_iter_next(&it);
  ASSERT_NE(m, nullptr);
  // Keys follow the same rule as values, so an empty key is the shared empty string too.
  EXPECT_EQ(m->key, &json_shared_empty_string);
  EXPECT_STREQ(json_string_chars(json_member_key(m)), "");
  const json_value* expected[] = {
      &json_shared_zero_integer, &json_shared_zero_integer, &json_shared_zero_real,
      &json_shared_zero_real,    &json_shared_zero_real,    &json_shared_empty_string,
      &json_shared_null,         &json_shared_true,         &json_shared_false,
  };
  json_value* array = json_member_value(m);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(item(array, i), expected[i]) << i;
  tree.reset();  // releasing the tree leaves the constants alone
  EXPECT_EQ(json_shared_zero_integer.type->code, JSON_TYPE_INTEGER);
  EXPECT_EQ(json_shared_empty_string.type->code, JSON_TYPE_STRING);
  EXPECT_EQ(json_shared_true.data.boolean, 1);
  // Releases a constant directly and not through a tree. The cast is needed because
  // json_value_release takes a non-const pointer, and the type is read again to show that the
  // constant survived.
  json_value_release(const_cast<json_value*>(&json_shared_null));
  EXPECT_EQ(json_shared_null.type->code, JSON_TYPE_NULL);
}

// Members are neither merged nor replaced when a key comes twice; both remain, in document order,
// with their own values.
TEST(JsonValues, RepeatedKeysGiveSeparateMembersInOrder) {
  Tree tree;
  ASSERT_EQ(parse("{\"a\":1,\"b\":\"x\",\"a\":2}", &tree), 0);
  ASSERT_TRUE(json_is_object(tree.get()));
  json_iter it;
  ASSERT_EQ(json_iter_init(json_object_members(tree.get()), &it), 0);
  std::vector<std::string> keys;
  std::vector<int64_t> numbers;
  for (json_member* m = json_iter_next(&it); m != nullptr; m = json_iter_next(&it)) {
    keys.push_back(json_string_chars(json_member_key(m)));
    json_value* v = json_member_value(m);
    // The -1 marks a value that is not an integer, so the member "b" keeps its place in the list.
    numbers.push_back(code_of(v) == JSON_TYPE_INTEGER ? v->data.integer : -1);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, -1, 2}));
  // An iterator that has reached the end goes on returning null when it is asked again.
  EXPECT_EQ(json_iter_next(&it), nullptr);
}

// A wrong type or a null argument gives null or false from the accessors, while json_iter_init
// reports it by returning 1.
TEST(JsonValues, AccessorsRefuseTheWrongType) {
  Tree tree;
  ASSERT_EQ(parse("[\"s\", 1]", &tree), 0);
  EXPECT_FALSE(json_is_object(tree.get()));
  EXPECT_EQ(json_object_members(tree.get()), nullptr);
  EXPECT_STREQ(json_string_value(item(tree.get(), 0)), "s");
  EXPECT_EQ(json_string_value(item(tree.get(), 1)), nullptr);
  EXPECT_EQ(json_string_value(nullptr), nullptr);
  EXPECT_EQ(json_string_chars(nullptr), nullptr);
  json_iter it;
  EXPECT_EQ(json_iter_init(nullptr, &it), 1);
  // An empty but real member list, so the refusal on the next line can come only from the null
  // iterator.
  json_object members = {nullptr, 0, 0};
  EXPECT_EQ(json_iter_init(&members, nullptr), 1);
  EXPECT_EQ(json_member_value(nullptr), nullptr);
  EXPECT_EQ(json_member_key(nullptr), nullptr);
  EXPECT_FALSE(json_is_object(nullptr));
}

TEST(JsonValues, TheRootHasASingleOwnerAndNestedValuesOneEach) {
  Tree tree;
  ASSERT_EQ(parse("{\"a\":[{\"b\":\"long string\"}], \"n\":5}", &tree), 0);
  // The count records how often containers hold a value and not the caller's hold, so a fresh root
  // has 0. The Tree still releases it exactly once.
  EXPECT_EQ(tree->refcount, 0);
  json_iter it;
  json_iter_init(json_object_members(tree.get()), &it);
  json_member* a = json_iter_next(&it);
  // A key is a string value with a count of its own. This one is not empty, since an empty key
  // would be the shared constant.
  EXPECT_EQ(a->key->refcount, 1);
  json_value* array = json_member_value(a);
  EXPECT_EQ(array->refcount, 1);
  EXPECT_EQ(item(array, 0)->refcount, 1);
}

// Element i holds i + 1, so an element lost or moved while the array grows shows up at its index.
TEST(JsonValues, ManyElementsKeepTheirOrder) {
  std::string text = "[";
  for (int i = 1; i <= 1000; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
  text += "]";
  Tree tree;
  ASSERT_EQ(parse(text, &tree), 0);
  ASSERT_EQ(tree->data.array.count, 1000u);
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(item(tree.get(), i)->data.integer, (int64_t)i + 1);
}

// Each array holds just the next one, so a release that called itself per level would need 65535
// nested calls. The depth has to be raised to the same number for the parser to accept the text.
TEST(JsonValues, VeryDeepTreesAreReleasedWithoutRecursion) {
  json_parse_options options = {65535, 0};
  Tree tree;
  ASSERT_EQ(parse(nested(65535, "[", "]"), &tree, &options), 0);
  const json_value* v = tree.get();
  // The root counts as the first level: for "[[]]" the loop takes one step and ends at 2.
  int depth = 1;
  while (v->data.array.count > 0) {
    v = v->data.array.items[0];
    ++depth;
  }
  EXPECT_EQ(depth, 65535);
  // Releases the array chain here, before the object chain is parsed. That second tree is released
  // inside parse().
  tree.reset();
  EXPECT_EQ(parse(nested_objects(65535), nullptr, &options), 0);
}

// ---- Entry points, positions and readers ----

TEST(JsonParse, ArgumentsAndShortTextsAreRefused) {
  json_value* root = nullptr;
  EXPECT_EQ(json_parse_string(nullptr, "[]", 2, nullptr, nullptr), 1);
  EXPECT_EQ(json_parse_string(&root, nullptr, 2, nullptr, nullptr), 1);
  EXPECT_EQ(json_parse_string(&root, "[", 1, nullptr, nullptr), 2);
  EXPECT_EQ(json_parse_string(&root, "", 5, nullptr, nullptr), 2);
  EXPECT_EQ(json_parse(&root, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(json_parse_string(&root, "[1] trailing", 3, nullptr, nullptr), 0);  // only length counts
  // One release is enough, since the last call is the only one that succeeded and stored a root.
  json_value_release(root);
}

// In the first row the refused x is the ninth character: the offset counts it and is 9, while the
// column counts only what came before it and is 8. Containers count as values too, so the third
// row has five: the outer object, the array, 1, 2 and the inner object.
TEST(JsonParse, PositionTracksLinesColumnsAndTheRefusedCharacter) {
  struct Case {
    std::string text;
    uint32_t start_line;
    uint32_t line, column, offset, error, keys, values;
    const char* shows;
  } cases[] = {
      {"{\"a\":1} x", 0, 1, 8, 9, 11, 1, 2, "the offset counts the refused x"},
      {"[\n1,\n x]", 0, 3, 1, 7, 11, 0, 2, "lines and columns up to the error"},
      {"{\"a\":[1,2],\"b\":{}}\n", 0, 2, 0, 19, 0, 2, 5, "counts of keys and values on success"},
      {"[\n]", 10, 11, 1, 3, 0, 0, 1, "the line starts at the given value"},
  };
  for (const Case& c : cases) {
    json_parse_position position = {};
    position.line = c.start_line;
    EXPECT_EQ(parse(c.text, nullptr, nullptr, &position), (int)c.error) << c.shows;
    EXPECT_EQ(position.line, c.line) << c.shows;
    EXPECT_EQ(position.column, c.column) << c.shows;
    EXPECT_EQ(position.offset, c.offset) << c.shows;
    EXPECT_EQ(position.error, c.error) << c.shows;
    EXPECT_EQ(position.keys, c.keys) << c.shows;
    EXPECT_EQ(position.values, c.values) << c.shows;
  }
}

// Serves the text one byte per call, so every longer token is spread over several reads. Returning
// 0 with a count of 0 means the end of the input; a nonzero return is a failure.
struct ChunkReader {
  std::string text;
  size_t at = 0;
  int fail_at = -1;  // return 42 when asked for this character
  static int read(void* context, char* buffer, size_t* count) {
    ChunkReader* r = static_cast<ChunkReader*>(context);
    if ((int)r->at == r->fail_at) return 42;
    if (r->at >= r->text.size()) {
      *count = 0;
      return 0;
    }
    buffer[0] = r->text[r->at++];
    *count = 1;
    return 0;
  }
};

// Blank or empty input gives 10 here, since json_parse has no length to refuse beforehand. In the
// failing row, character 6 is the quote that closes the key "a", so the parse is given up with two
// containers open and still must not store a root.
TEST(JsonParse, ReaderResultsEndTheParse) {
  struct Case {
    std::string text;
    int fail_at;
    int code;
    const char* shows;
  } cases[] = {
      {"[1,2]", -1, 0, "read to the end"},
      {"", -1, 10, "nothing to read"},
      {" \n ", -1, 10, "only blanks"},
      {"[1,{\"a\":2}]", 6, 42, "the reader's own failure is returned"},
      {"[1,2", -1, 17, "the input ends inside the document"},
  };
  for (const Case& c : cases) {
    ChunkReader reader;
    reader.text = c.text;
    reader.fail_at = c.fail_at;
    json_value* root = nullptr;
    EXPECT_EQ(json_parse(&root, ChunkReader::read, &reader, nullptr, nullptr), c.code) << c.shows;
    EXPECT_EQ(root != nullptr, c.code == 0) << c.shows;
    json_value_release(root);
  }
}

// ---- Streaming parser ----

struct Event {
  // Fields that an event does not use stay empty or 0 and are compared as well, so an unexpected
  // value in one of them fails the test.
  int type;
  std::string text;
  int64_t integer;
  double real;
  bool operator==(const Event& o) const {
    return type == o.type && text == o.text && integer == o.integer && real == o.real;
  }
};

// Found by googletest when a comparison fails, so that the events are printed readably and not as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.type << ",'" << e.text << "'," << e.integer << "," << e.real << "}";
}

// The callback's context. A negative stop_after never stops the parser, and manual_floats must
// match the parser's own setting, because it decides whether the text of a float is read.
struct Recorder {
  std::vector<Event> events;
  int stop_after = -1;
  bool manual_floats = false;
  static int take(void* context, int type, const json_event_data* data) {
    Recorder* r = static_cast<Recorder*>(context);
    Event e{type, "", 0, 0};
    if (data != nullptr) {
      if (type == JSON_EVENT_INTEGER) e.integer = data->integer;
      if (type == JSON_EVENT_FLOAT) e.real = data->real;
      if (type == JSON_EVENT_STRING || type == JSON_EVENT_KEY || (type == JSON_EVENT_FLOAT && r->manual_floats)) {
        // Copies by length, so nothing here relies on the text ending in a NUL.
        e.text.assign(data->text, data->length);
      }
    }
    r->events.push_back(e);
    // A result of 0 stops the parser. With stop_after at 2 the first event gives 1 < 2 and goes
    // on, the second gives 2 < 2 and stops, so the stopping event is recorded too.
    return r->stop_after < 0 || (int)r->events.size() < r->stop_after;
  }
};

// Returns 0 at the first refused character and leaves the rest unread. Iterating as unsigned char
// keeps bytes from 0x80 up at 128 to 255, where a signed char would pass negative numbers.
int feed(json_parser* p, const std::string& text) {
  for (unsigned char c : text) {
    if (!json_parser_char(p, c)) return 0;
  }
  return 1;
}

// The eleven events follow the text from left to right: 3 and 4 open and close the object, 1 and 2
// the array, 11 is the key, and 5, 6, 10, 8, 9 and 7 are the six elements. With manual floats the
// number arrives as written, "25e-1", and the real stays 0.
TEST(JsonStreaming, ReportsEachSyntaxEvent) {
  struct Case {
    bool manual_floats;
    std::vector<Event> expected;
  } cases[] = {
      {false,
       {{3, "", 0, 0}, {11, "k", 0, 0}, {1, "", 0, 0}, {5, "", -12, 0}, {6, "", 0, 2.5}, {10, "s", 0, 0},
        {8, "", 0, 0}, {9, "", 0, 0}, {7, "", 0, 0}, {2, "", 0, 0}, {4, "", 0, 0}}},
      {true,
       {{3, "", 0, 0}, {11, "k", 0, 0}, {1, "", 0, 0}, {5, "", -12, 0}, {6, "25e-1", 0, 0}, {10, "s", 0, 0},
        {8, "", 0, 0}, {9, "", 0, 0}, {7, "", 0, 0}, {2, "", 0, 0}, {4, "", 0, 0}}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    recorder.manual_floats = c.manual_floats;
    json_parser_config config;
    // Has to come before the assignments, because it fills the whole configuration with defaults.
    json_parser_config_init(&config);
    config.callback = Recorder::take;
    config.callback_context = &recorder;
    config.handle_floats_manually = c.manual_floats;
    json_parser* p = json_parser_new(&config);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(feed(p, "{\"k\":[-12,25e-1,\"s\",true,false,null]}"), 1);
    EXPECT_EQ(json_parser_done(p), 1);
    EXPECT_EQ(recorder.events, c.expected);
    json_parser_free(p);
  }
}

TEST(JsonStreaming, StopsWhenTheCallbackSaysSoAndResetsForTheNextDocument) {
  Recorder recorder;
  recorder.stop_after = 2;
  json_parser_config config;
  json_parser_config_init(&config);
  config.callback = Recorder::take;
  config.callback_context = &recorder;
  json_parser* p = json_parser_new(&config);
  ASSERT_NE(p, nullptr);
  // The opening bracket is the first event and the number 1 the second, at which the recorder asks
  // to stop, so the rest of the text is not fed.
  EXPECT_EQ(feed(p, "[1,2]"), 0);
  EXPECT_EQ(json_parser_error(p), JSON_PARSER_STOPPED);
  EXPECT_EQ(json_parser_char(p, ' '), 0);  // the error stays until reset
  EXPECT_EQ(json_parser_reset(p), 1);
  EXPECT_EQ(json_parser_error(p), 0);
  // A reset clears the parser but not the recorder, so the stop count and the old events have to
  // be cleared by hand. The callback stays in place and records three events for "[3]".
  recorder.stop_after = -1;
  recorder.events.clear();
  EXPECT_EQ(feed(p, "[3]"), 1);
  EXPECT_EQ(json_parser_done(p), 1);
  EXPECT_EQ(recorder.events.size(), 3u);
  json_parser_free(p);
}

TEST(JsonStreaming, DoneNeedsACompleteDocument) {
  json_parser* p = json_parser_new(nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(json_parser_done(p), 1);  // nothing read yet
  EXPECT_EQ(feed(p, "[1"), 1);
  EXPECT_EQ(json_parser_done(p), 0);
  EXPECT_EQ(json_parser_error(p), JSON_PARSER_BAD_BRACKET);
  // Errors stay until a reset, so without one the next refusal would say nothing about the
  // character passed.
  json_parser_reset(p);
  // -1 here and 256 below lie just outside the byte range 0 to 255.
  EXPECT_EQ(json_parser_char(p, -1), 0);
  EXPECT_EQ(json_parser_error(p), JSON_PARSER_BAD_CHAR);
  json_parser_reset(p);
  EXPECT_EQ(json_parser_char(p, 256), 0);
  json_parser_free(p);
}

// The limit is inclusive: 127 levels pass and the opening bracket of the 128th is refused.
TEST(JsonStreaming, DepthDefaultsTo127AndNegativeIsUnlimited) {
  struct Case {
    int32_t depth;
    int nesting;
    int ok;
  } cases[] = {{127, 127, 1}, {127, 128, 0}, {-1, 5000, 1}};
  for (const Case& c : cases) {
    json_parser_config config;
    json_parser_config_init(&config);
    EXPECT_EQ(config.depth, 127);
    config.depth = c.depth;
    json_parser* p = json_parser_new(&config);
    ASSERT_NE(p, nullptr);
    int fed = feed(p, nested(c.nesting, "[", "]"));
    EXPECT_EQ(fed, c.ok) << c.nesting;
    if (!c.ok) {
      EXPECT_EQ(json_parser_error(p), JSON_PARSER_TOO_DEEP);
    }
    json_parser_free(p);
  }
}

// Global because the hooks receive no context argument. The test sets it back to 0 for each row.
size_t g_hook_allocations = 0;
void* counting_alloc(size_t size) {
  ++g_hook_allocations;
  return malloc(size);
}
void counting_free(void* block) { free(block); }

// With just one hook set the parser uses neither, since a block taken from one allocator must not
// be returned to another.
TEST(JsonStreaming, AllocationHooksAreUsedOnlyWhenBothAreSet) {
  struct Case {
    bool alloc;
    bool release;
    bool used;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    g_hook_allocations = 0;
    json_parser_config config;
    json_parser_config_init(&config);
    // Lifts the default limit of 127, which the 400 levels below would exceed.
    config.depth = -1;
    config.alloc = c.alloc ? counting_alloc : nullptr;
    config.release = c.release ? counting_free : nullptr;
    json_parser* p = json_parser_new(&config);
    ASSERT_NE(p, nullptr);
    // A long string and deep nesting make the parser grow its buffers.
    EXPECT_EQ(feed(p, nested(400, "[", "]")), 1);
    json_parser_reset(p);
    EXPECT_EQ(feed(p, "[\"" + std::string(10000, 's') + "\"]"), 1);
    json_parser_free(p);
    // Read after the parser is freed, so the count covers its whole life, creation and growth
    // included.
    EXPECT_EQ(g_hook_allocations > 0, c.used);
  }
}

}  // namespace
