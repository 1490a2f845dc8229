/*
 * Pins down how remote commands and their answers are read from JSON text and written back, and
 * what a log line may show of such text. One text is parsed both as a request and as a response; a
 * request built in code gets its own id, and the response made from it takes over that identity.
 * The masking tests push secrets through nested objects, strings that hold JSON and broken
 * documents, then search the result for what had to vanish and what had to stay. The last test
 * ties status words to their enum values.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "framework/link/remote_command.h"
#include "foundation/format/secret_masker.h"
#include "tests/support/log_capture.h"

using brevanto::test::LogCapture;

TEST(CommandText, ReadingTable) {
  struct Case {
    const char* shows;
    const char* text;
    const char* id;
    const char* name;
    const char* payload;
    const char* status;  // read as a response
    bool logsError;
  };
  // The command's own fields are read all or nothing: in the payload-object row the cmdid "a" is
  // well formed, yet an empty id is expected. A bad status does not reach that far: in the last
  // row the status [1] logs an error while the id stays "i".
  const Case cases[] = {
      {"not JSON", "cmdid=1", "", "", "", "error", true},
      {"the empty text", "", "", "", "", "error", true},
      {"an array", "[1,2]", "", "", "", "error", true},
      {"a payload object spoils every field", R"({"cmdid":"a","payload":{"x":1}})", "", "", "", "error", true},
      {"a number becomes its text", R"({"cmdid":5,"cmdname":"start_transfer"})", "5", "start_transfer", "", "ok",
       false},
      {"no status reads as ok", R"({"cmdid":"i","cmdname":"n","payload":"p","sessname":"s"})", "i", "n", "p", "ok",
       false},
      {"a status is kept", R"({"cmdid":"i","status":"timeout"})", "i", "", "", "timeout", false},
      {"a status of the wrong kind stays error", R"({"cmdid":"i","status":[1]})", "i", "", "", "error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Made anew for each row, and before both parses, so that an ERROR line from an earlier row
    // cannot satisfy the check at the end of this one.
    LogCapture capture;
    CommandRequest request{std::string(c.text)};
    EXPECT_EQ(request.getCommandId(), c.id);
    EXPECT_EQ(request.getCommandName(), c.name);
    EXPECT_EQ(request.getPayload(), c.payload);
    CommandResponse response{std::string(c.text)};
    EXPECT_EQ(response.getStatus(), c.status);
    EXPECT_EQ(capture.count(logger::ERROR) > 0, c.logsError);
  }
}

TEST(CommandText, WritingKeepsUnknownMembersAndUsesTheIndentedForm) {
  CommandRequest request{std::string(R"({"cmdid":"i","extra":true})")};
  // The payload is itself JSON text but travels as a string, so its quotes come out escaped below
  // instead of as a nested object.
  request.setPayload("{\"a\":1}");
  const std::string text = request.toString();
  // The members come out sorted by name, which is how jsoncpp keeps an object. cmdname and
  // sessname are written as empty strings although nothing set them, and the unknown "extra" keeps
  // its type.
  EXPECT_EQ(text,
            "{\n   \"cmdid\" : \"i\",\n   \"cmdname\" : \"\",\n   \"extra\" : true,\n"
            "   \"payload\" : \"{\\\"a\\\":1}\",\n   \"sessname\" : \"\"\n}\n");
}

TEST(CommandText, NewRequestsGetFreshVersionFourIdsAndResponsesCopyTheirRequest) {
  auto first = std::make_shared<CommandRequest>();
  CommandRequest second;
  const std::string& id = first->getCommandId();
  // Must be an ASSERT: the lines below index into the text. 36 is 32 hex digits plus 4 hyphens,
  // grouped 8-4-4-4-12, which puts the hyphens at 8, 13, 18 and 23 and the version digit at 14.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  for (std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[hyphen], '-');
  EXPECT_NE(id, second.getCommandId());
  first->setCommandName("create_transfer");
  first->setSessionName("BrevantoUser");
  first->setPayload("p");
  first->setOriginSessionId("session-1");
  // The response takes the id, both names and the origin session from the request but not its
  // payload "p". Its status starts as error, so an answer that nobody fills in does not pass for a
  // success.
  CommandResponse response(first);
  EXPECT_EQ(response.getStatus(), "error");
  EXPECT_EQ(response.getPayload(), "");
  EXPECT_EQ(response.getCommandId(), id);
  EXPECT_EQ(response.getCommandName(), "create_transfer");
  EXPECT_EQ(response.getSessionName(), "BrevantoUser");
  EXPECT_EQ(response.getOriginSessionId(), "session-1");
  EXPECT_EQ(response.getMessageType(), "rmtresp");
  EXPECT_EQ(first->getMessageType(), "rmtcmd");
}

// What a log line may show of a text: every secret value hidden, the rest kept.
TEST(SecretMasking, SecretsAreHiddenAtAnyDepthAndInsideEmbeddedJson) {
  struct Case {
    const char* shows;
    std::string text;
    std::vector<std::string> hidden;  // must not appear
    std::vector<std::string> kept;    // must still appear
  };
  // Secrets at two depths, with the harmless "n1" beside one of them, so that masking too much
  // fails as surely as masking too little.
  const std::string inner = R"({"transfer":{"key":"K1","name":"n1"},"token":"T1"})";
  Json::Value embedded;
  embedded["cmdname"] = "create_transfer";
  embedded["payload"] = inner;
  Json::StreamWriterBuilder styled;
  styled["indentation"] = "   ";
  Json::Value twice;
  twice["type"] = "rmtcmd";
  // The whole styled document becomes one string member, so K1 now sits below two layers of string
  // escaping.
  twice["payload"] = Json::writeString(styled, embedded);
  // The byte counts are the length of the whole text and must follow any change to it. 28 is 11
  // for the password part, 1 for the escape byte, 3 for "[2J", 2 for the line end and 11 for the
  // last two words; 221 is 100 brackets on each side of a 21-byte object.
  const Case cases[] = {
      {"plain members between others",
       R"({"a":1,"key":"K1","b":"x"})",
       {"K1"},
       {"\"a\":1", "\"b\":\"x\""}},
      {"nested and in arrays",
       R"({"list":[{"password":"P1"},{"user_credentials":{"u":"U1"}}],"storage":{"bucket":"B1"},"service_data":"S1"})",
       {"P1", "U1", "B1", "S1"},
       {"list"}},
      {"JSON held inside a string",
       Json::writeString(styled, embedded),
       {"K1", "T1"},
       {"n1", "create_transfer"}},
      {"JSON inside a string inside a string",
       Json::writeString(styled, twice),
       {"K1", "T1"},
       {"n1", "rmtcmd"}},
      {"a broken document is only summarised",
       R"(xx {\"key\":\"K1\",\"name\":\"n1\"} {"accessToken": "T1")",
       {"K1", "T1", "n1"},
       {"<56 bytes that are not JSON>"}},
      {"plain text with a password and control bytes",
       "password=P1\x1b[2J\r\nforged line",
       {"P1", "\x1b", "\r", "forged"},
       {"<28 bytes that are not JSON>"}},
      {"a name escaped in a broken document",
       R"({"pass\u0077ord":"P1",)",
       {"P1"},
       {"bytes that are not JSON"}},
      {"a broken document held in a string",
       R"({"payload":"{\"password\":\"P1\",\"n\":","name":"n1"})",
       {"P1"},
       {"\"payload\":\"<", "bytes that are not JSON>\"", "n1"}},
      {"escaped members in a string that is no document",
       R"({"note":"sent {\"key\":\"K1\"} twice"})",
       {"K1"},
       {"sent", "twice"}},
      {"the indented form with a blank before the colon",
       "{\n   \"key\" : \"K1\",\n   \"keyboard\" : \"qwerty\"\n}",
       {"K1"},
       {"qwerty"}},
      {"the engine's file encryption settings, by their full property name",
       R"({"com.brevanto.interactivetransfer.engine.file_crypt_config":"{\"passphrase\":\"F1\"}","mode":"SEND"})",
       {"F1", "passphrase"},
       {"SEND"}},
      {"names that only look alike stay",
       R"({"publicKey":"pk","keyId":"kid","author":"a"})",
       {},
       {"pk", "kid"}},
      {"a document nested deeper than the reader goes",
       std::string(100, '[') + R"({"key":"K1","n":"n1"})" + std::string(100, ']'),
       {"K1", "n1"},
       {"<221 bytes that are not JSON>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string masked = TransferConfigMask(c.text).mask();
    for (const std::string& secret : c.hidden) EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    for (const std::string& text : c.kept) EXPECT_NE(masked.find(text), std::string::npos) << masked;
    // A summary replaces the text outright and leaves no stars, so the stars are demanded only
    // where a secret was hidden and no summary appears.
    if (!c.hidden.empty() && masked.find("not JSON") == std::string::npos) {
      EXPECT_NE(masked.find("******"), std::string::npos) << masked;
    }
  }
  // Control bytes inside a document come back escaped.
  EXPECT_EQ(TransferConfigMask("{\"n\":\"a\\u001bb\\r\\n\"}").mask(),
            "{\"n\":\"a\\u001bb\\r\\n\"}");
}

// An error's words around a document are no link text: they stay readable,
// secrets masked, control bytes escaped.
TEST(SecretMasking, TextAroundADocumentKeepsItsWordsWithoutSecretsOrControlBytes) {
  // Unlike mask() above, which reduces a broken document to its byte count, this call keeps "n1"
  // and the words in front. The line feed becomes \x0a and the escape byte \x1b, written out as
  // visible characters.
  EXPECT_EQ(secrets::maskJsonText("cannot parse: {\"key\":\"K1\",\"name\":\"n1\"\n\x1b[2J"),
            "cannot parse: {\"key\":\"******\",\"name\":\"n1\"\\x0a\\x1b[2J");
  EXPECT_EQ(secrets::maskJsonText(R"(xx {\"key\":\"K1\"} {"accessToken": "T1")"),
            R"(xx {\"key\":\"******\"} {"accessToken": "******")");
}

TEST(CommandStatus, OnlyTheLinksOwnWordsNameAStatus) {
  struct Case {
    const char* word;
    CommandStatus status;
  } cases[] = {
      {"ok", CommandStatus::ok},           {"error", CommandStatus::error},
      {"timeout", CommandStatus::timeout}, {"OK", CommandStatus::other},
      {"", CommandStatus::other},          {"ok ", CommandStatus::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(command_status::of(c.word), c.status);
    // Pasting the word between quotes gives valid JSON only while no word in the table holds a
    // quote or a backslash.
    CommandResponse response(std::string(R"({"cmdid":"i","status":")") + c.word + R"("})");
    EXPECT_EQ(response.status(), c.status);
  }
  // Several words lead to `other`, so there is no single word to turn it back into.
  EXPECT_STREQ(command_status::word(CommandStatus::other), "");
}
