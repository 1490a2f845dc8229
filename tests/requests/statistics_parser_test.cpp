/*
 * Pins the JSON that StatisticsParser makes of a TransferStats record. toJson builds the object
 * without the file list, filesToJson gives the list by itself, and toJsonString writes both as one
 * line of text, which is compared whole. Two helpers build a fresh record on each call, so tests
 * cannot disturb each other through them. The lookups behind the state, protocol and direction
 * members are also tried with values outside the known ones.
 */
#include "requests/statistics_parser.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <string>

namespace {

using Brevanto::Dvt::FileStatusEntry;
using Brevanto::Dvt::TransferStats;

// Records as the transfer library leaves them after a run: the statistics
// record it hands out (the same one its statistics document is built from).
TransferStats completedTcpDownload() {
  // Its golden text shows the translation of the coded fields: direction 1 becomes "DOWNLOAD",
  // state 12 "COMPLETED" and protocol "TCP" the name "yzqtcp".
  TransferStats stats;
  stats.transferId = "5f0c2a9e-8d41-4c36-9b8e-2f1d7a6c3e10";
  stats.direction = 1;
  stats.state = 12;
  stats.averageRate = 1250000;
  stats.protocol = "TCP";
  stats.connectedServer = "demo.example:33001";
  stats.currentRetry = 0;
  stats.filesToTransfer = 2;
  stats.filesTransferred = 2;
  stats.totalBytes = 3000;
  stats.totalTransferredBytes = 3000;
  stats.elapsedMs = 2400;
  // The second name holds quotation marks, which have to come out escaped in the JSON text while
  // the stored value keeps them plain.
  stats.fileStatusList = {{"docs/a b.txt", "SUCCESS", 1000, 1000, "F", 1700000000},
                          {"docs/\"q\".bin", "SUCCESS", 2000, 2000, "F", 1700000001}};
  stats.hostName = "desk-1";
  stats.ipAddress = "192.0.2.10";
  stats.version = "1.1";
  stats.lastExitCode = 0;
  return stats;
}

TransferStats cancelledUdpUpload() {
  // Server, host, address and file list are left at their defaults, so the golden text can show
  // what an unset field gives: an empty string for the texts and null for the files.
  TransferStats stats;
  stats.transferId = "js-9";
  stats.direction = 0;
  stats.state = 11;
  stats.averageRate = 0;
  stats.protocol = "UDP";
  // Written under another key: this 3 appears as "restarts" in the document.
  stats.currentRetry = 3;
  stats.filesToTransfer = 4;
  stats.filesTransferred = 1;
  stats.filesSkipped = 1;
  stats.filesInError = 2;
  // The largest unsigned 64-bit number, 2^64 - 1. Passing through a signed integer would turn it
  // into -1, and a double would round it, so the golden digits prove that neither happens on the
  // way.
  stats.totalBytes = 18446744073709551615u;
  stats.totalTransferredBytes = 512;
  stats.elapsedMs = 0;
  stats.version = "1.1";
  stats.lastExitCode = 65;
  return stats;
}

// Whole texts are compared, which fixes the key order, the quoting of numbers and the newline at
// the end as well as the values. A new member in the document changes all three goldens.
TEST(StatisticsDocument, RecordsOfTheTransferLibraryGiveTheirGoldenText) {
  struct Case {
    const char* shows;
    TransferStats stats;
    std::string golden;
  };
  const Case cases[] = {
      {"a completed download over TCP with two files", completedTcpDownload(),
       R"({"direction":"DOWNLOAD","duration":"2400","exitCode":"0","fileInError":"0",)"
       R"("files":[{"bytesTransferred":"1000","modifyTime":"1700000000","name":"docs/a b.txt",)"
       R"("size":"1000","status":"SUCCESS","type":"F"},)"
       R"({"bytesTransferred":"2000","modifyTime":"1700000001","name":"docs/\"q\".bin",)"
       R"("size":"2000","status":"SUCCESS","type":"F"}],)"
       R"("filesSkipped":"0","filesToTransfer":"2","filesTransferred":"2","hostIP":"192.0.2.10",)"
       R"("hostName":"desk-1","protocol":"yzqtcp","restarts":"0","server":"demo.example:33001",)"
       R"("status":"COMPLETED","totalBytesToTransfer":"3000","totalBytesTransferred":"3000",)"
       R"("transferId":"5f0c2a9e-8d41-4c36-9b8e-2f1d7a6c3e10","transferRate":"1250000","version":"1.1"})"
       "\n"},
      {"a cancelled upload over UDP without files, counters at their limits", cancelledUdpUpload(),
       R"({"direction":"UPLOAD","duration":"0","exitCode":"65","fileInError":"2","files":null,)"
       R"("filesSkipped":"1","filesToTransfer":"4","filesTransferred":"1","hostIP":"","hostName":"",)"
       R"("protocol":"yzqwan","restarts":"3","server":"","status":"CANCELLED",)"
       R"("totalBytesToTransfer":"18446744073709551615","totalBytesTransferred":"512","transferId":"js-9",)"
       R"("transferRate":"0","version":"1.1"})"
       "\n"},
      {"an empty record", TransferStats{},
       R"({"direction":"UPLOAD","duration":"0","exitCode":"0","fileInError":"0","files":null,)"
       R"("filesSkipped":"0","filesToTransfer":"0","filesTransferred":"0","hostIP":"","hostName":"",)"
       R"("protocol":"","restarts":"0","server":"","status":"IDLE","totalBytesToTransfer":"0",)"
       R"("totalBytesTransferred":"0","transferId":"","transferRate":"0","version":""})"
       "\n"},
  };
  // One parser serves all three records in turn, so anything it kept from the two-file download
  // would show up in the records without files.
  StatisticsParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(parser.toJsonString(c.stats), c.golden);
  }
}

