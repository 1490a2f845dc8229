// The page message formats: golden texts of every response, status object,
// warning and event the formatter builds.

#include "user/messaging/message_formatter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "platform/linux_config_checker.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::TempDir;
using MessagingService::SessionMessage;

// Compares what the formatter builds with exact expected texts, down to member order, spacing and
// final newline. Requests come from one helper with fixed ids, and responses go through a common
// check that the ids are carried over and the part numbers start afresh. Warnings and events are
// built from a user command instead, which brings the page and session along as parameters. The
// file and folder cases work on a small real tree, because the formatter looks at the disk for
// sizes, kinds and permissions.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

SessionMessage request(const std::string& context, const std::string& content = "{}") {
  SessionMessage m;
  m.originator = "page-3";
  m.messageid = "req-1";
  m.type = messaging::kRequest;
  m.context = context;
  m.content = content;
  m.sessionId = "session-5";
  // Deliberately not 1 of 1: a response that copied the request's part numbers would show 2, where
  // expectResponseTo wants 1.
  m.currentpart = 2;
  m.totalparts = 2;
  return m;
}

// The context is passed separately because several responses replace the request's context with
// their own.
void expectResponseTo(const SessionMessage& response, const std::string& context,
                      const std::string& content) {
  EXPECT_EQ(response.type, "response");
  EXPECT_EQ(response.context, context);
  EXPECT_EQ(response.originator, "page-3");
  EXPECT_EQ(response.messageid, "req-1");
  EXPECT_EQ(response.sessionId, "session-5");
  EXPECT_EQ(response.currentpart, 1u);
  EXPECT_EQ(response.totalparts, 1u);
  EXPECT_EQ(response.content, content);
}

// A file of 5 bytes, a folder holding 3 + 4 bytes, a folder nobody may write.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.write("a.txt", "12345").string();
    folder = (dir / "d").string();
    dir.write("d/x", "123");
    // One level deeper, so the folder's sum of 7 is reached only by descending into subfolders.
    dir.write("d/sub/y", "1234");
    locked = (dir / "locked").string();
    dir.write("locked/z", "");
    // Mode 0555 allows listing and entering but not writing. It is set after the file is written,
    // since nothing could be created in the folder afterwards.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  }
  // Deleting "z" needs write permission on its folder, so the mode is restored before the
  // temporary tree is removed.
  void TearDown() override { chmod(locked.c_str(), 0755); }

  TempDir dir;
  std::string file;
  std::string folder;
  std::string locked;
  MessageFormatter formatter;
};

