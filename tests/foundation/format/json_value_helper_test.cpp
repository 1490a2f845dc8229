/*
 * Checks typed lookups in a JSON object that fall back to a caller's default, and the log lines
 * they write on the way. One shared document is parsed, a getter is picked by an enum and its
 * result is turned into text, so a single table type serves all the getters. Parameterized suites
 * compare result and log counts; further tests pin the exact messages, the masking of secrets,
 * silence at a higher log level, and the untyped lookup and list conversion. The log capture and
 * logger level must be in place before a getter is called.
 */
#include "foundation/format/json_value_helper.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;

// One member of every JSON kind, as the parser stores them.
const char* const kDocument = R"({
  "string": "text",
  "stringTrue": "TRUE",
  "stringFalse": "False",
  "stringYes": "yes",
  "stringTwo": "2",
  "int": 42,
  "zero": 0,
  "negative": -1,
  "veryNegative": -3000000000,
  "max16": 65535,
  "over16": 65536,
  "over32": 4294967296,
  "maxU64": 18446744073709551615,
  "realWhole": 5.0,
  "realFraction": 2.5,
  "true": true,
  "false": false,
  "null": null,
  "array": ["a", "b"],
  "emptyArray": [],
  "emptyString": "",
  "mixedArray": ["a", 1, "b"],
  "numberArray": [1, 2],
  "object": {"x": 1},
  "password": 123456,
  "passphrase": 7,
  "privateKey": 70000,
  "floatMax": 3.4028234663852886e38,
  "hugeReal": 1e300,
  "hugeNegative": -1e300,
  "justOverFloat": 3.4028236692093846e38
})";

