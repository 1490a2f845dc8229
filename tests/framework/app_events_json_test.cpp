/*
 * Checks the transfer, progress, session and system status events and the converters that carry
 * them to and from JSON. Round trips send an event through toJson and fromJson and compare the
 * outcome; the reading tests mostly start from JSON text that parse() turns into a value. A
 * converter answers an unacceptable document with an empty pointer and an error line, which
 * LogCapture collects and errorLines() extracts for exact comparison. A number outside its range
 * is treated differently: there an exception leaves fromJson.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "framework/process/app_events.h"
#include "framework/process/auto_delivery_progress_event.h"
#include "framework/process/event_json_converter.h"
#include "tests/support/log_capture.h"

using brevanto::test::LogCapture;

namespace {

// A syntax error is recorded with EXPECT_TRUE, since the ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with whatever was read.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << errors;
  return value;
}

std::string errorLines(const LogCapture& capture) {
  std::string joined;
  for (const auto& entry : capture.entries()) {
    // Lines of other levels are left out, so extra warnings or information cannot disturb the
    // exact comparisons.
    if (entry.level != logger::ERROR) continue;
    // The message after the logger's "[name-ERROR] " prefix.
    joined += entry.line.substr(entry.line.find("] ") + 2) + "\n";
  }
  return joined;
}

}  // namespace

TEST(AppTransferEventModel, CategoryNamesAndFreshValues) {
  const struct {
    std::uint32_t category;
    // The named categories are 0 to 4. The table adds 5, the first number past them, and
    // 4294967295, the largest a 32-bit category can hold; both get a placeholder name instead of
    // an error.
    const char* name;
  } cases[] = {{0, "progress"}, {1, "status"}, {2, "event"}, {3, "error"}, {4, "metadata"},
               {5, "unknown_category"}, {4294967295u, "unknown_category"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AppTransferEvent(TransferId("t"), c.category).getCategoryName(), c.name) << c.category;
  }
  AppTransferEvent fresh(TransferId("t"), 1);
  // The size is kept as text and starts as "0", unlike the status and the code message, which
  // start empty.
  EXPECT_EQ(fresh.getTransferSize(), "0");
  EXPECT_EQ(fresh.getStatus(), "");
  EXPECT_EQ(fresh.getCodeMsg(), "");
  EXPECT_EQ(fresh.getCode(), 0u);
  EXPECT_EQ(SessionEvent(SessionEvent::ended).sessionId, "");
}

TEST(AppTransferEventModel, AutoDeliveryProgressBecomesACommandMessage) {
  AppTransferProgressEvent progress(TransferId("t1"));
  progress.setBytesTransferred(512);
  progress.setBytesTotal(1024);
  progress.setPercentComplete(50);
  progress.setTimeRemaining(7);
  ApplicationLayer::AutoDeliveryProgressEvent event(progress);
  event.setProtocol("udp");
  UserCommandMessage message = event.toUserCommandMessage();
  EXPECT_EQ(message.getType(), UserCommandType::AUTO_DELIVERY_PROGRESS_EVENT);
  // The whole map is compared, so an additional parameter would fail the test: neither the
  // protocol set above nor the transfer id is passed on. Fields that were not set are still
  // present with empty text, and numbers become decimal text.
  const std::map<std::string, std::string> wanted = {
      {"percentComplete", "50"}, {"totalBytes", "1024"}, {"eta", "7"},     {"bytesTransferred", "512"},
      {"filePath", ""},          {"transferDirection", ""}, {"folder", ""}, {"portalUrl", ""}};
  EXPECT_EQ(message.getParams(), wanted);
}

TEST(EventJson, EveryCategoryRoundTripsWithEveryText) {
  JsonConverter<AppTransferEvent> converter;
  for (std::uint32_t category = 0; category <= 4; ++category) {
    SCOPED_TRACE(category);
    LogCapture capture;
    auto event = std::make_shared<AppTransferEvent>(TransferId("id-" + std::to_string(category)), category);
    event->setCode(7);
    event->setCodeMsg("FAILED_TO_CONNECT");
    event->setStatus("s");
    // This replaces the default "0", so the round trip also shows that an emptied size does not
    // come back as the default.
    event->setTransferSize("");
    event->setDestination("/home/u/in");
    event->setLogFile("l");
    event->setManifestPath("m");
    event->setCurrentRetry("1");
    event->setMaxRetries("3");
    event->setEtaTime("9");
    event->setConnectedServer("c");
    event->setUsedRelay("r");
    event->setTransferType("upload");
    event->setErrorPropertyName("p\"q");
    Json::Value json;
    converter.toJson(event, json);
    auto back = converter.fromJson(json);
    // The pointer is dereferenced below, so a failed read has to end the test here; the
    // converter's error lines explain why.
    ASSERT_TRUE(back) << errorLines(capture);
    EXPECT_EQ(back->getTransferId().str(), event->getTransferId().str());
    EXPECT_EQ(back->getCategory(), category);
    EXPECT_EQ(back->getCode(), 7u);
    // Writing the event a second time and comparing both JSON values covers the texts set above
    // without a check for each one. A text that was written but lost in reading would differ here.
    Json::Value again;
    converter.toJson(back, again);
    EXPECT_EQ(again, json);
    EXPECT_EQ(errorLines(capture), "");
  }
}

TEST(EventJson, AnUnknownCategoryIsWrittenWithoutItAndTheReaderRejectsThat) {
  JsonConverter<AppTransferEvent> converter;
  LogCapture capture;
  Json::Value json;
  converter.toJson(std::make_shared<AppTransferEvent>(TransferId("t"), 5), json);
  // The writer does not fail on category 5: it logs the number and leaves the member out. The
  // reader then stops at the missing key, so the two expected lines come one from each side, in
  // that order.
  EXPECT_FALSE(json.isMember("category"));
  EXPECT_FALSE(converter.fromJson(json));
  EXPECT_EQ(errorLines(capture),
            "cannot format AppTransferEvent category: 5\n"
            "Cannot parse \"16AppTransferEvent\". Missing key: category\n");
}

TEST(EventJson, ProgressRoundTripsEveryCounterAtItsOwnKey) {
  JsonConverter<AppTransferProgressEvent> converter;
  auto event = std::make_shared<AppTransferProgressEvent>(TransferId("p"));
  // This is the largest unsigned 64-bit value; a detour through a signed or floating-point number
  // would change it.
  event->setBytesTransferred(18446744073709551615ull);
  event->setBytesTotal(2);
  event->setTimeRemaining(3);
  event->setTransferRate(4);
  event->setPercentComplete(99);
  std::array<std::uint64_t, kProgressCounterCount> counters{};
  // Distinct values reveal a counter stored under a neighbour's key. Slot i holds 100 + i:
  // ctrlplane starts at slot 0 and dataplane at slot 12, so bytes_read, at offset 11 in both, is
  // 111 in one and 123 in the other. The file counters follow, with files_transferred in slot 24
  // and files_failed in slot 26.
  for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = 100 + i;
  event->setCounters(counters);
  Json::Value json;
  converter.toJson(event, json);
  EXPECT_EQ(json["ctrlplane_loss_per10K"].asUInt64(), 100u);
  EXPECT_EQ(json["ctrlplane_bytes_read"].asUInt64(), 111u);
  EXPECT_EQ(json["dataplane_loss_per10K"].asUInt64(), 112u);
  EXPECT_EQ(json["files_failed"].asUInt64(), 126u);
  EXPECT_EQ(json["percent_complete"].asInt(), 99);
  auto back = converter.fromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getCounters(), counters);
  EXPECT_EQ(back->getBytesTransferred(), 18446744073709551615ull);
  EXPECT_EQ(back->getCtrlplane(PlaneCounter::packets_sent), 101u);
  EXPECT_EQ(back->getDataplane(PlaneCounter::bytes_read), 123u);
  EXPECT_EQ(back->getFilesTransferred(), 124u);
}

TEST(EventJson, ProgressNeedsOnlyTheSixRequiredMembers) {
  JsonConverter<AppTransferProgressEvent> converter;
  auto event = converter.fromJson(parse(
      R"({"type":"transfer_progress_event","transfer_id":"x","bytes_transferred":1,"bytes_total":2,)"
      R"("time_remaining":3,"transfer_rate":4,"percent_complete":300})"));
  ASSERT_TRUE(event);
  // The percentage is kept in eight bits, so 300 wraps to 300 - 256 = 44 and the document is still
  // accepted.
  EXPECT_EQ(event->getPercentComplete(), 44);
  // Counters absent from the document read as zero instead of causing a missing key error.
  EXPECT_EQ(event->getCounters(), (std::array<std::uint64_t, kProgressCounterCount>{}));
}

// Documents every reader rejects, with the one line each gives.
TEST(EventJson, RejectedDocumentsGiveAnEmptyEventAndOneExactLine) {
  struct Case {
    const char* shows;
    const char* reader;
    const char* document;
    const char* line;
  };
  // The quoted class names carry their length in front, as typeid names do under the Itanium C++
  // ABI used by GCC and Clang: AppTransferEvent has 16 letters. Renaming an event class therefore
  // changes these lines. The wording is compared letter for letter, so a message can only be
  // changed together with this table.
  const Case cases[] = {
      {"an array fails the object check", "transfer", "[1]",
       "Cannot parse \"16AppTransferEvent\" because json is not an object"},
      {"null passes the object check but has no type", "progress", "null",
       "Cannot parse \"24AppTransferProgressEvent\". Missing key: type"},
      {"a transfer event handed to the progress reader", "progress", R"({"type":"transfer_event"})",
       "Cannot parse \"24AppTransferProgressEvent\". Invalid type: transfer_event"},
      {"the type is case-sensitive", "session", R"({"type":"Session_event","_sid":"s","state":"begun"})",
       "Cannot parse \"12SessionEvent\". Invalid type: Session_event"},
      {"only the first missing key in list order", "transfer", R"({"type":"transfer_event","transfer_id":"t"})",
       "Cannot parse \"16AppTransferEvent\". Missing key: category"},
      {"a category in the wrong case", "transfer",
       R"({"type":"transfer_event","transfer_id":"t","category":"Status","code":1,"code_msg":"m"})",
       "cannot to parse AppTransferEvent: unknwon category: Status"},
      {"an unknown session state", "session", R"({"type":"session_event","_sid":"s1","state":"closed"})",
       "cannot to parse SessionEvent: unknown state: closed"},
      {"an empty system status", "status", R"({"type":"system_status","status":""})",
       "cannot to parse SystemStateEvent: unknown state: "},
      {"a system status without status", "status", R"({"type":"system_status"})",
       "Cannot parse \"17SystemStatusEvent\". Missing key: status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    LogCapture capture;
    const Json::Value document = parse(c.document);
    // Starting with true makes a misspelled reader name fail the test, because then none of the
    // branches below sets the result.
    bool read = true;
    const std::string reader = c.reader;
    if (reader == "transfer") read = JsonConverter<AppTransferEvent>().fromJson(document) != nullptr;
    if (reader == "progress") read = JsonConverter<AppTransferProgressEvent>().fromJson(document) != nullptr;
    if (reader == "session") read = JsonConverter<SessionEvent>().fromJson(document) != nullptr;
    if (reader == "status") read = JsonConverter<SystemStatusEvent>().fromJson(document) != nullptr;
    EXPECT_FALSE(read);
    // Exactly one line is allowed, so a reader has to stop at its first objection. The document
    // lacking category, code and code_msg, for example, reports only category.
    EXPECT_EQ(errorLines(capture), std::string(c.line) + "\n");
  }
}

TEST(EventJson, SessionAndSystemStatusMessagesAreRead) {
  auto session = JsonConverter<SessionEvent>().fromJson(parse(R"({"type":"session_event","_sid":"s1","state":"ended"})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->state, SessionEvent::ended);
  EXPECT_EQ(session->sessionId, "s1");
  // Status text is kept as it comes, even when it is no known word. The table of rejected
  // documents shows the limit: an empty status is refused.
  for (const char* status : {"paused", "resumed", "shut_down", "anything else"}) {
    Json::Value document;
    document["type"] = "system_status";
    document["status"] = status;
    auto event = JsonConverter<SystemStatusEvent>().fromJson(document);
    ASSERT_TRUE(event) << status;
    EXPECT_EQ(event->status, status);
  }
}

TEST(EventJson, AMemberOfTheWrongKindReachesTheCaller) {
  JsonConverter<AppTransferEvent> converter;
  // The code is an unsigned 32-bit number, at most 4294967295. Here -1 lies below that range and
  // 4294967296 lies one above it. Both throw instead of wrapping or giving an empty event, so a
  // caller has to expect exceptions as well as null.
  EXPECT_ANY_THROW(converter.fromJson(
      parse(R"({"type":"transfer_event","transfer_id":"t","category":"status","code":-1,"code_msg":"m"})")));
  EXPECT_ANY_THROW(converter.fromJson(
      parse(R"({"type":"transfer_event","transfer_id":"t","category":"status","code":4294967296,"code_msg":"m"})")));
}
