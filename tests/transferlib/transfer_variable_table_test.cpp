/*
 * Exercises the property tables that carry a transfer's settings to the engine, and the exception
 * that reports a bad setting. Values enter through the generic set and setAll or through setMode,
 * setServers and setFiles, and an empty value never replaces one already there. File lists are
 * stored as a single joined string that must split back into the same paths. At the end
 * copyEngineProperties produces a separate table for the engine, with some properties held back
 * and line breaks escaped.
 */
#include "transferlib/engine/transfer_variable_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "engine/runtime/prop_table.h"
#include "transferlib/validation_exception.h"

namespace Brevanto::Dvt {
namespace {

// A std::string, so that adding a literal such as "rate" builds the full property name.
const std::string kPrefix = PROP_ENGINE_PREFIX;

TEST(VariableTable, EmptyNamesAndValuesNeverWriteAndMissingReadsEmpty) {
  VariableTable table;
  EXPECT_FALSE(table.has(kPrefix + "rate"));
  EXPECT_EQ(table.get(kPrefix + "rate"), "");
  table.set(kPrefix + "rate", "100");
  // Setting an empty value is no way to clear a property: "100" stays. The empty name on the next
  // line is ignored as well.
  table.set(kPrefix + "rate", "");
  table.set("", "value");
  EXPECT_TRUE(table.has(kPrefix + "rate"));
  EXPECT_EQ(table.get(kPrefix + "rate"), "100");
  EXPECT_FALSE(table.has(""));
}

TEST(TransferVariableTable, ModeServersAndSetAllKeepEarlierValuesOverEmptyOnes) {
  TransferVariableTable table;
  table.setMode(false);
  EXPECT_EQ(table.get(kPrefix + "mode"), "SEND");
  table.setMode(true);
  EXPECT_EQ(table.get(kPrefix + "mode"), "RECEIVE");

  table.setServers(R"([{"host":"a"}])");
  table.setServers("");
  EXPECT_EQ(table.get(kPrefix + "servers"), R"([{"host":"a"}])");

  // The rules hold entry by entry: the empty servers value and the empty name are skipped, while
  // rate between them is still written.
  table.setAll({{kPrefix + "servers", ""}, {kPrefix + "rate", "5"}, {"", "x"}});
  EXPECT_EQ(table.get(kPrefix + "servers"), R"([{"host":"a"}])");
  EXPECT_EQ(table.get(kPrefix + "rate"), "5");
}

TEST(TransferVariableTable, FilesSetThroughTheGenericInterfaceWin) {
  TransferVariableTable table;
  table.set(kPrefix + "files", "/chosen/by/caller");
  // The order matters here: "files" already has a value from the generic set, so setFiles leaves
  // it alone.
  table.setFiles({"/a", "/b"});
  EXPECT_EQ(table.get(kPrefix + "files"), "/chosen/by/caller");
}

// In the joined form the separator is three characters, two backslashes and an n. Every backslash,
// CR and LF inside a path becomes \x5c, \x0d or \x0a, so a path can never be mistaken for a
// separator. The literals below double each backslash once more for C++.
struct JoinCase {
  const char* shows;
  std::vector<std::string> files;
  std::string joined;
};

const JoinCase kJoinCases[] = {
    {"a single path has no separator", {"/data/one"}, "/data/one"},
    {"paths are joined by backslash backslash n", {"/a", "/b", "/c"}, "/a\\\\n/b\\\\n/c"},
    {"an empty path still gets its separator", {"/a", "", "/b"}, "/a\\\\n\\\\n/b"},
    {"a path holding the separator is escaped", {"/x\\\\ny", "/z"}, "/x\\x5c\\x5cny\\\\n/z"},
    {"a path ending in a backslash", {"/dir\\", "/z"}, "/dir\\x5c\\\\n/z"},
    {"line breaks inside a path", {"/a\nb\r", "/c"}, "/a\\x0ab\\x0d\\\\n/c"},
    {"a path that reads like an escape keeps its text", {"/\\x5c"}, "/\\x5cx5c"},
};

class FileListJoin : public testing::TestWithParam<JoinCase> {};

TEST_P(FileListJoin, JoinsAndSplitsBackToTheSameList) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(TransferVariableTable::joinFiles(c.files), c.joined) << c.shows;
  // Splitting must decode in a single pass: \x5cx5c becomes a backslash followed by the plain text
  // x5c. A second pass would shrink that to one backslash and lose the original path.
  EXPECT_EQ(TransferVariableTable::splitFiles(c.joined), c.files) << c.shows;

  // A new table for each row, because setFiles would not replace a value left by another.
  TransferVariableTable table;
  table.setFiles(c.files);
  EXPECT_EQ(table.getFiles(), c.files) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(Cases, FileListJoin, testing::ValuesIn(kJoinCases));

TEST(TransferVariableTable, HandWrittenBackslashesThatAreNoEscapeStay) {
  // Neither \xz nor the cut-off \x4 has two hex digits after the x, so both stay as typed, and so
  // does the single backslash before dir.
  EXPECT_EQ(TransferVariableTable::splitFiles("C:\\dir\\xz\\\\n/b\\x4"),
            (std::vector<std::string>{"C:\\dir\\xz", "/b\\x4"}));
  // Only backslash, CR and LF have escapes: another one reads as the engine
  // reads it, as written.
  EXPECT_EQ(TransferVariableTable::splitFiles("/a\\x41\\\\n/b\\x5C"),
            (std::vector<std::string>{"/a\\x41", "/b\\"}));
}

TEST(TransferVariableTable, EngineCopyLeavesOutCryptSettingsAndServersAndEscapesLineBreaks) {
  TransferVariableTable table;
  table.set(kPrefix + "file_crypt_config", R"({"key":"00","iv":"00"})");
  table.setServers(R"([{"host":"a"}])");
  table.set(kPrefix + "ca_certificate", "line1\nline2");
  table.setMode(true);

  // The caller owns the copy and must release it with prop_table_free, which the pointer does even
  // when an assertion ends the test early.
  std::unique_ptr<prop_table, void (*)(prop_table*)> copy(table.copyEngineProperties(),
                                                          prop_table_free);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(prop_get(copy.get(), (kPrefix + "file_crypt_config").c_str()), nullptr);
  EXPECT_EQ(prop_get(copy.get(), (kPrefix + "servers").c_str()), nullptr);
  // A line break in an ordinary value becomes two backslashes and an n, not the \x0a used inside
  // file paths.
  EXPECT_STREQ(prop_get(copy.get(), (kPrefix + "ca_certificate").c_str()), "line1\\\\nline2");
  EXPECT_STREQ(prop_get(copy.get(), (kPrefix + "mode").c_str()), "RECEIVE");
  // The table hands out the same property table on each call, and the engine's copy is a different
  // one.
  EXPECT_EQ(table.getPropertyTable(), table.getPropertyTable());
  EXPECT_NE(copy.get(), table.getPropertyTable());
}

TEST(ValidationException, CarriesPropertyAndMessage) {
  ValidationException withName(kPrefix + "rate", "bad rate");
  EXPECT_STREQ(withName.what(), "bad rate");
  EXPECT_EQ(withName.propertyName(), kPrefix + "rate");
  // Without a property the name is empty, which is how a general error differs from one about a
  // single setting.
  ValidationException plain("no servers");
  EXPECT_EQ(plain.propertyName(), "");
  EXPECT_EQ(plain.message(), "no servers");
  const std::logic_error& base = plain;
  EXPECT_STREQ(base.what(), "no servers");
}

}  // namespace
}  // namespace Brevanto::Dvt