// The object and the list are separate results: toJson has no "files" member even when the record
// has files, and a caller who wants them asks filesToJson.
TEST(StatisticsDocument, ObjectsCarryEveryValueAsTextAndFilesOnlyWhenThereAreSome) {
  StatisticsParser parser;
  const auto json = parser.toJson(completedTcpDownload());
  // The result is a pointer that is dereferenced below, so a null one has to end the test here.
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->isMember("files"));
  // Numbers are text too, so a reader never meets a JSON number among these members.
  for (const std::string& name : json->getMemberNames()) EXPECT_TRUE((*json)[name].isString()) << name;
  EXPECT_EQ((*json)["exitCode"], Json::Value("0"));

  const auto files = parser.filesToJson(completedTcpDownload());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1]["name"], Json::Value("docs/\"q\".bin"));
  // No files means a null pointer and not an empty array; a caller has to test it before use.
  EXPECT_FALSE(parser.filesToJson(cancelledUdpUpload()));
}

// A name that is no UTF-8 cannot stand in a JSON text as it is: its bytes
// also go as "nameEscaped"; other names are written as they always were.
TEST(StatisticsDocument, ANameThatIsNoUtf8IsAlsoGivenByteForByte) {
  struct Case {
    std::string name;
    const char* escaped;  // nullptr: none
  };
  // The byte e9 would open a three-byte sequence, but a dot follows, so the name is no UTF-8 and
  // the byte is written as %E9. Once a name is escaped, its own percent sign becomes %25, or it
  // could be mistaken for the start of an escape. In "docs/100%.txt" nothing needs escaping, so
  // there is no second form at all.
  const Case cases[] = {
      {"docs/caf\xe9.txt", "docs/caf%E9.txt"},
      {"docs/100%\xff", "docs/100%25%FF"},
      {"docs/caf\xc3\xa9.txt", nullptr},
      {"docs/100%.txt", nullptr},
  };
  StatisticsParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value file = parser.fileToJson({c.name, "SUCCESS", 1, 1, "F", 2});
    EXPECT_EQ(file.isMember("nameEscaped"), c.escaped != nullptr);
    // Looking up the member is meaningful only where one is expected; its absence in the other
    // rows is settled by the check before.
    if (c.escaped) EXPECT_EQ(file["nameEscaped"], Json::Value(c.escaped));
  }
}

TEST(StatisticsNames, StatesProtocolsAndDirections) {
  StatisticsParser parser;
  struct StateCase {
    std::int32_t state;
    const char* name;
  };
  // A number without a name is given as its decimal text, so 13 stays visible as "13". INT32_MIN
  // is included because its positive counterpart does not fit in 32 bits, which breaks a
  // conversion that negates first.
  const StateCase states[] = {{0, "IDLE"},       {1, "STARTED"},     {5, "TRANSFERRING"}, {8, "FAILURE"},
                              {9, "CANCELLING"}, {10, "FAILED"},     {11, "CANCELLED"},   {12, "COMPLETED"},
                              {13, "13"},        {-1, "-1"},         {INT32_MIN, "-2147483648"}};
  for (const StateCase& c : states) EXPECT_EQ(parser.getStateName(c.state), c.name) << c.state;

  struct ProtocolCase {
    const char* protocol;
    const char* name;
  };
  // The match is exact: lower case or a trailing blank gives an empty name, not a guess and not
  // the input itself.
  const ProtocolCase protocols[] = {{"UDP", "yzqwan"}, {"TCP", "yzqtcp"}, {"HTTP", "http"},
                                    {"udp", ""},       {"", ""},          {"UDP ", ""}};
  for (const ProtocolCase& c : protocols) EXPECT_EQ(parser.getProtocolName(c.protocol), c.name) << c.protocol;

  // Only 1 is a download. 0, 2 and the largest value all read as uploads, so there is no third
  // answer for an unknown direction.
  for (std::uint32_t direction : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    TransferStats stats;
    stats.direction = direction;
    EXPECT_EQ((*parser.toJson(stats))["direction"], Json::Value(direction == 1 ? "DOWNLOAD" : "UPLOAD"))
        << direction;
  }
  TransferStats unknownState;
  // All 32 bits set is -1 when read as a signed number, so the status is the same "-1" that
  // getStateName gives for that state above.
  unknownState.state = 0xFFFFFFFFu;
  EXPECT_EQ((*parser.toJson(unknownState))["status"], Json::Value("-1"));
}

}  // namespace
