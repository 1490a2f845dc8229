/*
 * Pins down what senders and receivers of a UserCommandMessage rely on: its id, its type and
 * display name, its text parameters and the JSON form of lists. Copies share the id, absent
 * parameters read as empty text or false, and list text that cannot be used becomes an empty list
 * instead of an error.
 */
#include "foundation/module/user_command_message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using T = UserCommandType;

// Lower-case 8-4-4-4-12 hexadecimal with version 4 and variant 10.
bool isVersionFourUuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes must stand at these four offsets and nowhere else; the comparison below rejects a
    // missing dash as well as a stray one.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
  }
  // Offset 14 opens the third group and holds the version. Offset 19 opens the fourth, where the
  // leading bits 10 allow the digits 8 (1000) to b (1011).
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(UserCommandMessage, IdsAreRandomVersionFourUuidsThatCopiesKeep) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    UserCommandMessage message(T::QUIT);
    EXPECT_TRUE(isVersionFourUuid(message.getId())) << message.getId();
    ids.insert(message.getId());
  }
  EXPECT_EQ(ids.size(), 100u);

  UserCommandMessage original(T::QUIT);
  UserCommandMessage copy = original;
  // A copy can be turned into an answer without touching the original, while the id still ties the
  // two together.
  copy.setStatus("ok");
  EXPECT_EQ(copy.getId(), original.getId());
  EXPECT_EQ(original.getStatus(), "");
}

TEST(UserCommandMessage, ADefaultMessageIsUndefined) {
  UserCommandMessage message;
  EXPECT_EQ(message.getType(), T::UNDEFINED);
  // The number is pinned as well as the name, so a type inserted ahead of it shows up here.
  EXPECT_EQ(static_cast<int>(message.getType()), 43);
  EXPECT_EQ(UserCommandMessage::typeName(message.getType()), "UNDEFINED");
  EXPECT_EQ(message.getPayload(), "");
  EXPECT_TRUE(message.getParams().empty());
}

TEST(UserCommandMessage, TypesWithoutADisplayNameAreUnknown) {
  struct Case {
    std::uint32_t type;
    const char* name;
  };
  const Case cases[] = {{0, "Unknown Type"},  {4, "Unknown Type"},  {20, "Unknown Type"},
                        {27, "Unknown Type"}, {42, "Unknown Type"}, {46, "Unknown Type"},
                        {1, "App State changed"}, {17, "Network ip changed"},
                        {34, "Auto Delivery progress event"}, {45, "GUI tray check for update event"}};
  for (const Case& c : cases) {
    EXPECT_EQ(UserCommandMessage::typeName(static_cast<UserCommandType>(c.type)), c.name) << c.type;
  }
}

TEST(UserCommandMessage, ParametersHoldOneTextPerKey) {
  UserCommandMessage message(T::FILE_SELECTION_RESULT);
  message.setParam(user_command_params::kDialogResult, "first");
  message.setParam(user_command_params::kDialogResult, "second");
  EXPECT_EQ(message.getParam("dialogresult"), "second");
  EXPECT_EQ(message.getParam("absent"), "");

  struct Case {
    const char* stored;
    bool read;
  };
  // Of these texts only the word true counts, whatever the case of its letters; 1 and yes do not.
  // setBoolParam writes the lower-case words, which getBoolParam can read back.
  for (const Case& c : {Case{"true", true}, Case{"TRUE", true}, Case{"True", true}, Case{"yes", false},
                        Case{"1", false}, Case{"", false}}) {
    message.setParam("flag", c.stored);
    EXPECT_EQ(message.getBoolParam("flag"), c.read) << c.stored;
  }
  message.setBoolParam("flag", true);
  EXPECT_EQ(message.getParam("flag"), "true");
  message.setBoolParam("flag", false);
  EXPECT_EQ(message.getParam("flag"), "false");
  EXPECT_FALSE(message.getBoolParam("absent"));
}

TEST(UserCommandMessage, ListsTravelAsOneLineOfJson) {
  // An empty list is encoded as empty text, not as [], and the last case below decodes empty text
  // to an empty list again.
  EXPECT_EQ(UserCommandMessage::encodeStringList({}), "");
  EXPECT_EQ(UserCommandMessage::encodeStringList({"a"}), "[\"a\"]\n");
  EXPECT_EQ(UserCommandMessage::encodeStringList({"a", "b"}), "[\"a\",\"b\"]\n");
  const std::vector<std::string> files = {"/x/a b.txt", "/y/\"q\".txt", "/z/\xc3\xa9.txt"};
  EXPECT_EQ(UserCommandMessage::decodeStringList(UserCommandMessage::encodeStringList(files)), files);

  struct Case {
    const char* text;
    std::vector<std::string> list;
  };
  // Decoding keeps the strings of an array and skips its other elements, so the number and the
  // null vanish from the first case. An object, a bare string and an unclosed array give an empty
  // list.
  const Case cases[] = {
      {R"(["a", 1, null, "b"])", {"a", "b"}},
      {"[] // none", {}},
      {R"({"a": "b"})", {}},
      {R"("a")", {}},
      {"[\"a\"", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(UserCommandMessage::decodeStringList(c.text), c.list) << c.text;
}

}  // namespace
