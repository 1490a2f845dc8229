/*
 * Checks the JSON statistics document built from a transfer's events, and the HTTPS post that
 * delivers such a document. The writer tests pass events to a writer between start() and finish(),
 * then examine what getDocument() returns. The endpoint rule is tested on plain URL strings, while
 * the post tests share a fixture whose server records requests, so they can assert what arrived
 * and also that a refused post left no trace.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/utsname.h>

#include <memory>
#include <string>

#include "client/dv_transfer_perf_rest_call.h"
#include "client/event_stats_json_writer.h"
#include "tests/support/fake_transfer.h"
#include "tests/support/request_document.h"
#include "tests/support/telemetry_portal.h"

namespace {

using namespace Brevanto::Dvt;
using brevanto::test::FakeTransfer;
using brevanto::test::ScriptedHttpServer;
using brevanto::test::TelemetryPortal;
using brevanto::test::fixedTime;
using brevanto::test::requestOf;

// The mode and jsId given here are expected back as the document's "direction" and
// "configTransferId".
const std::string kUpload = R"({"transferType":"API","transferConfig":{
  "com.brevanto.interactivetransfer.engine.mode":"SEND",
  "com.brevanto.interactivetransfer.engine.jsId":"J1"}})";

TEST(EventStatsJsonWriter, DocumentHoldsTheHeaderTheEntriesAndThePostTransferFacts) {
  auto transfer = std::make_shared<FakeTransfer>("T1");
  TransferStats stats;
  stats.filesTransferred = 4;
  stats.lastExitCode = 3;
  transfer->setStats(stats);
  EventStatsJsonWriter writer(requestOf(kUpload), transfer);
  writer.start();
  // The argument of fixedTime shows up as the milliseconds: 1 becomes "14:07:09.001Z" in the first
  // entry.
  writer.process(fixedTime(1), FakeTransfer::progress("T1", 10, 90));
  writer.process(fixedTime(2), FakeTransfer::state(COMPLETED, "T1"));
  writer.process(fixedTime(3), FakeTransfer::error("T1", "bad"));
  writer.process(fixedTime(4), FakeTransfer::event(BANDWIDTH_THROTTLE_EVENT, "T1", {{"BANDWIDTH_THROTTLE", "77"}}, "m"));
  writer.process(fixedTime(5), FakeTransfer::event(POST_TRANSFER_EVENT, "T1", {{"transferSize", "1024"}}, "end"));
  writer.finish();
  const Json::Value doc = writer.getDocument();

  // The expected "os" is read from the running kernel, so the test isn't tied to one system name.
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(doc["configTransferId"], "J1");
  EXPECT_EQ(doc["transferType"], "API");
  EXPECT_EQ(doc["direction"], "SEND");
  EXPECT_EQ(doc["os"], name.sysname);
  // asBool() also turns a null into false, so without this type check a missing member would pass
  // the next line.
  EXPECT_TRUE(doc["usingProxy"].isBool());
  EXPECT_FALSE(doc["usingProxy"].asBool());
  EXPECT_EQ(doc["provider"], "pubnub");
  EXPECT_TRUE(doc["exitCode"].isInt());
  EXPECT_EQ(doc["exitCode"].asInt(), 3);
  EXPECT_TRUE(doc["filesSummary"]["transferred"].isUInt64());
  EXPECT_EQ(doc["filesSummary"]["transferred"].asUInt64(), 4u);

  const Json::Value& events = doc["events"];
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["type"], "PROGRESS");
  EXPECT_EQ(events[0]["timestamp"], "2024-03-05T14:07:09.001Z");
  EXPECT_TRUE(events[0]["payload"]["BytesTransferred"].isUInt64());
  EXPECT_EQ(events[0]["payload"]["TotalBytes"].asUInt64(), 90u);
  EXPECT_EQ(events[1]["type"], "COMPLETED");
  // JsonCpp returns member names sorted, hence this order; the exact list also proves that a state
  // entry carries no payload.
  EXPECT_EQ(events[1].getMemberNames(), (std::vector<std::string>{"timestamp", "type"}));
  EXPECT_EQ(events[2]["payload"]["ErrorMessage"], "bad");
  // The payload takes the throttle value "77", not the event's own text "m".
  EXPECT_EQ(events[3]["payload"]["Message"], "77");
  EXPECT_EQ(events[4]["type"], "POST_TRANSFER_EVENT");
  EXPECT_EQ(doc["kavlTransferId"], "T1");
  EXPECT_EQ(doc["postTransferTime"], events[4]["timestamp"]);
  // JsonCpp values of different types never compare equal, so the size must stay a string here.
  EXPECT_EQ(doc["totalBytesTransferred"], "1024");
}

TEST(EventStatsJsonWriter, WithoutTransferOrEntriesTheOptionalMembersAreAbsent) {
  EventStatsJsonWriter writer(requestOf("{not json"), nullptr);
  writer.start();
  writer.finish();
  const Json::Value doc = writer.getDocument();
  EXPECT_FALSE(doc.isMember("filesSummary"));
  EXPECT_FALSE(doc.isMember("exitCode"));
  EXPECT_FALSE(doc.isMember("events"));
  // Unlike the members above, this one must be present but empty: a missing member reads as null,
  // which does not equal "".
  EXPECT_EQ(doc["configTransferId"], "");
  EXPECT_EQ(doc["provider"], "pubnub");
}

TEST(DVTransferPerfRestCall, OnlyHttpsHostsOfThePortalDomainAreAllowed) {
  // The refused rows include near misses: "evildovrane.example" ends in the domain's text without
  // a dot before it, text before "@" is user info and not the host, "#" ends the host early, and
  // 99999 exceeds the highest port, 65535.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://dovrane.example/perf", true},
      {"https://api.dovrane.example:8443/perf?x=1", true},
      {"HTTPS://API.Dovrane.Example", true},
      {"http://api.dovrane.example/perf", false},
      {"https://evildovrane.example/", false},
      {"https://dovrane.example.evil.test/", false},
      {"https://api.dovrane.example@evil.test/", false},
      {"https://evil.test\\@api.dovrane.example/", false},
      {"https://evil.test#.dovrane.example", false},
      {"https://api.dovrane.example:99999/", false},
      {"https://api.dovrane.example:/", false},
      {"https://[::1]/", false},
      {"https://127.0.0.1/", false},
      {"https://.dovrane.example/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DVTransferPerfRestCall::isAllowedEndpoint(c.url, "dovrane.example"), c.allowed) << c.url;
  }
}

// The real HTTP client module posting to the tests' own HTTPS server.
class TelemetryPost : public ::testing::Test {
 protected:
  // Must stay declared before server_, which is bound from it: members are initialised in
  // declaration order.
  TelemetryPortal portal_;
  ScriptedHttpServer& server_ = portal_.server();
};

TEST_F(TelemetryPost, PostsTheDocumentWithTheJsonAcceptHead) {
  Json::Value document;
  document["kavlTransferId"] = "T1";
  EXPECT_TRUE(DVTransferPerfRestCall().post(portal_.url("/perf"), document));
  ASSERT_TRUE(server_.wait_for_requests(1));
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.request_line, "POST /perf HTTP/1.1");
  EXPECT_EQ(request.headers.at("accept"), "application/json");
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(request.body, body));
  // Compares parsed values, so whitespace in the sent body doesn't matter.
  EXPECT_EQ(body, document);
}

TEST_F(TelemetryPost, RefusedEndpointsSendNothing) {
  std::string plain = portal_.url("/perf");
  // Swaps the five characters of "https" for "http", leaving host, port and path as they were.
  plain.replace(0, 5, "http");
  for (const std::string& url : {plain, server_.url("/perf", "127.0.0.1")}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(DVTransferPerfRestCall().post(url, Json::Value("x")));
  }
  // A request that was sent anyway would be in before this one.
  EXPECT_TRUE(DVTransferPerfRestCall().post(portal_.url("/last"), Json::Value("y")));
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(server_.requests()[0].request_line, "POST /last HTTP/1.1");
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
