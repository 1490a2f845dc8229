// The written JSON forms the page reads, and the lenient reader beside them.

#include "foundation/format/json_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonForms, CompactIsOneLineInKeyOrderEndingInALineFeed) {
  Json::Value value(Json::objectValue);
  value["b"] = "\xC3\xA9";
  value["a"][0] = 1;
  value["a"][1] = Json::Value();
  EXPECT_EQ(json_forms::compact(value), "{\"a\":[1,null],\"b\":\"\\u00e9\"}\n");
  EXPECT_EQ(json_forms::compact(Json::Value()), "null\n");
}

TEST(JsonForms, StyledIndentsThreeBlanksALevel) {
  Json::Value value(Json::objectValue);
  value["list"][0] = "x";
  value["n"] = 2;
  EXPECT_EQ(json_forms::styled(value), "{\n   \"list\" : [ \"x\" ],\n   \"n\" : 2\n}\n");
}

TEST(JsonForms, ReadKeepsWhatItBuiltAndNeverThrows) {
  Json::Value root;
  // Reading stops after the first complete value, so the text behind it is ignored.
  EXPECT_TRUE(json_forms::read("[1,2] and more", root));
  EXPECT_EQ(root.size(), 2u);
  EXPECT_TRUE(json_forms::read("// a comment\n{\"a\":1}", root));
  EXPECT_EQ(root["a"].asInt(), 1);
  EXPECT_FALSE(json_forms::read("", root));
  // A failed read must not leave the object from the previous call behind.
  EXPECT_TRUE(root.isNull());
  // Nesting this deep must come back as false, not as an exception or an exhausted stack.
  EXPECT_FALSE(json_forms::read(std::string(100000, '['), root));
}

}  // namespace
