/*
 * Checks the JSON document that reports one transfer run, from raw figures to finished text. Two
 * builders turn a TransferStats and a NetworkConnectionInfo into named values; a
 * TransferStatsGenerator collects them and writes them with toJson. Because a later value replaces
 * an earlier one of the same name, the order of the addValues and setValue calls decides what the
 * document says. Two helpers supply a full sample run and full network data, and the cases change
 * just the fields they are about.
 */
#include "transferlib/transfer_stats_generator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transferlib/transfer_stats_builder.h"

namespace Brevanto::Dvt {
namespace {

using I = NetworkConnectionInfo;

// State 12, direction 1 and "TCP" come out as SUCCESS, DOWNLOAD and yzqtcp. The retry count, the
// total of 9000 bytes and the exit code are filled in too, but the expected document has no member
// for them.
TransferStats completedDownloadOverTcp() {
  TransferStats stats;
  stats.transferId = "run-17";
  stats.direction = 1;
  stats.state = 12;
  stats.averageRate = 2048;
  stats.protocol = "TCP";
  stats.connectedServer = "server7.example";
  stats.currentRetry = 2;
  stats.filesToTransfer = 3;
  stats.filesTransferred = 2;
  stats.filesSkipped = 1;
  stats.filesInError = 0;
  stats.totalBytes = 9000;
  stats.totalTransferredBytes = 5000;
  stats.elapsedMs = 2441;
  stats.lastExitCode = 0;
  return stats;
}

// The IP and MAC addresses become members of their own, while system name, machine type and system
// version are joined into the user agent as "Linux x86_64 6.1.0-13-amd64". The interface name does
// not reach the document.
NetworkConnectionInfo fullNetworkInfo() {
  NetworkConnectionInfo info;
  info.set(I::HostName, "pc1");
  info.set(I::IpAddress, "192.0.2.10");
  info.set(I::MacAddress, "02:00:00:00:00:01");
  info.set(I::MachineType, "x86_64");
  info.set(I::OsName, "Linux");
  info.set(I::OsVersion, "6.1.0-13-amd64");
  info.set(I::InterfaceName, "eth0");
  return info;
}

// The document of one run, put together the way the run loop does it.
std::string documentOf(const TransferStats& stats, const NetworkConnectionInfo& info,
                       const std::vector<std::string>& excluded = {}) {
  TransferStatsGenerator generator;
  generator.addValues(TransferStatsInfoBuilder(stats).build());
  generator.addValues(TransferNetworkInfoBuilder(info).build());
  // Has to come after the network values: their builder supplies hostName as "pc1", and this call
  // replaces it with the full name.
  generator.setValue("hostName", "pc1.lab.test");
  generator.setValue("version", "1.1");
  generator.setExcludedKeys(excluded);
  return generator.toJson();
}

TEST(TransferStatsDocument, ACompletedDownloadIsWrittenCompactlySortedAndEndsInOneNewline) {
  // The whole text is compared, so an extra member, another key order, added white space or a
  // second newline fails here.
  EXPECT_EQ(documentOf(completedDownloadOverTcp(), fullNetworkInfo()),
            "{\"avgTransferSpeed\":2048,\"direction\":\"DOWNLOAD\",\"filesInError\":0,"
            "\"filesSkipped\":1,\"filesToTransfer\":3,\"filesTransferred\":2,"
            "\"hostIP\":\"192.0.2.10\",\"hostName\":\"pc1.lab.test\","
            "\"macAddress\":\"02:00:00:00:00:01\",\"protocol\":\"yzqtcp\","
            "\"targetAgent\":\"server7.example\",\"totalTime\":2441,"
            "\"totalTransferredBytes\":5000,\"transferId\":\"run-17\","
            "\"transferStatus\":\"SUCCESS\","
            "\"userAgent\":\"Transfer Library 1.0 (Linux x86_64 6.1.0-13-amd64)\","
            "\"version\":\"1.1\"}\n");
}

TEST(TransferStatsDocument, ProtocolStatusAndDirectionTakeTheServicesNames) {
  // State 12 gives SUCCESS and 11 gives CANCELLED, while 10, 8 and 5 all give FAILED. Direction 0
  // is UPLOAD; both 1 and 7 give DOWNLOAD, so a value other than these two names is not rejected.
  struct Case {
    const char* shows;
    const char* protocol;
    uint32_t state;
    uint32_t direction;
    const char* wireProtocol;
    const char* status;
    const char* wireDirection;
  } cases[] = {
      {"tcp, completed download", "TCP", 12, 1, "yzqtcp", "SUCCESS", "DOWNLOAD"},
      {"http, failed upload", "HTTP", 10, 0, "http", "FAILED", "UPLOAD"},
      {"udp, a failed attempt also reads FAILED", "UDP", 8, 0, "yzqwan", "FAILED", "UPLOAD"},
      {"case matters: lower-case tcp is the default", "tcp", 11, 1, "yzqwan", "CANCELLED",
       "DOWNLOAD"},
      {"no protocol yet, still running", "", 5, 7, "yzqwan", "FAILED", "DOWNLOAD"},
  };
  for (const Case& c : cases) {
    // A fresh sample for each row keeps it from inheriting fields that the row before has changed.
    TransferStats stats = completedDownloadOverTcp();
    stats.protocol = c.protocol;
    stats.state = c.state;
    stats.direction = c.direction;
    const auto values = TransferStatsInfoBuilder(stats).build();
    EXPECT_EQ(values.at("protocol").asString(), c.wireProtocol) << c.shows;
    EXPECT_EQ(values.at("transferStatus").asString(), c.status) << c.shows;
    EXPECT_EQ(values.at("direction").asString(), c.wireDirection) << c.shows;
  }
}

TEST(TransferStatsDocument, AFileCountTheEngineNeverSetIsZeroNotAHugeNumber) {
  TransferStats stats = completedDownloadOverTcp();
  // Converted straight to an unsigned 64-bit number, -1 would read 18446744073709551615. The
  // builder has to turn negative counts into 0, whether -1 or -5.
  stats.filesInError = -1;
  stats.filesSkipped = -5;
  const auto values = TransferStatsInfoBuilder(stats).build();
  // JsonCpp compares the type as well as the number, so the member must be an unsigned zero; a
  // signed 0 would not be equal.
  EXPECT_EQ(values.at("filesInError"), Json::Value(Json::UInt64(0)));
  EXPECT_EQ(values.at("filesSkipped"), Json::Value(Json::UInt64(0)));
}

TEST(TransferStatsDocument, UnknownNetworkTextsDropTheirMembersButHostNameStays) {
  NetworkConnectionInfo noAddress = fullNetworkInfo();
  // An empty text counts as unknown. The member is left out altogether rather than written as an
  // empty string.
  noAddress.set(I::IpAddress, "");
  noAddress.set(I::MacAddress, "");
  const std::string document = documentOf(completedDownloadOverTcp(), noAddress);
  EXPECT_EQ(document.find("hostIP"), std::string::npos) << document;
  EXPECT_EQ(document.find("macAddress"), std::string::npos) << document;
  EXPECT_NE(document.find("\"hostName\":\"pc1.lab.test\""), std::string::npos) << document;

  // The engine found nothing at all: only the user agent, with no platform.
  const auto values = TransferNetworkInfoBuilder(NetworkConnectionInfo()).build();
  // Stops the test here if the count is wrong, since the next line relies on userAgent being the
  // single member.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.at("userAgent").asString(), "Transfer Library 1.0 (unknown)");
}

TEST(TransferStatsDocument, ExcludedMembersAreLeftOutForGoodAndUnknownOnesChangeNothing) {
  TransferStatsGenerator generator;
  generator.addValues(TransferStatsInfoBuilder(completedDownloadOverTcp()).build());
  generator.addValues(TransferNetworkInfoBuilder(fullNetworkInfo()).build());
  const std::string full = generator.toJson();
  // Excluding a name that has no value must leave the text identical to the one taken before.
  generator.setExcludedKeys({"noSuchMember"});
  EXPECT_EQ(generator.toJson(), full);

  generator.setExcludedKeys({"userAgent", "hostIP"});
  const std::string reduced = generator.toJson();
  EXPECT_EQ(reduced.find("userAgent"), std::string::npos) << reduced;
  EXPECT_EQ(reduced.find("hostIP"), std::string::npos) << reduced;
  EXPECT_TRUE(generator.getValue("userAgent").isNull());
  // Emptying the list does not bring the members back: their values are gone from the generator,
  // as the null userAgent above shows, and would have to be added again.
  generator.setExcludedKeys({});
  EXPECT_EQ(generator.toJson(), reduced);
}

TEST(TransferStatsDocument, LaterValuesReplaceEarlierOnesOfTheSameName) {
  TransferStatsGenerator generator;
  // Asking for a name that was never added gives a null value instead of an error.
  EXPECT_TRUE(generator.getValue("hostName").isNull());
  generator.addValues(TransferNetworkInfoBuilder(fullNetworkInfo()).build());
  EXPECT_EQ(generator.getValue("hostName").asString(), "pc1");
  generator.setValue("hostName", "pc1.lab.test");
  EXPECT_EQ(generator.getValue("hostName").asString(), "pc1.lab.test");
}

}  // namespace
}  // namespace Brevanto::Dvt
