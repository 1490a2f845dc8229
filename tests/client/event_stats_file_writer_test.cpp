#include "client/event_stats_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/process/app_environment.h"
#include "platform/linux_config_checker.h"
#include "platform/version_checker_linux.h"
#include "tests/support/fake_transfer.h"
#include "tests/support/request_document.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Brevanto::Dvt;
using brevanto::test::FakeTransfer;
using brevanto::test::TempHome;
using brevanto::test::fixedTime;
using brevanto::test::requestOf;

std::filesystem::path perfFolder() {
  return std::filesystem::path(AppEnvironment::create()->getDataFolder().toString()) / "perf";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string systemName() {
  struct utsname name {};
  return uname(&name) == 0 ? name.sysname : "";
}

const std::string kUpload = R"({"transferType":"API","transferConfig":{
  "com.brevanto.interactivetransfer.engine.mode":"SEND",
  "com.brevanto.interactivetransfer.engine.jsId":"J1",
  "com.brevanto.interactivetransfer.engine.messaging_provider":"relay"}})";

TEST(EventStatsFileWriter, WritesTheHeaderAndOneLinePerNotificationInRecordingOrder) {
  TempHome home;
  auto transfer = std::make_shared<FakeTransfer>("T1");
  TransferStats stats;
  stats.filesTransferred = 3;
  stats.filesSkipped = 1;
  stats.filesInError = 2;
  stats.lastExitCode = 7;
  stats.protocol = "HTTP";
  transfer->setStats(stats);
  transfer->setProxy("proxy.local", "3128");

  EventStatsFileWriter writer(requestOf(kUpload), transfer);
  writer.start();
  writer.process(fixedTime(5), FakeTransfer::state(TRANSFERRING, "T1"));
  writer.process(fixedTime(42), FakeTransfer::progress("T1", 512));
  writer.process(fixedTime(100), FakeTransfer::event(BANDWIDTH_THROTTLE_EVENT, "T1", {{"BANDWIDTH_THROTTLE", "2000"}},
                                              "throttled"));
  writer.process(fixedTime(200), FakeTransfer::error("T1", "lost the server"));
  writer.process(fixedTime(300), FakeTransfer::state(COMPLETED, "T1"));
  writer.process(fixedTime(999), FakeTransfer::event(POST_TRANSFER_EVENT, "T1", {{"transferSize", "1024"}}, "done"));
  writer.finish();
  ASSERT_TRUE(writer.written());

  const std::string expected = "transferID: T1\n"
                               "direction: SEND\n"
                               "transferType: API\n"
                               "configID: J1\n"
                               "bytesTransferred: 1024\n"
                               "appVersion: " + VersionCheckerLinux().getCurrentVersion() + "\n"
                               "os: " + systemName() + "\n"
                               "osVersion: " + LinuxConfigChecker::create()->getOsVersion() + "\n"
                               "usingProxy: true\n"
                               "provider: relay\n"
                               "transferredFiles: 3\n"
                               "skippedFiles: 1\n"
                               "inErrorFiles: 2\n"
                               "exitCode: 7\n"
                               "\n"
                               "2024-03-05T14:07:09.005Z TRANSFERRING\n"
                               "2024-03-05T14:07:09.042Z PROGRESS 512\n"
                               "2024-03-05T14:07:09.100Z BANDWIDTH_THROTTLE_EVENT 2000\n"
                               "2024-03-05T14:07:09.200Z ERROR lost the server\n"
                               "2024-03-05T14:07:09.300Z COMPLETED\n"
                               "2024-03-05T14:07:09.999Z POST_TRANSFER_EVENT done\n";
  const auto file = perfFolder() / "T1.txt";
  EXPECT_EQ(readFile(file), expected);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Header lines 2 to 4 and 9 to 10 for requests of each kind; no transfer
// object means no file counts.
// The proxy line tells what the transfer went through, not what the request named.
TEST(EventStatsFileWriter, UsingProxySaysWhetherTheConnectionWentThroughTheDetectedProxy) {
  struct Case {
    const char* what;
    const char* requestProxy;
    const char* givenProxy;  // host, empty for none
    const char* protocol;
    bool using_;
  };
  const Case cases[] = {
      {"given a proxy, connected over HTTP", "", "proxy.local", "HTTP", true},
      {"given a proxy, connected over TCP: the engine went direct", "", "proxy.local", "TCP",
       false},
      {"given a proxy, never connected", "", "proxy.local", "", false},
      {"no proxy given, one named by the request", "other.proxy", "", "HTTP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    auto transfer = std::make_shared<FakeTransfer>("T4");
    TransferStats stats;
    stats.protocol = c.protocol;
    transfer->setStats(stats);
    if (*c.givenProxy) transfer->setProxy(c.givenProxy, "3128");
    const std::string request =
        std::string(
            R"({"transferConfig":{"com.brevanto.interactivetransfer.engine.http.proxy_host":")") +
        c.requestProxy + R"("}})";
    EventStatsFileWriter writer(requestOf(request), transfer);
    writer.process(fixedTime(0),
                   FakeTransfer::event(POST_TRANSFER_EVENT, "T4", {{"transferSize", "5"}}));
    EXPECT_NE(writer.buildHeader().find(std::string("usingProxy: ") +
                                        (c.using_ ? "true" : "false") + "\n"),
              std::string::npos)
        << writer.buildHeader();
  }
}