TEST(MessageFormatterStatus, SuccessOnlyForOkOrSuccess) {
  MessageFormatter formatter;
  // The match is exact and case-sensitive: "OK" counts as a failure. On success the message text
  // is dropped and error is null. Members stand in alphabetical order because jsoncpp keeps them
  // sorted, and the newline belongs to the text.
  const struct {
    const char* status;
    const char* expected;
  } cases[] = {
      {"ok", "{\"error\":null,\"status\":\"success\"}\n"},
      {"success", "{\"error\":null,\"status\":\"success\"}\n"},
      {"OK", "{\"error\":{\"code\":\"code\",\"message\":\"went wrong\"},\"status\":\"fail\"}\n"},
      {"", "{\"error\":{\"code\":\"code\",\"message\":\"went wrong\"},\"status\":\"fail\"}\n"},
      {"error", "{\"error\":{\"code\":\"code\",\"message\":\"went wrong\"},\"status\":\"fail\"}\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatter.formatStatus(c.status, "went wrong"), c.expected) << c.status;
}

TEST_F(Files, FolderSelectionResults) {
  // The selection holds the chosen paths and a result number: 1 gives "ok", 2 gives "cancel" and 9
  // "fail". For the last two the path is ignored, even though it is a good one. With 1 the folder
  // is checked as well, and an empty choice gets the same error as a folder that cannot be
  // written.
  const struct {
    const char* shows;
    SelectionResult selection;
    std::string expected;
  } cases[] = {
      {"a folder nobody may write",
       {{locked}, 1},
       "{\"error\":{\"code\":\"invalidpermission\",\"message\":\"Invalid folder permission\"},\"resultCode\":\"fail\"}\n"},
      {"a choice without paths",
       {{}, 1},
       "{\"error\":{\"code\":\"invalidpermission\",\"message\":\"Invalid folder permission\"},\"resultCode\":\"fail\"}\n"},
      {"cancelled", {{folder}, 2}, "{\"resultCode\":\"cancel\"}\n"},
      {"the chooser failed", {{folder}, 9}, "{\"resultCode\":\"fail\"}\n"},
      {"a writable folder",
       {{folder}, 1},
       "{\"folderlist\":[{\"isDirectory\":\"true\",\"name\":\"d\",\"path\":\"" + folder +
           "\",\"size\":\"0\"}],\"resultCode\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    expectResponseTo(formatter.formatFolderSelectResponse(request("folderselect"), c.selection),
                     "folderselect", c.expected);
  }
  // The same locked folder and result 1 that failed above give "ok" here, with the last argument
  // true. The context is the response's own, not the request's "x".
  expectResponseTo(formatter.formatAutoDeliveryFolderResponse(request("x"), {{locked}, 1}, true),
                   "autodeliveryfolder",
                   "{\"folderlist\":[{\"isDirectory\":\"true\",\"name\":\"locked\",\"path\":\"" +
                       locked + "\",\"size\":\"0\"}],\"resultCode\":\"ok\"}\n");
}

TEST_F(Files, FileSelectionsCarryTheirListWhateverTheResult) {
  // A cancelled file choice still carries an empty filelist, unlike a cancelled folder choice,
  // whose answer has the result code alone.
  expectResponseTo(formatter.formatFileSelectResponse(request("fileselect"), {{}, 2}), "fileselect",
                   "{\"filelist\":[],\"resultCode\":\"cancel\"}\n");
  // A path that does not exist is kept in the list, as a file of size "0". A folder also gets "0"
  // here; its contents are not added up for a selection.
  expectResponseTo(
      formatter.formatFileSelectResponse(request("fileselect"),
                                         {{file, folder, dir.str() + "/gone"}, 1}),
      "fileselect",
      "{\"filelist\":[{\"isDirectory\":\"false\",\"name\":\"a.txt\",\"path\":\"" + file +
          "\",\"size\":\"5\"},{\"isDirectory\":\"true\",\"name\":\"d\",\"path\":\"" + folder +
          "\",\"size\":\"0\"},{\"isDirectory\":\"false\",\"name\":\"gone\",\"path\":\"" +
          dir.str() + "/gone\",\"size\":\"0\"}],\"resultCode\":\"ok\"}\n");
}

TEST_F(Files, FileSizesAnswerTheRequestWithFolderSums) {
  // The list mixes two paths with the number 7, which is not a path and has to stay in place
  // unchanged, as does the member "other". It is not to be confused with the folder's size "7", a
  // string that is the sum of 3 + 4 bytes. The answer is in jsoncpp's indented form, unlike the
  // compact responses.
  const auto filled = formatter.fillFileSizes(
      request("getfilesize", "{\"filelist\":[\"" + folder + "\",\"" + file + "\",7],\"other\":1}"));
  // clang-format off
  expectResponseTo(filled, "getfilesize",
                   "{\n"
                   "   \"filelist\" : [\n"
                   "      {\n"
                   "         \"isDirectory\" : \"true\",\n"
                   "         \"name\" : \"d\",\n"
                   "         \"path\" : \"" + folder + "\",\n"
                   "         \"size\" : \"7\"\n"
                   "      },\n"
                   "      {\n"
                   "         \"isDirectory\" : \"false\",\n"
                   "         \"name\" : \"a.txt\",\n"
                   "         \"path\" : \"" + file + "\",\n"
                   "         \"size\" : \"5\"\n"
                   "      },\n"
                   "      7\n"
                   "   ],\n"
                   "   \"other\" : 1\n"
                   "}\n");
  // clang-format on
}

TEST(MessageFormatterResponses, FileSizesOfContentThatIsNotJsonComeBackUnchanged) {
  MessageFormatter formatter;
  const auto back = formatter.fillFileSizes(request("getfilesize", "not json"));
  // The type stays "request", since no answer could be made. The part numbers are still reset from
  // 2 to 1, so the result is not a plain copy of the request.
  EXPECT_EQ(back.type, "request");
  EXPECT_EQ(back.content, "not json");
  EXPECT_EQ(back.sessionId, "session-5");
  EXPECT_EQ(back.currentpart, 1u);
  EXPECT_EQ(back.totalparts, 1u);
}

TEST(MessageFormatterResponses, CarryTheRequestsIdsAndTheirOwnContent) {
  MessageFormatter formatter;
  // formatResponse keeps the request's context and passes the content through as it is; the calls
  // after it put another context in its place.
  expectResponseTo(formatter.formatResponse(request("upload"), "{\"x\":1}\n"), "upload",
                   "{\"x\":1}\n");
  expectResponseTo(formatter.formatResponseWithContext(request("upload"), "c", "jhx_other"),
                   "jhx_other", "c");
  expectResponseTo(formatter.formatTerminateAutoDeliveryResponse(request("x"), "true"),
                   "terminateautodelivery",
                   "{\"error\":null,\"status\":\"success\",\"transferrunning\":\"true\"}\n");
  // The metadata goes in as a string, not as a nested object, so its quotes come out escaped and a
  // reader has to parse "response" a second time.
  expectResponseTo(
      formatter.formatFileMetadataResponse(request("x"), "ok", "", "{\"duration\":3}"),
      "filemetadataresult",
      "{\"error\":null,\"response\":\"{\\\"duration\\\":3}\",\"status\":\"success\"}\n");
  expectResponseTo(
      formatter.formatFileMetadataResponse(request("x"), "error", "no such file", ""),
      "filemetadataresult",
      "{\"error\":{\"code\":\"code\",\"message\":\"no such file\"},\"response\":\"\",\"status\":\"fail\"}\n");
}

TEST(MessageFormatterResponses, AutoDeliveryInfoNamesThisMachine) {
  TempDir dir;
  // The configuration is registered where the formatter will look for it, so this has to come
  // before the response is built.
  ASSERT_TRUE(brevanto::test::registerJsonConfig(dir, R"({"unique-id":"u1"})"));
  MessageFormatter formatter;
  // The ids are given as "b", "a" and expected in that order: the list is not sorted, although
  // object members are.
  const auto response =
      formatter.formatAutoDeliveryInfoResponse(request("x"), "configured", {"b", "a"});
  // Cleared once the response exists and before the checks, so the configuration does not reach
  // later tests even if one of them fails.
  ioc::Container::clear();
  // The serial number depends on the machine, so the expected id is put together at run time: the
  // serial, a dash and the configured "u1".
  const std::string machineId = LinuxConfigChecker::create()->getSerialNumber() + "-u1";
  expectResponseTo(
      response, "getautodeliveryinfo",
      "{\"autodeliveryinfo\":{\"autoDeliveryIds\":[\"b\",\"a\"],\"configured\":\"configured\","
      "\"machineid\":\"" +
          machineId + "\"},\"error\":null,\"status\":\"success\"}\n");
}

UserCommandMessage warningCommand() {
  MessageFormatter formatter;
  // Commands are built from the flat JSON form of a request, so the page and session checked later
  // have passed through that form as well.
  Json::Value flat = formatter.toJson(request("upload", "{\"k\":1}"));
  return formatter.toInjectionWarningCommand(flat, {"/a", "/b"},
                                             UserCommandType::SHOW_FILE_INJECTION_WARNING);
}

TEST(MessageFormatterCommands, InjectionWarningCommandsCarryTheRequest) {
  MessageFormatter formatter;
  const Json::Value flat = formatter.toJson(request("upload", "{\"k\":1}"));
  const auto files = formatter.toInjectionWarningCommand(
      flat, {"/a", "/b"}, UserCommandType::SHOW_FILE_INJECTION_WARNING);
  EXPECT_EQ(files.getType(), UserCommandType::SHOW_FILE_INJECTION_WARNING);
  EXPECT_EQ(files.getParam("originator"), "page-3");
  EXPECT_EQ(files.getParam("session"), "session-5");
  // A command parameter is a single string, so the list is encoded into one and has to be decoded
  // before it can be compared.
  EXPECT_EQ(UserCommandMessage::decodeStringList(files.getParam("filelist")),
            (std::vector<std::string>{"/a", "/b"}));
  // The whole request travels as indented JSON text. Its content remains a string inside that,
  // hence the escaped quotes, and the part numbers are not included.
  EXPECT_EQ(
      files.getParam("transferconfig"),
      "{\n   \"content\" : \"{\\\"k\\\":1}\",\n   \"context\" : \"upload\",\n   \"messageid\" : \"req-1\",\n"
      "   \"originator\" : \"page-3\",\n   \"session\" : \"session-5\",\n   \"type\" : \"request\"\n}\n");
  for (const auto& command :
       {formatter.toRelativeDestinationCommand(flat, UserCommandType::RELATIVE_DESTINATION_WARNING),
        formatter.toMissingDestinationCommand(flat,
                                              UserCommandType::MISSING_DESTINATION_WARNING)}) {
    // Three parameters and no "filelist", as these two warnings concern the destination. The
    // request text must equal the one in the file warning.
    EXPECT_EQ(command.getParams().size(), 3u);
    EXPECT_EQ(command.getParam("originator"), "page-3");
    EXPECT_EQ(command.getParam("session"), "session-5");
    EXPECT_EQ(command.getParam("transferconfig"), files.getParam("transferconfig"));
  }
  // The numbers other processes know them by.
  EXPECT_EQ(static_cast<std::uint32_t>(UserCommandType::RELATIVE_DESTINATION_WARNING), 4u);
  EXPECT_EQ(static_cast<std::uint32_t>(UserCommandType::MISSING_DESTINATION_WARNING), 27u);
}

TEST(MessageFormatterEvents, WarningsGoToTheCommandsPageAndSession) {
  MessageFormatter formatter;
  const auto command = warningCommand();
  // One command, of the file-injection type, serves for all five events: the formatter method that
  // is called decides the text, not the type of the command. formatPluginWarnEvent takes its
  // content from the caller and adds no newline.
  const struct {
    SessionMessage event;
    const char* content;
  } cases[] = {
      {formatter.formatInjectedFilesWarning(command),
       "{\"errorCode\":\"PropertyException-INJECTED_FILE_ENTRIES_FOUND\",\"propertyName\":\"com.brevanto.interactivetransfer.engine.files\",\"shortMessage\":\"File list does not match files selected by the user\"}\n"},
      {formatter.formatInjectedFolderWarning(command),
       "{\"errorCode\":\"PropertyException-INJECTED_FOLDER_ENTRIES_FOUND\",\"propertyName\":\"com.brevanto.interactivetransfer.engine.destination_dir\",\"shortMessage\":\"Destination folder does not match the folder selected by the user\"}\n"},
      {formatter.formatRelativeDestinationWarning(command),
       "{\"errorCode\":\"PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND\",\"propertyName\":\"com.brevanto.interactivetransfer.engine.destination_dir\",\"shortMessage\":\"Destination folder must be an absolute path\"}\n"},
      {formatter.formatMissingDestinationWarning(command),
       "{\"errorCode\":\"PropertyException-NO_DESTINATION_DIRECTORY\",\"propertyName\":\"com.brevanto.interactivetransfer.engine.destination_dir\",\"shortMessage\":\"Destination folder must be provided\"}\n"},
      {formatter.formatPluginWarnEvent(command, "text"), "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.type, "event");
    EXPECT_EQ(c.event.context, "jhx_plugin_warn");
    EXPECT_EQ(c.event.originator, "page-3");
    EXPECT_EQ(c.event.sessionId, "session-5");
    // An event answers no request, so it needs an id of its own rather than "req-1". The pattern
    // is that of a random UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(c.event.messageid, kUuid)) << c.event.messageid;
    EXPECT_EQ(c.event.content, c.content);
  }
}

TEST(MessageFormatterEvents, ARefusedTransferEndsWithAFailedPostTransferEvent) {
  MessageFormatter formatter;
  const auto first = formatter.formatTransferFailedEvent(warningCommand());
  // Built from an equal command, to show below that the id is made anew for each event and not
  // derived from the command.
  const auto second = formatter.formatTransferFailedEvent(warningCommand());
  EXPECT_EQ(first.type, "event");
  EXPECT_EQ(first.context, "jhx_plugin_postTransfer");
  EXPECT_EQ(first.originator, "page-3");
  EXPECT_EQ(first.sessionId, "session-5");
  // Every value is a string, including the size "0" and the list of name pairs, which is the text
  // "[]" and not an array.
  EXPECT_EQ(
      first.content,
      "{\"destination\":\"\",\"fileNamePairsAfterCollisionJSONArr\":\"[]\",\"logfile\":\"\",\"sandbox\":\"/\","
      "\"status\":\"FAILURE\",\"transferSize\":\"0\"}\n");
  EXPECT_TRUE(std::regex_match(first.messageid, kUuid));
  EXPECT_NE(first.messageid, second.messageid);
}

TEST(MessageFormatterFlatForm, RoundTripsAndMasksForLogs) {
  MessageFormatter formatter;
  // The content is itself JSON with quotes and a final newline, so the round trip has to escape
  // and restore both.
  SessionMessage m = request("savetoken", "{\"token\":\"t0ken\",\"autoDeliveryId\":\"7\"}\n");
  // The session id is stored under the name "session", and the flat form has no part numbers.
  EXPECT_EQ(
      formatter.toJsonString(m),
      "{\"content\":\"{\\\"token\\\":\\\"t0ken\\\",\\\"autoDeliveryId\\\":\\\"7\\\"}\\n\",\"context\":\"savetoken\","
      "\"messageid\":\"req-1\",\"originator\":\"page-3\",\"session\":\"session-5\",\"type\":\"request\"}\n");
  const auto back = formatter.parseSessionMessage(formatter.toJsonString(m));
  EXPECT_EQ(back.content, m.content);
  EXPECT_EQ(back.sessionId, "session-5");
  EXPECT_EQ(back.originator, "page-3");
  EXPECT_EQ(back.messageid, "req-1");
  EXPECT_EQ(back.type, "request");
  EXPECT_EQ(back.context, "savetoken");
  // m has part 2, but the flat form does not carry it, so the parsed message starts at 1.
  EXPECT_EQ(back.currentpart, 1u);
  const std::string logged = formatter.toMaskedJsonString(m);
  // The token sits inside the content string, where its quotes are escaped, so masking has to
  // reach through that second layer of JSON.
  EXPECT_EQ(logged.find("t0ken"), std::string::npos) << logged;
  // Masking must leave the rest readable: the context contains the word "token" and still has to
  // appear.
  EXPECT_NE(logged.find("savetoken"), std::string::npos) << logged;
}

TEST(MessageFormatterFlatForm, TextThatIsNotAFlatMessageGivesEmptyFields) {
  MessageFormatter formatter;
  // Empty text, text that is not JSON, and valid JSON that is not an object all give an empty
  // message without an exception.
  for (const char* text : {"", "not json", "[1]", "7"}) {
    const auto m = formatter.parseSessionMessage(text);
    // The six fields are joined, so one comparison shows that each of them is empty.
    EXPECT_EQ(m.originator + m.messageid + m.type + m.context + m.content + m.sessionId, "")
        << text;
  }
  // An object with a member of the wrong type is an error, not an empty message. The number is not
  // converted either, although jsoncpp's asString would turn 5 into "5".
  EXPECT_THROW(formatter.parseSessionMessage("{\"originator\":5}"), std::runtime_error);
}

}  // namespace
