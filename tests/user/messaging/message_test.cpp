// The page message envelope: its written forms and its reader, as the page
// and the channels meet them.

#include "user/messaging/message.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "user/messaging/session_message.h"

namespace messaging {
namespace {

// The parse check is an EXPECT because a function that returns a value cannot use ASSERT; after a
// failure the caller still gets whatever root holds. The builder's default settings accept any
// value as root, which the cases passing 7, "text" or null depend on.
Json::Value parsed(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << text << ": " << errors;
  return root;
}

// The part counters are left at their default of 1, so a test that needs others sets them on the
// result.
message filled(const std::string& content) {
  message m;
  m.originator = "page-1";
  m.messageid = "m-7";
  m.type = kRequest;
  m.context = "fileselect";
  m.content = content;
  return m;
}

TEST(MessageWrittenForm, IsOneLineOfCompactJsonWithMembersInKeyOrder) {
  struct Case {
    const char* shows;
    message m;
    bool asPart;
    const char* expected;
  };
  message parted = filled("ab");
  parted.currentpart = 2;
  parted.totalparts = 3;
  const Case cases[] = {
      {"a default message", message(), false,
       R"({"content":null,"context":"","currentpart":1,"messageid":"","originator":"","totalparts":1,"type":""})"},
      {"object content nests", filled("{\"a\":1}\n"), false,
       R"({"content":{"a":1},"context":"fileselect","currentpart":1,"messageid":"m-7","originator":"page-1","totalparts":1,"type":"request"})"},
      {"a part carries its content as a string, line feed included", filled("{\"a\":1}\n"), true,
       R"({"content":"{\"a\":1}\n","context":"fileselect","currentpart":1,"messageid":"m-7","originator":"page-1","totalparts":1,"type":"request"})"},
      {"a part's counters", parted, true,
       R"({"content":"ab","context":"fileselect","currentpart":2,"messageid":"m-7","originator":"page-1","totalparts":3,"type":"request"})"},
      {"content that is not JSON goes out as null", filled("hello"), false,
       R"({"content":null,"context":"fileselect","currentpart":1,"messageid":"m-7","originator":"page-1","totalparts":1,"type":"request"})"},
      {"text after the first value is ignored", filled("[1,2] trailing"), false,
       R"({"content":[1,2],"context":"fileselect","currentpart":1,"messageid":"m-7","originator":"page-1","totalparts":1,"type":"request"})"},
      {"non-ASCII text in a part is escaped", filled("\xC3\xA9\xF0\x9F\x98\x80"), true,
       R"({"content":"\u00e9\ud83d\ude00","context":"fileselect","currentpart":1,"messageid":"m-7","originator":"page-1","totalparts":1,"type":"request"})"},
  };
  for (const Case& c : cases) {
    const std::string text =
        c.asPart ? serializeMessage(multipart_message(c.m)) : serializeMessage(c.m);
    EXPECT_EQ(text, c.expected) << c.shows;
  }
}

TEST(MessageWrittenForm, APartPassedAsAMessageStillWritesItsOwnForm) {
  const multipart_message part(filled("{}"));
  const message& asMessage = part;
  // Called through the base reference, toJson must still reach the part's version: the content is
  // the string "{}", where a plain message would give an empty object.
  EXPECT_EQ(asMessage.toJson()["content"], Json::Value("{}"));
}

TEST(MessageReader, FillsFieldsByTheEnvelopeRules) {
  struct Case {
    const char* input;
    const char* originator;
    const char* messageid;
    std::uint32_t currentpart;
    std::uint32_t totalparts;
    const char* content;
  };
  // Object content is rewritten as compact text with sorted keys and a closing line feed, while
  // string content is kept as it stands, inner blanks included. Arrays, numbers and booleans leave
  // the text empty, but missing or null content gives "null" and a line feed. A missing counter
  // keeps its default 1, whereas an explicit null sets it to 0; 4294967295 is the largest value
  // the 32-bit counters hold.
  const Case cases[] = {
      {R"({"originator":"o","messageid":"m","type":"event","context":"c","currentpart":2,"totalparts":3,"content":"part"})",
       "o", "m", 2, 3, "part"},
      {R"({"content":{"b":[1,2],"a":null}})", "", "", 1, 1, "{\"a\":null,\"b\":[1,2]}\n"},
      {R"({"content":"{\"kept\" : 1}"})", "", "", 1, 1, "{\"kept\" : 1}"},
      {R"({"content":[1]})", "", "", 1, 1, ""},
      {R"({"content":5})", "", "", 1, 1, ""},
      {R"({"content":true})", "", "", 1, 1, ""},
      {R"({})", "", "", 1, 1, "null\n"},
      {R"(null)", "", "", 1, 1, "null\n"},
      {R"({"content":null})", "", "", 1, 1, "null\n"},
      {R"({"originator":true,"messageid":null})", "true", "", 1, 1, "null\n"},
      {R"({"currentpart":null,"totalparts":4294967295})", "", "", 0, 4294967295u, "null\n"},
  };
  for (const Case& c : cases) {
    const message m(parsed(c.input));
    EXPECT_EQ(m.originator, c.originator) << c.input;
    EXPECT_EQ(m.messageid, c.messageid) << c.input;
    EXPECT_EQ(m.currentpart, c.currentpart) << c.input;
    EXPECT_EQ(m.totalparts, c.totalparts) << c.input;
    EXPECT_EQ(m.content, c.content) << c.input;
  }
}

TEST(MessageReader, RefusesWhatIsNoEnvelope) {
  struct Case {
    const char* input;
    const char* error;  // null: any text
  };
  // Text fields turn away numbers, arrays and objects. Counters must be numbers that fit 32
  // unsigned bits: -1 and 4294967296, one past the largest, are refused rather than wrapped, and
  // the string "3" is not converted.
  const Case cases[] = {
      {R"([1,2])", "Invalid JSON format - message is not a JSON object"},
      {R"("text")", "Invalid JSON format - message is not a JSON object"},
      {R"(7)", "Invalid JSON format - message is not a JSON object"},
      {R"({"messageid":5})", "Type is not convertible to string"},
      {R"({"type":1.5})", "Type is not convertible to string"},
      {R"({"context":{}})", "Type is not convertible to string"},
      {R"({"originator":[]})", "Type is not convertible to string"},
      {R"({"currentpart":-1})", nullptr},
      {R"({"totalparts":4294967296})", nullptr},
      {R"({"totalparts":"3"})", nullptr},
      {R"({"currentpart":[1]})", nullptr},
  };
  for (const Case& c : cases) {
    // A new message for each case, since a failed read can leave fields filled.
    message m;
    try {
      m.fromJson(parsed(c.input));
      // Reached only when nothing was thrown. It records the failure and lets the loop go on; an
      // exception that is no std::runtime_error is not caught here and fails the whole test.
      ADD_FAILURE() << c.input << " was read";
    } catch (const std::runtime_error& e) {
      if (c.error != nullptr) {
        EXPECT_STREQ(e.what(), c.error) << c.input;
      }
    }
  }
}

TEST(MessageReader, AFailureKeepsTheFieldsReadBeforeIt) {
  message m;
  // The originator is read before the messageid that throws, and type and content after it. The
  // order is the reader's own: type stays empty although it stands before messageid in the text.
  EXPECT_THROW(m.fromJson(parsed(R"({"originator":"o","type":"t","messageid":[1],"content":"c"})")),
               std::runtime_error);
  EXPECT_EQ(m.originator, "o");
  EXPECT_EQ(m.type, "");
  EXPECT_EQ(m.content, "");
}

TEST(MessageRoundTrip, APartKeepsItsSliceByteForByte) {
  // A slice can be cut anywhere, so it need not be valid JSON by itself. The cases are an
  // unfinished object, characters that JSON must escape, UTF-8 of three and four bytes, and an
  // empty slice.
  for (const std::string& slice : {std::string("{\"a\":"), std::string(" \n\t\"\\"),
                                   std::string("\xE2\x82\xAC x \xF0\x90\x8D\x88"), std::string()}) {
    multipart_message part(filled(slice));
    part.currentpart = 4;
    part.totalparts = 9;
    const message back(parsed(serializeMessage(part)));
    EXPECT_EQ(back.content, slice);
    EXPECT_EQ(back.currentpart, 4u);
    EXPECT_EQ(back.totalparts, 9u);
    EXPECT_EQ(back.originator, "page-1");
    EXPECT_EQ(back.context, "fileselect");
  }
}

TEST(MessageRoundTrip, AWholeMessageComesBackAsCompactContent) {
  const message back(parsed(serializeMessage(filled("{ \"z\" : 1, \"a\" : \"x\" }"))));
  // The whole form parses and rewrites its content, so the blanks go, a moves ahead of z and a
  // line feed is added; only parts preserve the exact bytes.
  EXPECT_EQ(back.content, "{\"a\":\"x\",\"z\":1}\n");
}

// The content object read with the envelope is handed on only while the
// content text is still the one made of it.
TEST(MessageContent, TheObjectReadWithTheEnvelopeStandsForItsTextOnly) {
  const message read(parsed(R"({"type":"request","content":{"a":[1,"x"]}})"));
  ASSERT_NE(read.contentObject(), nullptr);
  EXPECT_EQ(*read.contentObject(), parsed(R"({"a":[1,"x"]})"));
  EXPECT_EQ(read.content, "{\"a\":[1,\"x\"]}\n");
  const MessagingService::SessionMessage copied(read, "s");
  ASSERT_NE(copied.contentObject(), nullptr) << "a copy keeps it";

  message replaced = read;
  // The text is assigned directly, with no setter to drop the object, so contentObject has to
  // notice the difference by itself. Putting the old text back makes the object available again,
  // which shows that it was kept and not discarded.
  replaced.content = R"({"a":"other"})";
  EXPECT_EQ(replaced.contentObject(), nullptr) << "a changed text is read as text";
  replaced.content = read.content;
  EXPECT_NE(replaced.contentObject(), nullptr);

  for (const char* content : {R"("text")", "null", "[1]"}) {
    // The copy starts out with an object, so setContent must also get rid of the earlier one. Text
    // and null leave none to hand on, while an array does, although array content in an envelope
    // reads as empty text.
    message other = read;
    other.setContent(parsed(content));
    EXPECT_EQ(other.contentObject() == nullptr, std::string(content) != "[1]") << content;
  }
  EXPECT_EQ(message().contentObject(), nullptr);
}

TEST(SessionMessage, KeepsItsSessionOutOfTheEnvelope) {
  const MessagingService::SessionMessage m(filled("{}"), "session-9");
  EXPECT_EQ(m.sessionId, "session-9");
  // The session id belongs to the receiving side and must not appear in the written message under
  // either name.
  EXPECT_FALSE(m.toJson().isMember("session"));
  EXPECT_FALSE(m.toJson().isMember("sessionId"));
}

}  // namespace
}  // namespace messaging