// Uses jsoncpp's default reader settings. A failed parse is reported by a non-fatal EXPECT and the
// function still returns root, so the calling test goes on and may show follow-up failures.
Json::Value parse(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

// Writes a list as [a,b], and an empty one as []. Elements are not quoted, so one that held a
// comma would look like two; the array texts in the document have none.
std::string joined(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
  return text + "]";
}

// %g keeps six significant digits: 42 prints as "42" and the largest float as "3.40282e+38". The
// tables must give their expected text in this form.
std::string shown(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Names the getter a table row calls, since the getters differ in return type and cannot share one
// function pointer. A new entry needs its own case in read below.
enum class Getter { String, Bool, UInt, UInt16, UInt32, Float, StringArray };

// Each getter with a default that no member of the document holds.
std::string read(const JsonValueHelper& helper, Getter getter, const Json::Value& root,
                 const std::string& key) {
  switch (getter) {
    case Getter::String: return helper.getString(root, key, "dflt");
    // The default is true, so a fallback prints just like a stored true. For a number such as
    // "zero" it is the warning that shows the value was refused, and the "false" rows show that a
    // stored value gets through.
    case Getter::Bool: return helper.getBool(root, key, true) ? "true" : "false";
    case Getter::UInt: return std::to_string(helper.getUInt(root, key, 7));
    case Getter::UInt16: return std::to_string(helper.getUInt16(root, key, 7));
    case Getter::UInt32: return std::to_string(helper.getUInt32(root, key, 7));
    case Getter::Float: return shown(helper.getFloat(root, key, 1.5f));
    case Getter::StringArray: return joined(helper.getStringArray(root, key, {"dflt"}));
  }
  return {};
}

// One table row: the getter, the member to read, the result as text and the number of log lines
// expected at each level.
struct GetterCase {
  Getter getter;
  const char* key;
  const char* expected;
  int warnings;
  // Defaults to 0 because only the rows for empty lists expect an INFO line; the others can leave
  // it out.
  int infos = 0;
};

// Members are built in the order written, so the capture and the level are active before the
// helper exists, and they are torn down after it. The document is parsed anew for each row.
class JsonValueHelperTest : public ::testing::TestWithParam<GetterCase> {
 protected:
  LogCapture capture_;
  // TRACE lets INFO and WARN lines through. With a higher level a count of 0 would prove nothing,
  // since the line might only have been filtered out.
  ScopedLoggerLevel level_{"JsonValueHelper", logger::TRACE};
  JsonValueHelper helper_;
  Json::Value root_ = parse(kDocument);
};

TEST_P(JsonValueHelperTest, GivesTheValueOrTheDefaultAndWarnsOnlyForAWrongKind) {
  const GetterCase& c = GetParam();
  EXPECT_EQ(read(helper_, c.getter, root_, c.key), c.expected);
  EXPECT_EQ(capture_.count(logger::WARN), static_cast<std::size_t>(c.warnings))
      << testing::PrintToString(capture_.lines());
  EXPECT_EQ(capture_.count(logger::INFO), static_cast<std::size_t>(c.infos));
  // Each captured line must carry the helper's own logger tag, so a message written through
  // another logger fails the test even when the counts agree.
  for (const std::string& line : capture_.lines()) {
    EXPECT_NE(line.find("[JsonValueHelper-"), std::string::npos) << line;
  }
}

// No conversion to text takes place: 42 is not returned as "42" but gives the default and a
// warning. A missing key gives the default silently, while a member holding null counts as a wrong
// kind.
INSTANTIATE_TEST_SUITE_P(
    String, JsonValueHelperTest,
    ::testing::Values(GetterCase{Getter::String, "string", "text", 0},
                      GetterCase{Getter::String, "missing", "dflt", 0},
                      GetterCase{Getter::String, "int", "dflt", 1},
                      GetterCase{Getter::String, "realFraction", "dflt", 1},
                      GetterCase{Getter::String, "true", "dflt", 1},
                      GetterCase{Getter::String, "null", "dflt", 1},
                      GetterCase{Getter::String, "array", "dflt", 1},
                      GetterCase{Getter::String, "object", "dflt", 1}));

// The texts true and false are accepted in any case, as "TRUE" and "False" show. Numbers are not
// read as booleans, so even 0 gives the default with a warning.
INSTANTIATE_TEST_SUITE_P(
    Bool, JsonValueHelperTest,
    ::testing::Values(GetterCase{Getter::Bool, "true", "true", 0},
                      GetterCase{Getter::Bool, "false", "false", 0},
                      GetterCase{Getter::Bool, "stringTrue", "true", 0},
                      GetterCase{Getter::Bool, "stringFalse", "false", 0},
                      GetterCase{Getter::Bool, "stringYes", "true", 0},  // default, silently
                      GetterCase{Getter::Bool, "missing", "true", 0},
                      GetterCase{Getter::Bool, "zero", "true", 1},
                      GetterCase{Getter::Bool, "int", "true", 1},
                      GetterCase{Getter::Bool, "realWhole", "true", 1},
                      GetterCase{Getter::Bool, "null", "true", 1},
                      GetterCase{Getter::Bool, "array", "true", 1},
                      GetterCase{Getter::Bool, "object", "true", 1}));

// The result is 64 bits wide, so 4294967296 and 18446744073709551615 come back whole. The stored
// kind decides, not the numeric value: 5.0 is a real and is refused although it has no fraction,
// and "2" is a text.
INSTANTIATE_TEST_SUITE_P(
    UInt, JsonValueHelperTest,
    ::testing::Values(GetterCase{Getter::UInt, "int", "42", 0},
                      GetterCase{Getter::UInt, "zero", "0", 0},
                      GetterCase{Getter::UInt, "over32", "4294967296", 0},
                      GetterCase{Getter::UInt, "maxU64", "18446744073709551615", 0},
                      GetterCase{Getter::UInt, "missing", "7", 0},
                      GetterCase{Getter::UInt, "negative", "7", 1},
                      GetterCase{Getter::UInt, "veryNegative", "7", 1},
                      GetterCase{Getter::UInt, "realWhole", "7", 1},
                      GetterCase{Getter::UInt, "stringTwo", "7", 1},
                      GetterCase{Getter::UInt, "true", "7", 1},
                      GetterCase{Getter::UInt, "null", "7", 1},
                      GetterCase{Getter::UInt, "array", "7", 1},
                      GetterCase{Getter::UInt, "object", "7", 1}));

// Each width is tested at its edge: 65535 fits 16 bits and 65536 does not, though it fits 32;
// 4294967296 is the first value past 32 bits. Out-of-range numbers give the default with a warning
// and are never cut down to their low bits.
INSTANTIATE_TEST_SUITE_P(
    UInt16And32, JsonValueHelperTest,
    ::testing::Values(GetterCase{Getter::UInt16, "max16", "65535", 0},
                      GetterCase{Getter::UInt16, "over16", "7", 1},
                      GetterCase{Getter::UInt16, "missing", "7", 0},
                      GetterCase{Getter::UInt16, "negative", "7", 1},
                      GetterCase{Getter::UInt16, "stringTwo", "7", 1},
                      GetterCase{Getter::UInt32, "over16", "65536", 0},
                      GetterCase{Getter::UInt32, "over32", "7", 1},
                      GetterCase{Getter::UInt32, "maxU64", "7", 1},
                      GetterCase{Getter::UInt32, "missing", "7", 0},
                      GetterCase{Getter::UInt32, "realFraction", "7", 1}));

// Integers are accepted here, so 42 reads as 42 without a warning. floatMax is the largest finite
// float and must pass, while justOverFloat is 2^128, the next power of two, and must not.
INSTANTIATE_TEST_SUITE_P(
    Float, JsonValueHelperTest,
    ::testing::Values(GetterCase{Getter::Float, "realFraction", "2.5", 0},
                      GetterCase{Getter::Float, "realWhole", "5", 0},
                      GetterCase{Getter::Float, "int", "42", 0},
                      GetterCase{Getter::Float, "negative", "-1", 0},
                      GetterCase{Getter::Float, "missing", "1.5", 0},
                      GetterCase{Getter::Float, "floatMax", "3.40282e+38", 0},
                      // Beyond the float range: not infinity, the default.
                      GetterCase{Getter::Float, "hugeReal", "1.5", 1},
                      GetterCase{Getter::Float, "hugeNegative", "1.5", 1},
                      GetterCase{Getter::Float, "justOverFloat", "1.5", 1},
                      GetterCase{Getter::Float, "stringTwo", "1.5", 1},
                      GetterCase{Getter::Float, "true", "1.5", 1},
                      GetterCase{Getter::Float, "null", "1.5", 1},
                      GetterCase{Getter::Float, "array", "1.5", 1},
                      GetterCase{Getter::Float, "object", "1.5", 1}));

// Non-text elements are dropped one by one, each with a warning. When all are dropped the result
// is an empty list, not the default: [1, 2] gives [] and two warnings. An empty array, null and an
// empty text give the default with an INFO line instead, and a non-empty text is not wrapped into
// a list of one.
INSTANTIATE_TEST_SUITE_P(
    StringArray, JsonValueHelperTest,
    ::testing::Values(GetterCase{Getter::StringArray, "array", "[a,b]", 0},
                      GetterCase{Getter::StringArray, "mixedArray", "[a,b]", 1},
                      GetterCase{Getter::StringArray, "numberArray", "[]", 2},
                      GetterCase{Getter::StringArray, "emptyArray", "[dflt]", 0, 1},
                      GetterCase{Getter::StringArray, "null", "[dflt]", 0, 1},
                      GetterCase{Getter::StringArray, "emptyString", "[dflt]", 0, 1},
                      GetterCase{Getter::StringArray, "missing", "[dflt]", 0},
                      GetterCase{Getter::StringArray, "string", "[dflt]", 1},
                      GetterCase{Getter::StringArray, "int", "[dflt]", 1},
                      GetterCase{Getter::StringArray, "true", "[dflt]", 1},
                      GetterCase{Getter::StringArray, "object", "[dflt]", 1}));

// Not an object at all: every getter gives its default without a word.
class JsonValueHelperRootTest : public ::testing::TestWithParam<const char*> {};

// jsoncpp rejects a lookup by key on an array, a text or a number, so the root's kind has to be
// checked first. The keys used here exist in the document above, but these roots have no members
// to find.
TEST_P(JsonValueHelperRootTest, ARootThatIsNoObjectGivesDefaultsSilently) {
  LogCapture capture;
  ScopedLoggerLevel level("JsonValueHelper", logger::TRACE);
  JsonValueHelper helper;
  const Json::Value root = parse(GetParam());
  EXPECT_EQ(read(helper, Getter::String, root, "string"), "dflt");
  EXPECT_EQ(read(helper, Getter::Bool, root, "true"), "true");
  EXPECT_EQ(read(helper, Getter::UInt, root, "int"), "7");
  EXPECT_EQ(read(helper, Getter::UInt16, root, "int"), "7");
  EXPECT_EQ(read(helper, Getter::UInt32, root, "int"), "7");
  EXPECT_EQ(read(helper, Getter::Float, root, "int"), "1.5");
  EXPECT_EQ(read(helper, Getter::StringArray, root, "array"), "[dflt]");
  EXPECT_TRUE(capture.lines().empty()) << testing::PrintToString(capture.lines());
  // The untyped lookup follows the same rule and hands back the fallback given by the caller.
  EXPECT_EQ(helper.getValue(root, "int", Json::Value("fb")), Json::Value("fb"));
}

INSTANTIATE_TEST_SUITE_P(Roots, JsonValueHelperRootTest,
                         ::testing::Values("null", "[1, 2]", "\"text\"", "42"));

// The exact texts: operators search the logs for them.
struct MessageCase {
  const char* shows;
  // Takes the helper and root as arguments because both are made outside the table. The getter's
  // result is thrown away; only the log line matters here.
  std::function<void(const JsonValueHelper&, const Json::Value&)> call;
  logger::level level;
  // The text after the logger tag, including the line break that the styled form of a value brings
  // along.
  std::string message;
};

// Each case triggers a single message and compares it to the last character. A change of wording,
// of number format or of a line break fails here.
TEST(JsonValueHelperMessages, NameTheValueTheKeyAndTheDefault) {
  const Json::Value root = parse(kDocument);
  // Masking depends on the key's name. For getString both the value and the default become ******,
  // with the value's line break kept; for the 16-bit getter only the value is hidden and the
  // numeric default 8 stays readable.
  const MessageCase cases[] = {
      {"a styled value ends in a line break",
       [](auto& h, auto& r) { h.getString(r, "int", "dflt"); }, logger::WARN,
       "json value \"42\n\" for key \"int\" is not a string. Using default: dflt"},
      {"a string keeps its quotes; a boolean default is 1 or 0",
       [](auto& h, auto& r) { h.getBool(r, "int", false); }, logger::WARN,
       "json value \"42\n\" for key \"int\" is not a boolean. Using default: 0"},
      {"null is written null", [](auto& h, auto& r) { h.getUInt(r, "null", 9); }, logger::WARN,
       "json value \"null\n\" for key \"null\" is not an unsigned integer. Using default: 9"},
      {"the unsigned text for a negative number",
       [](auto& h, auto& r) { h.getUInt32(r, "negative", 9); }, logger::WARN,
       "json value \"-1\n\" for key \"negative\" is not an unsigned integer. Using default: 9"},
      {"a float default has six decimals",
       [](auto& h, auto& r) { h.getFloat(r, "stringTwo", 2.0f); }, logger::WARN,
       "json value \"\"2\"\n\" for key \"stringTwo\" is not a float decimal number. Using "
       "default: 2.000000"},
      {"the 16-bit text has the number without a line break",
       [](auto& h, auto& r) { h.getUInt16(r, "over16", 8); }, logger::WARN,
       "json value \"65536\" for key \"over16\" is not a 16 bit unsigned integer. Using default: 8"},
      {"the 32-bit text",
       [](auto& h, auto& r) { h.getUInt32(r, "over32", 8); }, logger::WARN,
       "json value \"4294967296\" for key \"over32\" is not a 32 bit unsigned integer. Using "
       "default: 8"},
      {"an empty text is no list", [](auto& h, auto& r) { h.getStringArray(r, "emptyString", {}); },
       logger::INFO, "json value for key \"emptyString\" is empty. Using default."},
      {"an empty array", [](auto& h, auto& r) { h.getStringArray(r, "emptyArray", {}); },
       logger::INFO, "json value for key \"emptyArray\" is empty. Using default."},
      {"a dropped element", [](auto& h, auto& r) { h.getStringArray(r, "mixedArray", {}); },
       logger::WARN, "discarding non-string array value \"1\n\" for json key \"mixedArray\""},
      {"a secret never reaches the log in the clear",
       [](auto& h, auto& r) { h.getString(r, "password", "hunter2"); }, logger::WARN,
       "json value \"******\n\" for key \"password\" is not a string. Using default: ******"},
      {"any secret-like name is masked",
       [](auto& h, auto& r) { h.getString(r, "passphrase", "correct horse"); }, logger::WARN,
       "json value \"******\n\" for key \"passphrase\" is not a string. Using default: ******"},
      {"also in the range texts",
       [](auto& h, auto& r) { h.getUInt16(r, "privateKey", 8); }, logger::WARN,
       "json value \"******\" for key \"privateKey\" is not a 16 bit unsigned integer. Using "
       "default: 8"},
      {"a float out of range names the value",
       [](auto& h, auto& r) { h.getFloat(r, "justOverFloat", 2.0f); }, logger::WARN,
       "json value \"3.4028236692093846e+38\n\" for key \"justOverFloat\" is not a float "
       "decimal number. Using default: 2.000000"},
  };
  for (const MessageCase& c : cases) {
    // A new capture for each case keeps the lines of earlier cases out of the count below.
    LogCapture capture;
    ScopedLoggerLevel level("JsonValueHelper", logger::TRACE);
    JsonValueHelper helper;
    c.call(helper, root);
    auto entries = capture.entries();
    // Must be an assertion that stops the test, since entries[0] is read next and would be out of
    // bounds if nothing had been logged.
    ASSERT_EQ(entries.size(), 1u) << c.shows;
    EXPECT_EQ(entries[0].level, c.level) << c.shows;
    // Only the end of the line is compared, so whatever the log layout puts before the tag is left
    // open. The tag names the level too, INFO or WARN.
    EXPECT_TRUE(entries[0].line.ends_with("[JsonValueHelper-" +
                                          std::string(c.level == logger::INFO ? "INFO" : "WARN") +
                                          "] " + c.message))
        << c.shows << ": " << entries[0].line;
  }
}

// Filtering the log must not change what a getter returns: a refused value still gives the
// default, and a mixed array still loses its number.
TEST(JsonValueHelperMessages, NothingIsLoggedWhenWarnIsOffAndTheResultIsTheSame) {
  const Json::Value root = parse(kDocument);
  LogCapture capture;
  ScopedLoggerLevel level("JsonValueHelper", logger::ERROR);
  JsonValueHelper helper;
  EXPECT_EQ(helper.getString(root, "int", "dflt"), "dflt");
  // 65536 cut to 16 bits would be 0, so getting 3 shows that the range check runs even when its
  // warning is not written.
  EXPECT_EQ(helper.getUInt16(root, "over16", 3), 3);
  EXPECT_EQ(helper.getStringArray(root, "mixedArray", {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(capture.lines().empty());
}

// Only a missing key leads to the fallback. A caller can thus tell a null member from an absent
// one, which the typed getters treat alike apart from their logging.
TEST(JsonValueHelperValues, GetValueReturnsTheMemberUnchangedOrTheFallback) {
  const Json::Value root = parse(kDocument);
  JsonValueHelper helper;
  EXPECT_EQ(helper.getValue(root, "object", Json::Value(1)), root["object"]);
  EXPECT_TRUE(helper.getValue(root, "null", Json::Value(1)).isNull())
      << "a member holding null comes back as null";
  EXPECT_EQ(helper.getValue(root, "missing", Json::Value(1)), Json::Value(1));
}

// The list is neither sorted nor stripped of duplicates: "b", "a", "b" keeps all three in place.
TEST(JsonValueHelperValues, ToJsonArrayKeepsOrderAndAnEmptyListGivesNull) {
  JsonValueHelper helper;
  // An empty list becomes null rather than [], so code that expects an array has to allow for
  // null.
  EXPECT_TRUE(helper.toJsonArray({}).isNull());
  Json::Value array = helper.toJsonArray({"b", "a", "b"});
  ASSERT_TRUE(array.isArray());
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[0].asString(), "b");
  EXPECT_EQ(array[1].asString(), "a");
  EXPECT_EQ(array[2].asString(), "b");
}

}  // namespace