TEST(EventStatsFileWriter, HeaderFollowsTheRequest) {
  struct Case {
    const char* what;
    std::string request;
    std::string expectedHeaderTail;  // from "direction: " to "provider: ..."
  } cases[] = {
      {"auto-delivery shows its dvId, default provider; a proxy the request names was not used",
       R"({"transferType":"AutoDelivery","dvId":"D9","transferConfig":{
           "com.brevanto.interactivetransfer.engine.mode":"RECEIVE",
           "com.brevanto.interactivetransfer.engine.http.proxy_host":"proxy.local",
           "com.brevanto.interactivetransfer.engine.jsId":"J1"}})",
       "direction: RECEIVE\ntransferType: AutoDelivery\nconfigID: D9\n"},
      {"an unparsable request leaves the values empty", "{not json",
       "direction: \ntransferType: \nconfigID: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    EventStatsFileWriter writer(requestOf(c.request), nullptr);
    writer.process(fixedTime(0), FakeTransfer::event(POST_TRANSFER_EVENT, "T2", {{"transferSize", "5"}}));
    const std::string header = writer.buildHeader();
    EXPECT_NE(header.find("transferID: T2\n" + c.expectedHeaderTail + "bytesTransferred: 5\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("usingProxy: false\nprovider: pubnub\n\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("exitCode"), std::string::npos);
  }
}

TEST(EventStatsFileWriter, SecondRunReplacesTheFile) {
  TempHome home;
  for (const char* size : {"1", "2"}) {
    EventStatsFileWriter writer(requestOf(kUpload), nullptr);
    writer.process(fixedTime(0), FakeTransfer::event(POST_TRANSFER_EVENT, "T3", {{"transferSize", size}}));
    writer.finish();
    ASSERT_TRUE(writer.written());
  }
  EXPECT_NE(readFile(perfFolder() / "T3.txt").find("bytesTransferred: 2\n"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(perfFolder()), {}), 1);
}

// The transfer id names the file: whatever it holds, the file stays a plain
// name inside "perf" and never goes through a link planted there.
TEST(EventStatsFileWriter, TransferIdCannotLeaveThePerfFolderOrFollowALink) {
  TempHome home;
  std::filesystem::create_directories(perfFolder());
  const auto victim = home.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, perfFolder() / "L1.txt");

  for (const char* id : {"../../escape", "a/b\nc", "L1", ".."}) {
    SCOPED_TRACE(id);
    EventStatsFileWriter writer(requestOf(kUpload), nullptr);
    writer.process(fixedTime(0), FakeTransfer::event(POST_TRANSFER_EVENT, id, {{"transferSize", "1"}}));
    writer.finish();
    EXPECT_TRUE(writer.written());
  }
  EXPECT_TRUE(std::filesystem::exists(perfFolder() / ".._.._escape.txt"));
  EXPECT_TRUE(std::filesystem::exists(perfFolder() / "a_b_c.txt"));
  EXPECT_TRUE(std::filesystem::is_regular_file(perfFolder() / "...txt"));
  EXPECT_FALSE(std::filesystem::is_symlink(perfFolder() / "L1.txt"));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "escape.txt"));
}

TEST(EventStatsFileWriter, NoPostTransferEventWritesNoFile) {
  TempHome home;
  EventStatsFileWriter writer(requestOf(kUpload), nullptr);
  writer.process(fixedTime(0), FakeTransfer::progress("T4", 1));
  writer.finish();
  EXPECT_FALSE(writer.written());
  EXPECT_FALSE(std::filesystem::exists(perfFolder()));
}

}  // namespace
