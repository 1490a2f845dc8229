/*
 * Checks JsonConfig against real files in a temporary home: values with their defaults and
 * warnings, creation and replacement of the file, stores made beside other instances and
 * processes, and tokens kept sealed. A typical test writes a document, loads an instance from it,
 * acts, and then judges the getters, the text of the file or the captured log lines. A second
 * instance on the same path often plays another program, so what one learns of the other has to
 * pass through the file. The later tests also exchange the key file beside the configuration and
 * follow which tokens open, are refused or move to "tokens-kept-aside".
 */
#include "foundation/config/json_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/json_config_keys.h"
#include "foundation/config/json_config_obfuscator.h"
#include "foundation/config/token_sealer.h"
#include "platform/linux_config_checker.h"
#include "tests/support/child_test.h"
#include "tests/support/fake_machine_facts.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using brevanto::test::TempHome;

// Compared byte for byte, so spacing, member order and the final newline all count. The exclusion
// list is stored empty although getAutomaticExclusionList still returns the built-in names.
const char* const kDefaultFile =
    "{\n"
    "   \"api-port\" : 10001,\n"
    "   \"automatic-exclusion-list\" : [],\n"
    "   \"log-level\" : \"info\",\n"
    "   \"rest-server\" : \"dovrane.example\",\n"
    "   \"update-url\" : \"updates.brevanto.example\"\n"
    "}\n";

class JsonConfigTest : public ::testing::Test {
 protected:
  // initialize() sets the process-wide level; the other tests expect ERROR.
  void TearDown() override { logger::setLogLevel(logger::ERROR); }

  fs::path configFile() const { return home_.path() / ".config/Brevanto/BrevantoClient.json"; }
  void writeConfig(const std::string& text) const { home_.dir().write(".config/Brevanto/BrevantoClient.json", text); }
  std::string readConfig() const { return TempDir::read(configFile()); }
  // Finds the copies made of unusable files by their name prefix, whatever follows it. The folder
  // may not exist yet, and directory_iterator would throw on it, hence the early return.
  std::vector<fs::path> keptAside() const {
    std::vector<fs::path> found;
    if (!fs::exists(configFile().parent_path())) return found;
    for (const auto& entry : fs::directory_iterator(configFile().parent_path())) {
      if (entry.path().filename().string().starts_with("BrevantoClient.json.broken-")) found.push_back(entry.path());
    }
    return found;
  }

  TempHome home_;
  // The value tests count WARN lines, so both categories that write them must let that level
  // through.
  ScopedLoggerLevel configLog_{"JsonConfig", logger::WARN};
  ScopedLoggerLevel helperLog_{"JsonValueHelper", logger::WARN};
};

// One row of the value table. The getters return different types, so read turns each result into a
// string, and one loop can compare them all.
struct ValueCase {
  const char* shows;
  const char* file;
  std::function<std::string(JsonConfig&)> read;
  std::string expected;
  const char* warning;  // part of the one WARN line expected, or nullptr for none
};

// Brings the 16-bit and 32-bit getters to the same textual form for the table.
std::string text(std::uint32_t n) { return std::to_string(n); }

TEST_F(JsonConfigTest, FileValuesAreReadWithTheirRulesAndWarnings) {
  auto apiPort = [](JsonConfig& c) { return text(c.getApiPort()); };
  auto logLevel = [](JsonConfig& c) { return c.getLogLevel(); };
  auto restart = [](JsonConfig& c) { return text(c.getAutoRestartAfterSecs()); };
  auto uniqueId = [](JsonConfig& c) { return c.getUniqueIdSuffix(); };
  auto updateChecked = [](JsonConfig& c) { return c.getUpdateChecked(); };
  const std::string max32 = text(std::numeric_limits<std::uint32_t>::max());
  // The rows sit on both sides of each limit. Hours become seconds: 0.1 gives 360 and is accepted,
  // 1.5 gives 5400, 0.05 falls back to 6 hours or 21600, and 1e30 is held at the largest 32-bit
  // value. The unique id always gets a dash in front, so -7.9, cut to -7, reads "--7". An
  // ack-timeout of 20 misses the common minimum of 30 and yields its own default, 15000.
  const ValueCase cases[] = {
      {"port 0 is out of range", R"({"api-port": 0})", apiPort, "10001", "Api port: 0\n in config file is not an integer between 1 and 65535, using default: 10001"},
      {"port above 65535", R"({"api-port": 70000})", apiPort, "10001", "Api port: 70000"},
      {"negative port", R"({"api-port": -5})", apiPort, "10001", "Api port: -5"},
      {"port as text", R"({"api-port": "10001"})", apiPort, "10001", "Api port: \"10001\""},
      {"port written as a real", R"({"api-port": 10001.0})", apiPort, "10001", "Api port: 10001"},
      {"port in range", R"({"api-port": 443})", apiPort, "443", nullptr},
      {"level names are lower-cased", R"({"log-level": "DEBUG"})", logLevel, "debug", nullptr},
      {"unknown level name", R"({"log-level": "verbose"})", logLevel, "info",
       "Log level: \"verbose\"\n in config file is not a valid log level, using default: info"},
      {"level that is no text", R"({"log-level": 3})", logLevel, "info", "Log level: 3"},
      {"time-out below the minimum", R"({"rest-call-timeout": 29})",
       [](JsonConfig& c) { return text(c.getRestCallTimeout()); }, "30",
       "Value \"29\" for json config key \"rest-call-timeout\" is smaller than minimum of 30 seconds. Using default value of 30 seconds."},
      {"time-out at the minimum", R"({"rest-call-timeout": 30})",
       [](JsonConfig& c) { return text(c.getRestCallTimeout()); }, "30", nullptr},
      {"ack time-out has the seconds minimum", R"({"ack-timeout": 20})",
       [](JsonConfig& c) { return text(c.getAckTimeout()); }, "15000", "minimum of 30 seconds. Using default value of 15000 seconds."},
      {"retry frequency below the minimum", R"({"retry-frequency": 5})",
       [](JsonConfig& c) { return text(c.getRetryFrequency()); }, "120", "\"retry-frequency\""},
      {"ad config check below the minimum", R"({"check-ad-config-sec": 1})",
       [](JsonConfig& c) { return text(c.getCheckAdConfigSec()); }, "300", "\"check-ad-config-sec\""},
      {"launch interval below its own minimum", R"({"auto-launch-interval-sec": 59})",
       [](JsonConfig& c) { return text(c.getAutoLaunchIntervalSec()); }, "900",
       "Value \"59\" for json config key \"auto-launch-interval-sec\" is smaller than minimum of 60 seconds. Using default value of 900 seconds."},
      {"launch interval at its minimum", R"({"auto-launch-interval-sec": 60})",
       [](JsonConfig& c) { return text(c.getAutoLaunchIntervalSec()); }, "60", nullptr},
      {"hours below 0.1", R"({"auto-restart-after-hrs": 0.05})", restart, "21600",
       "Invalid json config value \"0.050000\" for \"auto-restart-after-hrs\". Should be at least 0.1 hours (6 minutes). Using default of 6 hours."},
      {"0.1 hours is the minimum", R"({"auto-restart-after-hrs": 0.1})", restart, "360", nullptr},
      {"zero hours", R"({"auto-restart-after-hrs": 0})", restart, "21600", "\"0.000000\""},
      {"negative hours", R"({"auto-restart-after-hrs": -1})", restart, "21600", "\"-1.000000\""},
      {"whole hours", R"({"auto-restart-after-hrs": 2})", restart, "7200", nullptr},
      {"fractional hours", R"({"auto-restart-after-hrs": 1.5})", restart, "5400", nullptr},
      {"hours beyond 32-bit seconds mean never", R"({"auto-restart-after-hrs": 1e30})", restart, max32, nullptr},
      {"prune check hours", R"({"log-prune-check-hrs": 0.5})",
       [](JsonConfig& c) { return text(c.getLogPruneCheckSecs()); }, "1800", nullptr},
      {"prune check below 0.1 hours", R"({"log-prune-check-hrs": 0.01})",
       [](JsonConfig& c) { return text(c.getLogPruneCheckSecs()); }, "86400", "Using default of 24 hours."},
      {"numeric unique id", R"({"unique-id": 42})", uniqueId, "-42", nullptr},
      {"text unique id", R"({"unique-id": "abc"})", uniqueId, "-abc", nullptr},
      {"unique id beyond 32 bits is kept whole", R"({"unique-id": 3000000000})", uniqueId, "-3000000000", nullptr},
      {"real unique id is truncated toward zero", R"({"unique-id": -7.9})", uniqueId, "--7", nullptr},
      {"real unique id no integer holds", R"({"unique-id": 1e300})", uniqueId, "", nullptr},
      {"unique id true", R"({"unique-id": true})", uniqueId, "-1", nullptr},
      {"unique id array", R"({"unique-id": [1]})", uniqueId, "", nullptr},
      {"no unique id", R"({})", uniqueId, "", nullptr},
      {"update check date", R"({"update-checked": "2023-01-05 10:00:00"})", updateChecked, "2023-01-05 10:00:00", nullptr},
      {"update check day first still has the shape", R"({"update-checked": "05/01/2023"})", updateChecked, "05/01/2023", nullptr},
      {"update check in words", R"({"update-checked": "January 5, 2023"})", updateChecked, "", nullptr},
      {"update check with dots and a short year", R"({"update-checked": "23.1.5"})", updateChecked, "23.1.5", nullptr},
      {"update check with a five-digit year", R"({"update-checked": "12023-01-05"})", updateChecked, "", nullptr},
      {"update check running into a new line", R"({"update-checked": "2023-01-05
x"})", updateChecked, "", nullptr},
      {"16-bit value out of range", R"({"udp-ip-mtu-size": 70000})",
       [](JsonConfig& c) { return text(c.getUdpIpMtuSize()); }, "0", "is not a 16 bit unsigned integer"},
      {"flag as text in capitals", R"({"save-manifest": "TRUE"})",
       [](JsonConfig& c) { return std::string(c.getSaveManifest() ? "true" : "false"); }, "true", nullptr},
      {"flag as a number", R"({"save-manifest": 1})",
       [](JsonConfig& c) { return std::string(c.getSaveManifest() ? "true" : "false"); }, "false", "is not a boolean"},
      {"restarts written in decimal", R"({"upload-kavl-restarts": 3})",
       [](JsonConfig& c) { return c.getUploadKavlRestarts(); }, "3", nullptr},
      {"negative restarts", R"({"download-kavl-restarts": -3})",
       [](JsonConfig& c) { return c.getDownloadKavlRestarts(); }, "0", "is not an unsigned integer"},
      {"event recording in capitals", R"({"record-transfer-events": "TRACE"})",
       [](JsonConfig& c) { return c.getRecordTransferEvents(); }, "trace", nullptr},
      {"unknown event recording", R"({"record-transfer-events": "Loud"})",
       [](JsonConfig& c) { return c.getRecordTransferEvents(); }, "off",
       "Invalid value for record-transfer-events: loud. Valid values: off/info/trace, using value \"off\"."},
      {"keys are case-sensitive", R"({"API-PORT": 443})", apiPort, "10001", nullptr},
      {"a null document holds no keys", "null", apiPort, "10001", nullptr},
      {"browser setting comes back unchanged", R"({"wsbrowser-setting": {"ports": [1, 2]}})",
       [](JsonConfig& c) { return std::to_string(c.getWsBrowserSetting()["ports"][1].asInt()); }, "2", nullptr},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.shows);
    writeConfig(c.file);
    // A new instance for each row, so that nothing read or cached for the row before can answer
    // for this one.
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    // Starts after the load, so the count below covers the lines written while the getter runs.
    LogCapture capture;
    EXPECT_EQ(c.read(config), c.expected);
    // The count is exact in both directions: a row with a warning allows no second WARN line, and
    // a row with nullptr demands silence.
    EXPECT_EQ(capture.count(logger::WARN), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_TRUE(capture.contains(c.warning)) << (capture.lines().empty() ? "" : capture.lines().front());
    }
  }
}

// Pins each default through its getter, so changing one in the code has to be matched here. The
// document is valid but holds no key, which separates missing values from a missing file.
TEST_F(JsonConfigTest, AnEmptyDocumentGivesEveryDefault) {
  writeConfig("{}");
  JsonConfig c(configFile().string());
  ASSERT_TRUE(c.load());
  EXPECT_EQ(c.getApiPort(), 10001);
  EXPECT_EQ(c.getLogLevel(), "info");
  EXPECT_EQ(c.getLogPruneCheckSecs(), 86400u);
  EXPECT_EQ(c.getAutoRestartAfterSecs(), 21600u);
  EXPECT_EQ(c.getUpdateUrl(), "updates.brevanto.example");
  EXPECT_EQ(c.getUpdateChecked(), "");
  EXPECT_FALSE(c.getSaveManifest());
  EXPECT_EQ(c.getRetryFrequency(), 120u);
  EXPECT_EQ(c.getUniqueIdSuffix(), "");
  EXPECT_EQ(c.getRestVersion(), "/REST/v4.0/");
  EXPECT_EQ(c.getRestVersionV5(), "/REST/v5.0/");
  EXPECT_EQ(c.getRestServer(), "dovrane.example");
  EXPECT_EQ(c.getAnalyticsUrl(), "https://api.dovrane.example/REST/v4.0/analytics");
  EXPECT_EQ(c.getUploadKavlRestarts(), "2147483646");
  EXPECT_EQ(c.getDownloadKavlRestarts(), "0");
  EXPECT_EQ(c.getMinEventInterval(), 2u);
  EXPECT_EQ(c.getFileDetectionRetry(), 90u);
  EXPECT_EQ(c.getAdminUrl(), "https://developer.dovrane.example/REST/v1.0");
  EXPECT_EQ(c.getUdpIpMtuSize(), 0);
  EXPECT_EQ(c.getRestCallTimeout(), 30u);
  EXPECT_EQ(c.getAckTimeout(), 15000u);
  EXPECT_EQ(c.getFileInjectionQueueSize(), 100u);
  EXPECT_EQ(c.getRecordTransferEvents(), "off");
  EXPECT_EQ(c.getStatisticPeriodSecs(), 3);
  EXPECT_EQ(c.getWsBrowserPort(), 0);
  EXPECT_TRUE(c.getWsBrowserSetting().isNull());
  EXPECT_EQ(c.getCheckAdConfigSec(), 300u);
  EXPECT_EQ(c.getAutoLaunchIntervalSec(), 900u);
  EXPECT_EQ(c.getUpdateInfoFileName(), "brevanto-app-info-linux.xml");
  // The configured list is absent here, so this is the built-in part alone, already in lower case.
  EXPECT_EQ(c.getAutomaticExclusionList(),
            (std::vector<std::string>{".ds_store", "._.ds_store", "thumbs.db", "desktop.ini", ".brevanto_do_not_delete"}));
}

TEST_F(JsonConfigTest, AMissingFileIsCreatedPrivateWithExactlyTheDefaults) {
  // Nothing has been written yet, neither the file nor its folder, so initialize has to create
  // both.
  JsonConfig config(configFile().string());
  LogCapture capture;
  config.initialize();
  // Every first start finds no file: nothing to complain about.
  EXPECT_EQ(capture.count(logger::ERROR) + capture.count(logger::WARN), 0u)
      << testing::PrintToString(capture.lines());
  EXPECT_EQ(readConfig(), kDefaultFile);
  // The mask keeps the nine permission bits and drops the set-id and sticky bits, which would
  // otherwise make the comparison depend on more than who may read the file.
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(configFile().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(keptAside().empty());
  // No override names this category, so INFO being on and DEBUG off shows that the "info" just
  // written as the default was also applied to the loggers.
  EXPECT_TRUE(logger::getLogger("SomeComponent")->isEnabled(logger::INFO));
  EXPECT_FALSE(logger::getLogger("SomeComponent")->isEnabled(logger::DEBUG));
}

// Each document makes initialize write the defaults, but the user's text must survive in a file of
// its own first. Only an empty file leaves no copy, having nothing to lose.
TEST_F(JsonConfigTest, AnUnusableFileIsKeptAsideBeforeTheDefaultsAreWritten) {
  struct Case {
    const char* shows;
    const char* file;
    bool keptAside;
  };
  const Case cases[] = {
      {"a root that is an array", "[1, 2]", true},
      {"a torn document", "{\"api-port\": 443, \"tokens\": {\"a\": \"x", true},
      {"a scalar root", "42", true},
      {"an empty file holds nothing to keep", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Clears the copy left by the previous row, since the check below counts them. keptAside
    // returns a finished list, so removing files does not disturb a directory walk.
    for (const fs::path& old : keptAside()) fs::remove(old);
    writeConfig(c.file);
    JsonConfig config(configFile().string());
    config.initialize();
    EXPECT_EQ(readConfig(), kDefaultFile);
    auto aside = keptAside();
    ASSERT_EQ(aside.size(), c.keptAside ? 1u : 0u);
    if (c.keptAside) {
      // The copy has to hold the original bytes, including a document cut off in the middle of a
      // string.
      EXPECT_EQ(TempDir::read(aside.front()), c.file);
    }
  }
}

// A null root passes as a document without keys, unlike the scalar 42 in the test above: getters
// give defaults, and the file is neither replaced nor rewritten.
TEST_F(JsonConfigTest, ANullDocumentIsLeftAsItIs) {
  writeConfig("null");
  JsonConfig config(configFile().string());
  config.initialize();
  EXPECT_EQ(readConfig(), "null");
  EXPECT_EQ(config.getApiPort(), 10001);
}

TEST_F(JsonConfigTest, AFileTheParserRefusesIsNotLoggedInTheClear) {
  // TRACE lets through the most detailed lines as well, so the check for the token covers them and
  // not just the error.
  ScopedLoggerLevel level("JsonConfig", logger::TRACE);
  // The bare word after the tokens makes the parser fail with the token already in the text, which
  // is the situation where quoting the contents in the error would expose it.
  writeConfig("{\"tokens\": {\"id\": \"c2VjcmV0LXZhbHVl\"}, oops}");
  LogCapture capture;
  JsonConfig config(configFile().string());
  EXPECT_FALSE(config.load());
  EXPECT_EQ(capture.count(logger::ERROR, "Cannot parse json config file contents: "), 1u);
  EXPECT_FALSE(capture.contains("c2VjcmV0LXZhbHVl"));
}

// JsonCpp can keep comments with the value they precede. The setter rewrites the whole file, so
// the comment has to travel through loading, merging and writing to be found again.
TEST_F(JsonConfigTest, ACommentSurvivesAStore) {
  writeConfig("{\n  // chosen by the administrator\n  \"api-port\": 443\n}\n");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  ASSERT_TRUE(config.setStatisticPeriodSecs(9));
  std::string stored = readConfig();
  EXPECT_NE(stored.find("// chosen by the administrator"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"statistic-period-secs\" : 9"), std::string::npos) << stored;
}

// Both instances load the same text, then each changes something different. Written out as a plain
// copy of its memory, the second store would put wsbrowser-port back to 1; the test asks for 2, so
// a store may carry only the changes of its own instance.
TEST_F(JsonConfigTest, AStoreKeepsWhatAnotherInstanceStoredMeanwhile) {
  writeConfig(R"({"api-port": 443, "wsbrowser-port": 1, "log-level-overrides": [{"category": "A", "level": "trace"}]})");
  JsonConfig first(configFile().string());
  JsonConfig second(configFile().string());
  ASSERT_TRUE(first.load());
  ASSERT_TRUE(second.load());

  ASSERT_TRUE(first.setWsBrowserPort(2));
  // This changes memory only. The move reaches the file with the store made by the next setter.
  second.backupLogLevelOverrides();
  ASSERT_TRUE(second.setStatisticPeriodSecs(7));

  JsonConfig reader(configFile().string());
  ASSERT_TRUE(reader.load());
  EXPECT_EQ(reader.getWsBrowserPort(), 2);
  EXPECT_EQ(reader.getStatisticPeriodSecs(), 7);
  EXPECT_EQ(reader.getApiPort(), 443);
  // The second instance's move of the overrides reached the file as a whole.
  EXPECT_EQ(readConfig().find("\"log-level-overrides\" :"), std::string::npos) << readConfig();
  // The search above includes the closing quote and the colon, so the backup key, which begins
  // with the same words, cannot be mistaken for the original one.
  EXPECT_NE(readConfig().find("\"log-level-overrides-backup\""), std::string::npos);
  // A store also brings in what the others stored.
  EXPECT_EQ(second.getWsBrowserPort(), 2);
}

// Two workers with 60 values each leave 120 keys to be found in the end. The worker number is part
// of both the key and the name of the ready file.
constexpr int kWorkers = 2;
constexpr int kValuesPerWorker = 60;

// Worker half of the test below, run in a child program. The workers wait for
// each other before they load, so their stores overlap.
void storeManyValues(const fs::path& file, const std::string& worker) {
  // Opening the stream creates the file, and the temporary closes it at the end of the statement.
  // Existence is the whole signal; nothing is written into it.
  std::ofstream(file.parent_path() / ("ready-" + worker)).flush();
  ASSERT_TRUE(brevanto::test::wait_until([&] {
    // True only when the file of each worker is there, this worker's own included, so neither
    // starts storing while the other is still coming up.
    for (int w = 0; w < kWorkers; ++w) {
      if (!fs::exists(file.parent_path() / ("ready-" + std::to_string(w)))) return false;
    }
    return true;
  }));
  JsonConfig config(file.string());
  ASSERT_TRUE(config.load());
  // One store for each value gives the two processes 60 chances each to overwrite the other.
  // setValue alone would leave the value in memory.
  for (int i = 0; i < kValuesPerWorker; ++i) {
    config.setValue("worker-" + worker + "-" + std::to_string(i), Json::Value(i));
    ASSERT_TRUE(config.store());
  }
}

TEST_F(JsonConfigTest, TwoProcessesStoringAtTheSameTimeLoseNoValue) {
  // The child runs this same test, and the variable sends it into the worker half. The return
  // matters: without it the child would go on to start children of its own. The file is passed by
  // path because the child builds its own fixture.
  if (const char* worker = std::getenv("BREVANTO_CONFIG_WORKER")) {
    storeManyValues(std::getenv("BREVANTO_CONFIG_FILE"), worker);
    return;
  }
  writeConfig("{}");
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<brevanto::test::ChildTestResult> results(kWorkers);
  std::vector<std::thread> children;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value, because the loop changes it while the thread may not have
    // read it yet. The rest is captured by reference and outlives the threads, which are joined
    // below.
    children.emplace_back([&, i] {
      brevanto::test::ChildTestRun run;
      run.environment = {"BREVANTO_CONFIG_WORKER=" + std::to_string(i), "BREVANTO_CONFIG_FILE=" + configFile().string()};
      results[i] = brevanto::test::run_current_test_in_child(run);
    });
  }
  for (auto& child : children) child.join();
  // Checked only after all threads are joined, since a failed ASSERT leaves the function and
  // destroying a thread that is still joinable ends the program.
  for (const auto& result : results) ASSERT_TRUE(result.passed) << result.output;

  JsonConfig config(configFile().string());
  // The file must still load as a configuration. The keys themselves are looked up in a separate
  // parse, as they belong to no getter.
  ASSERT_TRUE(config.load());
  Json::Value all;
  std::string errors;
  std::istringstream in(readConfig());
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &all, &errors)) << errors;
  for (int worker = 0; worker < kWorkers; ++worker) {
    for (int i = 0; i < kValuesPerWorker; ++i) {
      // EXPECT rather than ASSERT, so a failure lists all the lost values and shows whether they
      // come from one worker or from both.
      EXPECT_TRUE(all.isMember("worker-" + std::to_string(worker) + "-" + std::to_string(i)))
          << "worker " << worker << " value " << i;
    }
  }
}

// getApiPort answers from memory, while getStoredApiPort looks at the file first and adopts what
// it finds. After the client stores 40123, the user's copy still says 443 until the stored port is
// asked for, and from then on both getters agree.
TEST_F(JsonConfigTest, TheLinkPortIsReadAgainFromTheFileUnlessChangedHere) {
  writeConfig(R"({"api-port": 443})");
  JsonConfig client(configFile().string());
  JsonConfig user(configFile().string());
  ASSERT_TRUE(client.load());
  ASSERT_TRUE(user.load());
  ASSERT_TRUE(client.setApiPort(40123));
  EXPECT_EQ(user.getApiPort(), 443);  // the copy as it was loaded
  EXPECT_EQ(user.getStoredApiPort(), 40123);
  EXPECT_EQ(user.getApiPort(), 40123);
  // Gone from the file: the default, as a load would give.
  writeConfig(R"({"log-level": "info"})");
  EXPECT_EQ(user.getStoredApiPort(), 10001);
  // A change of its own stands until stored; an unreadable file changes nothing.
  user.setValue("api-port", Json::Value(555));
  // The file holds no port at this point, so 555 can only come from the unsaved change. Reading
  // the file must not undo a value that has still to be stored.
  EXPECT_EQ(user.getStoredApiPort(), 555);
  // Text that does not parse is not the same as a document without the key: the client keeps 40123
  // and does not fall back to 10001.
  writeConfig("{ torn");
  EXPECT_EQ(client.getStoredApiPort(), 40123);
}

TEST_F(JsonConfigTest, AConfigurationOpenToOtherUsersIsMadePrivateWithAWarning) {
  // The warnings column lists the messages expected in full, and its size is also the number of
  // permission warnings allowed, so a private configuration has to produce none.
  struct Case {
    const char* shows;
    fs::perms folder;
    fs::perms file;
    std::vector<std::string> warnings;
  };
  const fs::perms owner = fs::perms::owner_all;
  const fs::perms ownerFile = fs::perms::owner_read | fs::perms::owner_write;
  // The modes in the messages follow from the flags: 0700 with read and enter for group and others
  // is 0755, 0600 with their read bits is 0644, and 0777 without the three execute bits is 0666.
  const Case cases[] = {
      {"both private", owner, ownerFile, {}},
      {"a folder others may list and enter, a file others may read",
       owner | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       ownerFile | fs::perms::group_read | fs::perms::others_read,
       {"The configuration folder \"" + configFile().parent_path().string() +
            "\" was open to other users (mode 0755); it is now 0700",
        "The configuration file \"" + configFile().string() +
            "\" was open to other users (mode 0644); it is now 0600"}},
      {"a file anyone may write",
       owner,
       fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec,
       {"The configuration file \"" + configFile().string() +
        "\" was open to other users (mode 0666); it is now 0600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    writeConfig(R"({"api-port": 443})");
    // Set after writing, because the text must be there before the file gets the mode under test,
    // and because an earlier row left both private.
    fs::permissions(configFile().parent_path(), c.folder);
    fs::permissions(configFile(), c.file);
    LogCapture capture;
    JsonConfig config(configFile().string());
    config.initialize();
    EXPECT_EQ(config.getApiPort(), 443);
    EXPECT_EQ(fs::status(configFile().parent_path()).permissions() & fs::perms::all, owner);
    EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::all, ownerFile);
    // The general count catches a surplus warning, and the loop below catches a wrong one; neither
    // alone would do both.
    EXPECT_EQ(capture.count(logger::WARN, "The configuration "), c.warnings.size());
    for (const std::string& warning : c.warnings)
      EXPECT_EQ(capture.count(logger::WARN, warning), 1u) << warning;
  }
}

TEST_F(JsonConfigTest, AConfigurationFileOfAnotherUserIsOnlyWarnedAbout) {
  // Changing the owner of a file needs root, so for an ordinary user the test is skipped instead
  // of failing in its preparation.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
  writeConfig(R"({"api-port": 443})");
  fs::permissions(configFile(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_EQ(chown(configFile().c_str(), brevanto::test::kUnprivilegedUid,
                  brevanto::test::kUnprivilegedGid),
            0);
  LogCapture capture;
  JsonConfig config(configFile().string());
  config.initialize();
  EXPECT_EQ(config.getApiPort(), 443);
  // Root would normally be able to change this mode, so 0604 staying in place shows that the owner
  // decides, not whether the call would succeed. The value is still read from the file.
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(capture.count(logger::WARN,
                          "The configuration file \"" + configFile().string() +
                              "\" is open to other users (mode 0604) and cannot be made private: "
                              "it is not this user's to change"),
            1u);
}

TEST_F(JsonConfigTest, TrustedCertificateFilesAreListedAsConfigured) {
  // An absent key gives an empty list. The number 7 is passed over while its neighbour is kept,
  // and a single string in place of the array is not taken as a list of one.
  const struct {
    const char* file;
    std::vector<std::string> files;
  } cases[] = {
      {"{}", {}},
      {R"({"trusted-certificates": ["/etc/brevanto/a.pem", "/b.pem"]})",
       {"/etc/brevanto/a.pem", "/b.pem"}},
      {R"({"trusted-certificates": ["/a.pem", 7]})", {"/a.pem"}},
      {R"({"trusted-certificates": "/a.pem"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeConfig(c.file);
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.getTrustedCertificateFiles(), c.files);
  }
}

TEST_F(JsonConfigTest, AFailedWriteIsReportedAndTheChangeKeptInMemory) {
  // Root is not held back by folder permissions, so the store below would succeed for it and the
  // failure could not be provoked.
  RUN_AS_UNPRIVILEGED_USER();
  JsonConfig config(configFile().string());
  config.initialize();
  // Without the write bit no entry can be created or replaced in the folder, while the file in it
  // stays readable. That is why its old contents can be compared after the failed store.
  fs::permissions(configFile().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture capture;
  EXPECT_FALSE(config.setWsBrowserPort(4242));
  EXPECT_EQ(capture.count(logger::ERROR, "failed to store configuration to "), 1u);
  // The setter's false speaks of the file only. The new value stays in this instance, so memory
  // and file differ until a later store works.
  EXPECT_EQ(config.getWsBrowserPort(), 4242);
  EXPECT_EQ(readConfig(), kDefaultFile);
  // The write bit has to come back, or the entries in the folder could not be deleted with the
  // temporary home.
  fs::permissions(configFile().parent_path(), fs::perms::owner_all);
}

TEST_F(JsonConfigTest, InitializeAppliesTheLevelAndThePerCategoryOverrides) {
  // One usable override and four bad ones: an unknown level, a level that is no text, an empty
  // category and an entry that is no object. "Debug" in mixed case is the general level for the
  // rest.
  writeConfig(R"({
    "log-level": "Debug",
    "tokens": {"id": "stored-secret"},
    "log-level-overrides": [
      {"category": "FileReader", "level": "trace"},
      {"category": "LoudOne", "level": "loud"},
      {"category": "Numbered", "level": 4},
      {"category": "", "level": "trace"},
      17
    ]})");
  // The document is logged at a level below the fixture's WARN. Without this the check for the
  // stored secret would pass simply because nothing was written.
  ScopedLoggerLevel debug("JsonConfig", logger::DEBUG);
  LogCapture capture;
  JsonConfig config(configFile().string());
  config.initialize();

  EXPECT_TRUE(logger::getLogger("FileReader")->isEnabled(logger::TRACE));
  // An unknown level name gives the category INFO, not the general DEBUG. "Numbered" differs: with
  // a level that is no string it behaves like the general level.
  EXPECT_TRUE(logger::getLogger("LoudOne")->isEnabled(logger::INFO));
  EXPECT_FALSE(logger::getLogger("LoudOne")->isEnabled(logger::DEBUG));
  EXPECT_TRUE(logger::getLogger("Numbered")->isEnabled(logger::DEBUG));
  EXPECT_FALSE(logger::getLogger("Numbered")->isEnabled(logger::TRACE));
  EXPECT_TRUE(logger::getLogger("Elsewhere")->isEnabled(logger::DEBUG));
  // The entry with the empty category asked for trace. TRACE being off here shows that it was not
  // applied to all the others.
  EXPECT_FALSE(logger::getLogger("Elsewhere")->isEnabled(logger::TRACE));
  EXPECT_EQ(capture.count(logger::WARN, "Invalid override log level for Numbered"), 1u);
  EXPECT_EQ(capture.count(logger::WARN, "Invalid override log level for "), 2u);
  // The whole document is logged, its secrets masked.
  EXPECT_FALSE(capture.contains("stored-secret"));
  EXPECT_TRUE(capture.contains("\"tokens\" : \"******\""));
}

// setLogLevel and the two calls that move the overrides change memory alone, unlike setters such
// as setWsBrowserPort, which store at once. The file is compared as text before store is called.
TEST_F(JsonConfigTest, LevelAndOverrideChangesStayInMemoryUntilStored) {
  writeConfig(R"({"log-level": "info", "log-level-overrides": [{"category": "A", "level": "trace"}]})");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  const std::string before = readConfig();

  config.setLogLevel("Info");  // names are taken exactly
  // The setter ignores "Info" instead of lower-casing it, although a level read from the file may
  // be written in any case.
  EXPECT_EQ(config.getLogLevel(), "info");
  config.setLogLevel("trace");
  EXPECT_EQ(config.getLogLevel(), "trace");
  config.backupLogLevelOverrides();
  EXPECT_EQ(readConfig(), before);

  ASSERT_TRUE(config.store());
  JsonConfig reread(configFile().string());
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.getLogLevel(), "trace");
  // Moves the backup to its original key. The store after it must also delete the backup key from
  // the file, so removals have to be carried over as well as new values.
  reread.restoreLogLevelOverrides();
  ASSERT_TRUE(reread.store());
  EXPECT_NE(readConfig().find("\"log-level-overrides\" :"), std::string::npos);
  EXPECT_EQ(readConfig().find("\"log-level-overrides-backup\""), std::string::npos) << readConfig();
}

TEST_F(JsonConfigTest, TheExclusionListMergesConfiguredNamesOnce) {
  writeConfig(R"({"automatic-exclusion-list": ["Thumbs.DB", "Foo", "foo", 3]})");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  // "Thumbs.DB" becomes "thumbs.db", which is built in already and is not added again. "Foo" and
  // "foo" are compared with the built-in names, not with each other, so both arrive as "foo". The
  // 3 is no string and is passed over.
  const std::vector<std::string> expected = {".ds_store", "._.ds_store", "thumbs.db", "desktop.ini",
                                             ".brevanto_do_not_delete", "foo", "foo"};
  EXPECT_EQ(config.getAutomaticExclusionList(), expected);
  writeConfig(R"({"automatic-exclusion-list": ["bar"]})");
  // The list is put together once for an instance. Loading a file that names "bar" leaves the
  // first answer standing, so a changed list does not show in an instance that has already been
  // asked.
  ASSERT_TRUE(config.load());
  EXPECT_EQ(config.getAutomaticExclusionList(), expected);
}

TEST_F(JsonConfigTest, TheUpdateCheckIsStoredAsAUtcDate) {
  writeConfig("{}");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  ASSERT_TRUE(config.setUpdateCheckedNow());
  const std::string now = config.getUpdateChecked();
  // A date of 10 characters, a space and a time of 8 make 19, the form "2023-01-05 10:00:00".
  ASSERT_EQ(now.size(), 19u) << now;
  ASSERT_TRUE(config.setUpdateCheckedFarFuture());
  const std::string later = config.getUpdateChecked();
  ASSERT_EQ(later.size(), 19u) << later;
  // 7300 days ahead: twenty years less the leap days.
  const int years = std::stoi(later.substr(0, 4)) - std::stoi(now.substr(0, 4));
  // 7300 is 20 times 365, so the date lands a few days short of twenty years. From 2023-06-01 it
  // reaches 2043-05-27, which is 20 by year number, but from 2023-01-03 it reaches 2042-12-29,
  // which is 19.
  EXPECT_TRUE(years == 19 || years == 20) << now << " " << later;
  JsonConfig reread(configFile().string());
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.getUpdateChecked(), later);
}

// Reads the file with JsonCpp directly, so the tests see what is stored and not what JsonConfig
// makes of it. The stream operator throws on text that does not parse, so a broken file cannot
// pass as an empty one.
Json::Value parsed(const std::string& text) {
  Json::Value root;
  std::istringstream in(text);
  in >> root;
  return root;
}

TEST_F(JsonConfigTest, TokensAreStoredEncryptedAndReadBackInPlainText) {
  // The instance that adds the tokens ends with the inner block. Everything after it is judged
  // from the file or from a new instance, so nothing can come from the memory of the first.
  writeConfig("{}");
  {
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    EXPECT_TRUE(config.addToken("delivery-2", "second-secret"));
    EXPECT_TRUE(config.addToken("delivery-1", "first-secret"));
    EXPECT_TRUE(config.addToken("delivery-2", "replaced-secret"));
  }
  const std::string file = readConfig();
  // All three tokens contain the word "secret", so one search covers each of them, including the
  // one that was replaced.
  EXPECT_EQ(file.find("secret"), std::string::npos) << file;
  const Json::Value tokens = parsed(file)["tokens"];
  // JsonCpp returns member names in sorted order, so delivery-1 comes first although it was added
  // second. The repeated id appears once.
  EXPECT_EQ(tokens.getMemberNames(), (std::vector<std::string>{"delivery-1", "delivery-2"}));
  // Sealed under this installation's key, not in the fixed form of earlier builds.
  EXPECT_TRUE(tokens["delivery-1"].asString().starts_with("2:")) << file;
  EXPECT_NE(tokens["delivery-1"].asString(), JsonConfigObfuscator().obfuscate("first-secret"));

  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  EXPECT_EQ(config.getToken("delivery-1"), "first-secret");
  EXPECT_EQ(config.getToken("delivery-2"), "replaced-secret");
  EXPECT_EQ(config.getTokens(), (std::map<std::string, std::string>{{"delivery-1", "first-secret"},
                                                                     {"delivery-2", "replaced-secret"}}));
  EXPECT_TRUE(config.hasTokens());
  EXPECT_TRUE(config.tokenExists("replaced-secret"));
  EXPECT_FALSE(config.tokenExists("second-secret"));
  // The stored token without its last letter: a token has to match in full, and a common beginning
  // is not enough.
  EXPECT_FALSE(config.tokenExists("first-secre"));
  EXPECT_EQ(config.decryptToken(config.encryptToken("round trip")), "round trip");
}

TEST_F(JsonConfigTest, AnEmptyIdOrTokenIsNotAdded) {
  writeConfig("{}");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  EXPECT_FALSE(config.addToken("", "secret"));
  EXPECT_FALSE(config.addToken("delivery-1", ""));
  // The text is exactly what was written above, so the refused calls did not store anything, not
  // even the same empty document in another layout.
  EXPECT_EQ(readConfig(), "{}");
  EXPECT_FALSE(config.hasTokens());
}

TEST_F(JsonConfigTest, WithoutATokenObjectTheStoreHasNoTokens) {
  ScopedLoggerLevel level("JsonConfig", logger::DEBUG);
  // Absent, null, a string and an array are all treated alike, as no token store. None of them may
  // raise an error or be repaired on the way.
  const char* const files[] = {"{}", R"({"tokens": null})", R"({"tokens": "abc"})", R"({"tokens": [1]})"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    writeConfig(file);
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    LogCapture capture;
    EXPECT_EQ(config.getToken("delivery-1"), "");
    EXPECT_EQ(capture.count(logger::DEBUG, "called getToken but no token in the config"), 1u);
    EXPECT_TRUE(config.getTokens().empty());
    EXPECT_FALSE(config.hasTokens());
    // With no token object even the empty text is not found. The next test shows the opposite for
    // an object whose members are no strings, because those read as empty tokens.
    EXPECT_FALSE(config.tokenExists(""));
    config.removeToken("delivery-1");
    EXPECT_EQ(capture.count(logger::DEBUG, "called removeToken but no tokens in the config"), 1u);
    // removeToken had nothing to remove and so leaves the file's own text in place, wrong type
    // included.
    EXPECT_EQ(readConfig(), file);
  }
}

TEST_F(JsonConfigTest, ATokenObjectGivesWhatItHolds) {
  ScopedLoggerLevel level("JsonConfig", logger::DEBUG);
  writeConfig(R"({"tokens": {"empty": {}, "number": 5}})");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  LogCapture capture;
  // An id that is absent reads as no token, without a message.
  EXPECT_EQ(config.getToken("absent"), "");
  // Checked with DEBUG enabled, so the silence is real. The message of the test above is kept for
  // a configuration without any token object.
  EXPECT_TRUE(capture.lines().empty());
  // Members that are no strings count as empty tokens.
  EXPECT_EQ(config.getTokens(), (std::map<std::string, std::string>{{"empty", ""}, {"number", ""}}));
  EXPECT_TRUE(config.hasTokens());
  EXPECT_TRUE(config.tokenExists(""));
}

TEST_F(JsonConfigTest, RemovingTheLastTokenRemovesTheTokenObject) {
  writeConfig("{}");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  ASSERT_TRUE(config.addToken("a", "token-a"));
  ASSERT_TRUE(config.addToken("b", "token-b"));
  config.removeToken("a");
  // The other token's entry survives the removal. Removing an id that was never there, just below,
  // changes nothing either.
  EXPECT_EQ(parsed(readConfig())["tokens"].getMemberNames(), std::vector<std::string>{"b"});
  config.removeToken("absent");
  EXPECT_EQ(config.getTokens(), (std::map<std::string, std::string>{{"b", "token-b"}}));
  config.removeToken("b");
  // The whole member disappears with its last entry, and no empty object is left behind. hasTokens
  // then answers as it does for a file that never held one.
  EXPECT_FALSE(parsed(readConfig()).isMember("tokens")) << readConfig();
  EXPECT_FALSE(config.hasTokens());
}

TEST_F(JsonConfigTest, EachProcessStoresOnlyTheTokensItAddedOrRemoved) {
  writeConfig("{}");
  JsonConfig first(configFile().string());
  JsonConfig second(configFile().string());
  ASSERT_TRUE(first.load());
  ASSERT_TRUE(first.addToken("a", "token-a"));
  // Loaded after "a" was stored, so both instances know it. From here on each makes changes that
  // the other has not seen.
  ASSERT_TRUE(second.load());
  auto fileTokens = [&] { return parsed(readConfig())["tokens"].getMemberNames(); };
  using Ids = std::vector<std::string>;

  // Both copies hold "a"; each adds one of its own.
  ASSERT_TRUE(second.addToken("b", "token-b"));
  // The first instance has not read the file since "b" was stored. It must add "c" without
  // dropping "b", which rules out writing its own token list over the stored one.
  ASSERT_TRUE(first.addToken("c", "token-c"));
  EXPECT_EQ(fileTokens(), (Ids{"a", "b", "c"}));
  EXPECT_EQ(first.getToken("b"), "token-b");  // a store brings in the others' too

  // A copy removes what it holds, and what it has not seen yet.
  second.removeToken("a");
  EXPECT_EQ(fileTokens(), (Ids{"b", "c"}));
  JsonConfig stale(configFile().string());
  // Puts back a file with "b" alone, copying its sealed text. Sealing the token anew would work
  // too, but the copy keeps the stored value unchanged.
  writeConfig(R"({"tokens": {"b": ")" + parsed(readConfig())["tokens"]["b"].asString() + R"("}})");
  ASSERT_TRUE(stale.load());
  // The first instance still has "c" in memory, though the file has lost it. Only "d" is written,
  // because a store carries over changes and not everything the instance remembers.
  ASSERT_TRUE(first.addToken("d", "token-d"));
  // This copy was loaded before "d" existed. The removal still has to reach the file, so it cannot
  // be limited to ids the instance knows.
  stale.removeToken("d");
  EXPECT_EQ(fileTokens(), (Ids{"b"}));
  // The last one takes "tokens" with it, whoever stored it.
  first.removeToken("b");
  EXPECT_FALSE(parsed(readConfig()).isMember("tokens")) << readConfig();

  // Replacing them all is still a replacement.
  ASSERT_TRUE(second.addToken("e", "token-e"));
  // The first instance has not seen "e", yet it goes too. Unlike addToken and removeToken,
  // setTokens replaces whatever is stored.
  first.setTokens({{"f", "token-f"}});
  EXPECT_EQ(fileTokens(), (Ids{"f"}));
}

TEST_F(JsonConfigTest, SetTokensReplacesThemAllAndAnEmptyMapLeavesNull) {
  writeConfig("{}");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  ASSERT_TRUE(config.addToken("old", "old-token"));
  const std::map<std::string, std::string> tokens = {{"x", "token-x"}, {"y", "token-y"}};
  config.setTokens(tokens);
  EXPECT_EQ(parsed(readConfig())["tokens"].getMemberNames(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(config.getTokens(), tokens);
  // An empty map stores the member as null. Removing the last token with removeToken, in contrast,
  // takes the member away; both read back as no tokens.
  config.setTokens({});
  const Json::Value file = parsed(readConfig());
  EXPECT_TRUE(file.isMember("tokens"));
  EXPECT_TRUE(file["tokens"].isNull());
}

// A machine whose serial number the test knows.
std::shared_ptr<const OSConfigInterface> machine(const std::string& id) {
  auto facts = std::make_shared<brevanto::test::FakeMachineFacts>();
  facts->id = id;
  return std::make_shared<LinuxConfigChecker>(facts);
}

TEST_F(JsonConfigTest, TheOldSingleTokenMovesUnderTheMachinesSerialNumber) {
  // The conversion reports its steps at TRACE, and those lines are where the token might slip out.
  ScopedLoggerLevel level("JsonConfig", logger::TRACE);
  const std::string legacy = JsonConfigObfuscator().obfuscate("legacy-secret");
  writeConfig(R"({"token": ")" + legacy + R"(", "unique-id": 7})");
  auto os = machine("4c4c4544003a3110804bc4c04f4e3432");
  LogCapture capture;
  // The id for the moved token is built from the serial number, so the test passes in its own
  // machine and does not depend on the computer it runs on.
  JsonConfig config(configFile().string(), os);
  // The conversion is part of the load: the file has already been rewritten when load returns,
  // without a separate store.
  ASSERT_TRUE(config.load());

  const std::string id = os->getSerialNumber() + "-7";
  // The serial number takes 32 characters, and the unique id 7 adds the suffix "-7".
  ASSERT_EQ(id.size(), 34u);
  const Json::Value file = parsed(readConfig());
  EXPECT_FALSE(file.isMember("token"));
  EXPECT_EQ(file["tokens"].getMemberNames(), std::vector<std::string>{id});
  EXPECT_EQ(config.getToken(id), "legacy-secret");
  EXPECT_EQ(config.getLegacyToken(), "");
  EXPECT_EQ(capture.count(logger::INFO, "converted auto delivery token to new format"), 1u);
  // The token appears in no line, though the conversion is traced.
  EXPECT_FALSE(capture.contains("legacy-secret"));
  // The stored form is looked for as well, since anyone holding the built-in key could turn it
  // back into the token.
  EXPECT_FALSE(capture.contains(legacy));
  EXPECT_TRUE(capture.contains("Adding autoDeliveryId: " + id + ", token: ******"));

  // Loaded again, there is nothing left to convert.
  capture.clear();
  ASSERT_TRUE(config.load());
  EXPECT_EQ(capture.count(logger::TRACE, "old style single auto delivery token doesn't exist"), 1u);
}

TEST_F(JsonConfigTest, TheOldTokenStaysWhenThereIsNoIdToMoveItTo) {
  const std::string legacy = JsonConfigObfuscator().obfuscate("legacy-secret");
  writeConfig(R"({"token": ")" + legacy + R"("})");
  // An empty machine id together with no "unique-id" leaves nothing to file the token under. It
  // stays under its old key, still readable through getLegacyToken, and is not dropped or stored
  // under an empty id.
  JsonConfig config(configFile().string(), machine(""));
  ASSERT_TRUE(config.load());
  EXPECT_EQ(config.getLegacyToken(), "legacy-secret");
  EXPECT_EQ(parsed(readConfig())["token"].asString(), legacy);
  EXPECT_FALSE(config.hasTokens());
}

TEST_F(JsonConfigTest, KeysFromTheConfigurationReplaceTheBuiltInOnes) {
  // Two hex digits make one byte, so 64 digits give a key of 32 bytes and 32 digits an IV of 16.
  // The 64 times "c" below likewise become 32 bytes of 0xcc.
  const std::string key(64, 'a');
  const std::string iv(32, 'b');
  writeConfig(R"({"token-encryption-key": ")" + key + R"(", "token-encryption-iv": ")" + iv +
              R"(", "local-credential-key": ")" + std::string(64, 'c') + R"("})");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  const JsonConfigObfuscator configured(brevanto::crypto::hex_to_bytes(key), brevanto::crypto::hex_to_bytes(iv));
  // Values stored under the configured key by earlier builds are read with it.
  EXPECT_EQ(config.decryptToken(configured.obfuscate("token")), "token");
  // The counterpart of the check above: a value made with the built-in key no longer reads
  // correctly, so the configured key is used in place of it and not merely tried first.
  EXPECT_NE(config.decryptToken(JsonConfigObfuscator().obfuscate("token")), "token");
  EXPECT_EQ(config.getLocalCredentialKey(), std::vector<unsigned char>(32, 0xcc));
}

TEST_F(JsonConfigTest, AnUnusableConfiguredKeyGivesTheDefaultAndAWarningWithoutTheValue) {
  struct Case {
    const char* shows;
    std::string value;  // as JSON
    std::string secret;  // a part of it that no line may show
  };
  // The right length is 64 digits. The rows miss it with 8, with 65, which is no whole number of
  // bytes, and with 66, which is 33 bytes; another has the length but no hex digits, and the last
  // is no string at all.
  const Case cases[] = {
      {"too few digits", R"("abcd0123")", "abcd0123"},
      {"no hex", '"' + std::string(64, 'z') + '"', "zzzz"},
      {"a digit too many", '"' + std::string(65, 'e') + '"', "eeee"},
      {"a byte too many", '"' + std::string(66, 'e') + '"', "eeee"},
      {"no string", "123456789", "123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // The same bad value is given for both keys, so each of the two readers has to reject it and
    // name its own key in the warning.
    writeConfig(R"({"token-encryption-key": )" + c.value + R"(, "local-credential-key": )" + c.value + "}");
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    LogCapture capture;
    EXPECT_EQ(config.decryptToken(JsonConfigObfuscator().obfuscate("token")), "token");
    EXPECT_EQ(config.getLocalCredentialKey(), brevanto::crypto::hex_to_bytes(config_defaults::kLocalCredentialKey));
    EXPECT_GE(capture.count(logger::WARN, "token-encryption-key"), 1u);
    EXPECT_GE(capture.count(logger::WARN, "local-credential-key"), 1u);
    // The warnings may name the setting but not quote it, because a mistyped key can still hold
    // most of the real one.
    EXPECT_FALSE(capture.contains(c.secret));
  }
}

// Tokens are sealed under a key of this installation, in a private file
// beside the configuration, each value with its own IV.
TEST_F(JsonConfigTest, TokensAreSealedUnderAKeyOfThisInstallationWithAnIvEach) {
  writeConfig("{}");
  JsonConfig config(configFile().string());
  ASSERT_TRUE(config.load());
  const std::string first = config.encryptToken("secret");
  const std::string second = config.encryptToken("secret");
  EXPECT_TRUE(first.starts_with("2:")) << first;
  // The same text sealed twice must differ, otherwise the file would show which entries hold equal
  // tokens. Both still open to the same text below.
  EXPECT_NE(first, second) << "each value its own IV";
  EXPECT_EQ(first.find("secret"), std::string::npos);
  EXPECT_NE(first, JsonConfigObfuscator().obfuscate("secret"));
  EXPECT_EQ(config.decryptToken(first), "secret");
  EXPECT_EQ(config.decryptToken(second), "secret");

  const fs::path keyFile = configFile().parent_path() / "tokens.key";
  struct stat st{};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  // The mask covers the set-id and sticky bits too, so the mode has to be 0600 and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Another process of the installation reads them; another installation cannot.
  JsonConfig again(configFile().string());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.decryptToken(first), "secret");
  // A second home has its own folder and therefore its own key file. The value itself is handed
  // over unchanged, so only the key can be what stops it.
  TempHome otherHome;
  otherHome.dir().write(".config/Brevanto/BrevantoClient.json", "{}");
  JsonConfig other((otherHome.path() / ".config/Brevanto/BrevantoClient.json").string());
  ASSERT_TRUE(other.load());
  LogCapture capture;
  EXPECT_EQ(other.decryptToken(first), "");
  // A value changed on the way does not open.
  std::string changed = first;
  // Changes one character in the middle. Picking "B" where an "A" already stands makes sure the
  // text really differs. The result has to be empty and not a damaged token.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(config.decryptToken(changed), "");
  EXPECT_FALSE(capture.contains("secret"));
}

// Values stored the old way (the fixed key and counter block, or a configured
// one) are read once and stored sealed; a key file that cannot be made keeps
// them as they were.
TEST_F(JsonConfigTest, TokensStoredTheOldWayAreReadOnceAndSealed) {
  const std::string oldOne = JsonConfigObfuscator().obfuscate("first-secret");
  const std::string oldTwo = JsonConfigObfuscator().obfuscate("second-secret");
  writeConfig(R"({"tokens": {"delivery-1": ")" + oldOne + R"(", "delivery-2": ")" + oldTwo + R"("}})");
  {
    // Reading is enough to convert: this block adds nothing, and yet the old forms are gone from
    // the file afterwards.
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.getTokens(), (std::map<std::string, std::string>{{"delivery-1", "first-secret"},
                                                                       {"delivery-2", "second-secret"}}));
  }
  const std::string stored = readConfig();
  EXPECT_EQ(stored.find(oldOne), std::string::npos) << stored;
  EXPECT_EQ(stored.find(oldTwo), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"2:"), std::string::npos) << stored;
  JsonConfig later(configFile().string());
  ASSERT_TRUE(later.load());
  EXPECT_EQ(later.getToken("delivery-2"), "second-secret");
  // Each sealing uses a new IV, so sealing the tokens again would change the text. Equal text
  // proves that the second load left them alone.
  EXPECT_EQ(readConfig(), stored) << "sealed once";

  // Where no key can be made, the old values stay readable as they are.
  const fs::path keyFile = configFile().parent_path() / "tokens.key";
  fs::remove(keyFile);
  // A folder under the key's name prevents both reading a key and creating one. The old values are
  // then written back, since the file already holds the sealed ones.
  fs::create_directory(keyFile);
  writeConfig(R"({"tokens": {"delivery-1": ")" + oldOne + R"("}})");
  JsonConfig blocked(configFile().string());
  ASSERT_TRUE(blocked.load());
  EXPECT_EQ(blocked.getToken("delivery-1"), "first-secret");
  EXPECT_NE(readConfig().find(oldOne), std::string::npos);
}

// The key is taken only from a regular file of this user that nobody else
// may read or write; anything else in its place is refused and left as it
// is, and the sealed tokens stay stored, unused. A usable key that does not
// open them keeps them aside. Neither ever drops a token, nor hangs.
TEST_F(JsonConfigTest, ATokenKeyIsTakenOnlyFromThisUsersPrivateFileAndNoTokenIsLost) {
  // What a row expects of the stored tokens: they open, the key is refused and they stay where
  // they are, or the key is usable but not theirs and they move to "tokens-kept-aside".
  enum class Outcome { opens, refused, keptAside };
  struct Case {
    const char* shows;
    std::function<void(const fs::path& key)> lay;  // puts the case's file in place of the key
    Outcome outcome;
    const char* why;  // in the ERROR line and the menu's detail
  };
  const fs::path keyFile = configFile().parent_path() / "tokens.key";
  writeConfig("{}");
  {
    JsonConfig first(configFile().string());
    ASSERT_TRUE(first.load());
    ASSERT_TRUE(first.addToken("ad-1", "t-one"));
    ASSERT_TRUE(first.addToken("ad-2", "t-two"));
  }
  const std::string sealedConfig = readConfig();
  const std::string goodKey = TempDir::read(keyFile);
  ASSERT_EQ(goodKey.size(), 32u);
  // The mode is set with chmod after writing, because the mode of a new file depends on the umask
  // and a file of mode 0400 could not be opened for writing again.
  const auto write = [](const fs::path& file, const std::string& bytes, mode_t mode) {
    std::ofstream(file, std::ios::binary) << bytes;
    ::chmod(file.c_str(), mode);
  };
  const fs::path elsewhere = home_.path() / "elsewhere.key";
  const bool root = ::geteuid() == 0;
  // clang-format off
  const Case cases[] = {
      {"this user's key, mode 0600", [&](const fs::path& k) { write(k, goodKey, 0600); },
       Outcome::opens, ""},
      {"this user's key, mode 0400", [&](const fs::path& k) { write(k, goodKey, 0400); },
       Outcome::opens, ""},
      {"no key: a new one is made, under which the tokens do not open",
       [](const fs::path&) {}, Outcome::keptAside, ""},
      {"a FIFO", [](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); },
       Outcome::refused, "not a regular file"},
      {"a link to the right key", [&](const fs::path& k) {
         // The file behind the link is the right key with the right mode, so only the link itself
         // can be the reason for refusing it.
         write(elsewhere, goodKey, 0600);
         fs::create_symlink(elsewhere, k);
       }, Outcome::refused, "a symbolic link"},
      {"a folder", [](const fs::path& k) { fs::create_directory(k); },
       Outcome::refused, "not a regular file"},
      {"readable by the group", [&](const fs::path& k) { write(k, goodKey, 0640); },
       Outcome::refused, "mode 0640 lets other users in"},
      {"writable by others", [&](const fs::path& k) { write(k, goodKey, 0602); },
       Outcome::refused, "mode 0602 lets other users in"},
      {"another user's", [&](const fs::path& k) {
         write(k, goodKey, 0600);
         ASSERT_EQ(::chown(k.c_str(), 65534, 65534), 0);
       }, Outcome::refused, "owned by uid 65534, not by this user"},
      {"a key too short", [&](const fs::path& k) { write(k, goodKey.substr(0, 16), 0600); },
       Outcome::refused, "not a key of 32 bytes"},
      {"another key", [&](const fs::path& k) { write(k, std::string(32, 'k'), 0600); },
       Outcome::keptAside, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // The row is recognised by its text, so renaming it in the table means renaming it here.
    // Without root the chown in it would fail.
    if (std::string(c.shows) == "another user's" && !root) {
      std::cout << "[  NOTE    ] the row \"another user's\" needs root to give the key away\n";
      continue;
    }
    // remove_all, because an earlier row may have left a folder here. For a link it removes the
    // link and not its target, which is why the other file is removed separately.
    fs::remove_all(keyFile);
    fs::remove(elsewhere);
    writeConfig(sealedConfig);
    c.lay(keyFile);
    // symlink_status does not follow links, so for the link row it records the link. Compared
    // again at the end, it shows that a refused entry was not replaced.
    const fs::file_type laid = fs::symlink_status(keyFile).type();
    LogCapture capture;
    JsonConfig config(configFile().string());
    IJsonConfig::TokenStoreNotice notice;
    std::map<std::string, std::string> tokens;
    // Starts as true so that the refused rows pass only if addToken really returned false.
    bool added = true;
    // Bounded: a FIFO must not hold the start; a writer frees a reader that hangs.
    auto done = std::async(std::launch::async, [&] {
      config.load();
      // The check comes before the tokens are read, since it is what moves those that do not open
      // aside, and addToken comes last because it stores to the file.
      notice = config.checkTokenStore();
      tokens = config.getTokens();
      added = config.addToken("ad-3", "t-three");
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the key was waited for";
      // Frees each open that waits for a writer, until the case ends.
      do {
        // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads it, so this
        // thread cannot hang as well. When a reader is waiting the open succeeds and releases it.
        const int writer = ::open(keyFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      } while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
      // Reached only once the task has ended. It uses this row's variables by reference, so the
      // row must not be left earlier.
      continue;
    }
    Json::Value stored;
    ASSERT_TRUE(Json::Reader().parse(readConfig(), stored));
    // The tokens as they were sealed at the start, for comparison with the stored ones. Sealed
    // text must match exactly here, because sealing again would have produced another.
    const Json::Value before = [&] {
      Json::Value value;
      Json::Reader().parse(sealedConfig, value);
      return value["tokens"];
    }();
    switch (c.outcome) {
      case Outcome::opens:
        // Both tokens have to open with a key of mode 0600 and with one of mode 0400, so a key
        // without the write bit is still private and usable.
        EXPECT_EQ(tokens,
                  (std::map<std::string, std::string>{{"ad-1", "t-one"}, {"ad-2", "t-two"}}));
        EXPECT_EQ(notice.line, "");
        EXPECT_TRUE(added);
        EXPECT_FALSE(stored.isMember("tokens-kept-aside"));
        break;
      case Outcome::refused:
        EXPECT_TRUE(tokens.empty());
        EXPECT_FALSE(added) << "nothing is stored unsealed";
        // A refused key says nothing about the tokens, so they are not moved. Once the key is put
        // right they can be opened where they are.
        EXPECT_EQ(stored["tokens"], before) << "the stored tokens stay as they were";
        EXPECT_FALSE(stored.isMember("tokens-kept-aside"));
        EXPECT_EQ(notice.line, "Auto-delivery: token key refused");
        EXPECT_NE(notice.detail.find(keyFile.string()), std::string::npos) << notice.detail;
        EXPECT_NE(notice.detail.find(c.why), std::string::npos) << notice.detail;
        // Told once, though the start, its look-up and the refused store each meet it.
        EXPECT_EQ(capture.count(logger::ERROR, c.why), 1u);
        EXPECT_GE(capture.count(logger::WARN, c.why), 1u) << "the refused store is told";
        EXPECT_EQ(fs::symlink_status(keyFile).type(), laid) << "what lies there stays";
        break;
      case Outcome::keptAside:
        EXPECT_TRUE(tokens.empty());
        EXPECT_EQ(stored["tokens-kept-aside"], before) << "kept, not deleted";
        // Indexing a value that is not const yields null for an absent member, so this compares as
        // equal when ad-1 is gone. ad-3 may stand beside it, as it was added under the present
        // key.
        EXPECT_EQ(stored["tokens"]["ad-1"], Json::Value()) << "and not used";
        EXPECT_TRUE(added) << "the key now in place seals new tokens";
        EXPECT_EQ(notice.line, "Auto-delivery: tokens kept aside");
        EXPECT_NE(notice.detail.find("tokens-kept-aside"), std::string::npos) << notice.detail;
        EXPECT_GE(capture.count(logger::ERROR, "do not open under the key"), 1u);
        break;
    }
    EXPECT_FALSE(capture.contains("t-one")) << "no token in the clear";
    if (c.outcome != Outcome::keptAside) continue;
    // The key the tokens were sealed under, put back, opens them again where they were kept.
    fs::remove_all(keyFile);
    // The right key is back, but the configuration file is still the one the row produced. Opening
    // ad-2 from there shows that moving it did not alter its sealed text.
    write(keyFile, goodKey, 0600);
    JsonConfig again(configFile().string());
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.decryptToken(stored["tokens-kept-aside"]["ad-2"].asString()), "t-two");
  }
}

// Each check of the store takes back the tokens kept aside that open under
// the key at hand, in one replacement of the file, under their own ids; a
// token stored for the id meanwhile stays, and what does not open stays
// aside and is told, every time.
TEST_F(JsonConfigTest, KeptAsideTokensThatOpenUnderTheKeyAtHandAreTakenBack) {
  const fs::path keyFile = configFile().parent_path() / "tokens.key";
  // Sealed under the key put back (K1) and under another (K2).
  TempDir keys;
  // Two sealers with a key file each, outside the configuration folder. A row later copies one of
  // the files into place, and with it decides which of the prepared tokens open.
  TokenSealer one(keys.path() / "one.key");
  TokenSealer two(keys.path() / "two.key");
  // The digit in a mark names the key and the letter the token. Each value is sealed once and used
  // for both the input and the expected result, because sealing the same token again would give a
  // different text. Every token begins with "s3-", so one search at the end finds any of them in
  // the log.
  const std::map<std::string, std::string> sealed = {
      {"@1a@", one.seal("s3-a")}, {"@1b@", one.seal("s3-b")}, {"@1c@", one.seal("s3-c")},
      {"@2a@", two.seal("s3-a-2")}, {"@2n@", two.seal("s3-new")}, {"@1n@", one.seal("s3-new")}};
  // Replaces each mark wherever it occurs. The search sits in the loop condition, and the loop
  // ends when the mark is no longer found.
  const auto fill = [&](std::string text) {
    for (const auto& [mark, value] : sealed) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), value);
    }
    return text;
  };
  // Turns "ad-1=s3-a ad-2=s3-b" into a map with two entries, splitting at spaces and then at the
  // first equals sign. An empty text gives an empty map.
  const auto tokensOf = [](const std::string& list) {
    std::map<std::string, std::string> tokens;
    std::istringstream in(list);
    for (std::string pair; in >> pair;) tokens[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    return tokens;
  };
  enum class Key { one, none, two };
  // In the rows, a stored token that opens wins over one kept aside, while one that does not open
  // changes places with it: "@1a@" moves in and "@2n@" goes aside. "ad-1-2" is read as a second
  // entry for ad-1 because ad-1 is kept aside too; "ad-4-2" has no ad-4 beside it and remains an
  // id of its own.
  struct Case {
    const char* shows;
    Key key;
    const char* file;      // "tokens" and "tokens-kept-aside"
    const char* tokens;    // id=token ..., as getTokens gives them afterwards
    const char* aside;     // "tokens-kept-aside" afterwards; "" for none
    bool meanwhile;        // another program stores ad-9 after this one loaded
  };
  // clang-format off
  const Case cases[] = {
      {"kept aside, its key back", Key::one,
       R"({"tokens-kept-aside": {"ad-1": "@1a@", "ad-2": "@1b@"}})",
       "ad-1=s3-a ad-2=s3-b", "", false},
      {"another key still in place: told again, nothing moves", Key::two,
       R"({"tokens-kept-aside": {"ad-1": "@1a@"}})",
       "", R"({"ad-1": "@1a@"})", false},
      {"no key in place: none is made for them", Key::none,
       R"({"tokens-kept-aside": {"ad-1": "@1a@"}})",
       "", R"({"ad-1": "@1a@"})", false},
      {"a token stored for the id since is the newer one and stays", Key::one,
       R"({"tokens": {"ad-1": "@1n@"}, "tokens-kept-aside": {"ad-1": "@1a@", "ad-2": "@1b@"}})",
       "ad-1=s3-new ad-2=s3-b", R"({"ad-1": "@1a@"})", false},
      {"a stored token that does not open gives way to one kept aside that does", Key::one,
       R"({"tokens": {"ad-1": "@2n@"}, "tokens-kept-aside": {"ad-1": "@1a@"}})",
       "ad-1=s3-a", R"({"ad-1": "@2n@"})", false},
      {"several kept for one id: the one that opens", Key::one,
       R"({"tokens-kept-aside": {"ad-1": ["@2a@", "@1a@"]}})",
       "ad-1=s3-a", R"({"ad-1": "@2a@"})", false},
      {"an earlier build's second name stands for its id", Key::one,
       R"({"tokens-kept-aside": {"ad-1": "@2a@", "ad-1-2": "@1a@"}})",
       "ad-1=s3-a", R"({"ad-1": "@2a@"})", false},
      {"an id that only looks numbered is its own", Key::one,
       R"({"tokens-kept-aside": {"ad-4-2": "@1c@"}})",
       "ad-4-2=s3-c", "", false},
      {"a token another program stored meanwhile stays", Key::one,
       R"({"tokens-kept-aside": {"ad-1": "@1a@"}})",
       "ad-1=s3-a ad-9=s3-nine", "", true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    writeConfig(fill(c.file));
    // copy_file refuses to overwrite an existing file by default, and the row without a key needs
    // the place empty.
    fs::remove(keyFile);
    if (c.key != Key::none) {
      fs::copy_file(keys.path() / (c.key == Key::one ? "one.key" : "two.key"), keyFile);
    }
    LogCapture capture;
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    // The other program stores after this instance has loaded and before it checks, so the check
    // works on the file while its own copy lacks ad-9. Replacing the file from that copy would
    // lose the token.
    if (c.meanwhile) {
      JsonConfig other(configFile().string());
      ASSERT_TRUE(other.load());
      ASSERT_TRUE(other.addToken("ad-9", "s3-nine"));
    }
    const IJsonConfig::TokenStoreNotice notice = config.checkTokenStore();
    EXPECT_EQ(config.getTokens(), tokensOf(c.tokens));
    Json::Value stored;
    ASSERT_TRUE(Json::Reader().parse(readConfig(), stored));
    Json::Value aside;
    // Where the row expects nothing aside, the value stays null, which is also what an absent
    // member gives. An empty object left in the file would therefore fail the comparison.
    if (*c.aside != '\0') ASSERT_TRUE(Json::Reader().parse(fill(c.aside), aside));
    EXPECT_EQ(stored["tokens-kept-aside"], aside) << readConfig();
    // A new instance reads the file alone, so it shows that the tokens taken back were stored and
    // do not just sit in the memory of the first.
    JsonConfig restarted(configFile().string());
    ASSERT_TRUE(restarted.load());
    EXPECT_EQ(restarted.getTokens(), tokensOf(c.tokens)) << "as stored";
    if (aside.isNull()) {
      EXPECT_EQ(notice.line, "");
      EXPECT_EQ(capture.count(logger::WARN, "stay kept aside"), 0u);
    } else {
      EXPECT_EQ(notice.line, "Auto-delivery: tokens kept aside");
      EXPECT_NE(notice.detail.find("put back the key they were sealed under"), std::string::npos)
          << notice.detail;
      // Each row that leaves something aside leaves exactly one entry, hence the fixed number in
      // the message.
      EXPECT_EQ(capture.count(logger::WARN, "1 auto-delivery token(s) stay kept aside"), 1u);
    }
    // The row without a key must still be without one. Making a new key could not open these
    // tokens and would occupy the place where theirs belongs.
    EXPECT_EQ(fs::exists(keyFile), c.key != Key::none);
    EXPECT_FALSE(capture.contains("s3-")) << "no token in the clear";
  }
}

// A token that does not open now is the subscription's key all the same:
// one kept aside, one whose key is missing, one of an earlier build's second
// name. Only ending the subscription forgets those kept aside, in this
// program and in the file another program stored them in.
TEST_F(JsonConfigTest, ATokenThatDoesNotOpenNowIsStillStored) {
  const fs::path keyFile = configFile().parent_path() / "tokens.key";
  TempDir keys;
  TokenSealer one(keys.path() / "one.key");
  // Sealed under a key that only some rows put in place, so the same text serves as a token that
  // opens and as one that does not.
  const std::string sealed = one.seal("s3-a");
  struct Case {
    const char* shows;
    std::string file;
    bool key;  // the key it was sealed under is in place
    bool stored;
    const char* asideAfterRemoval;  // "tokens-kept-aside" once ad-1's went; "" for none
  };
  // stored asks whether ad-1 has a token at all, not whether it opens. The row with "x" holds two
  // entries for ad-1, one under the second name, and ending the subscription has to remove both.
  // The entry of ad-2 neither counts for ad-1 nor goes with it.
  const Case cases[] = {
      {"stored, its key in place", R"({"tokens": {"ad-1": ")" + sealed + R"("}})", true, true, ""},
      {"stored, its key missing", R"({"tokens": {"ad-1": ")" + sealed + R"("}})", false, true, ""},
      {"kept aside", R"({"tokens-kept-aside": {"ad-1": ")" + sealed + R"("}})", false, true, ""},
      {"kept aside under an earlier build's second name",
       R"({"tokens-kept-aside": {"ad-1": "x", "ad-1-2": ")" + sealed + R"("}})", false, true, ""},
      {"another subscription's only", R"({"tokens-kept-aside": {"ad-2": ")" + sealed + R"("}})",
       false, false, R"({"ad-2": "@"})"},
      {"none", "{}", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    writeConfig(c.file);
    fs::remove(keyFile);
    if (c.key) fs::copy_file(keys.path() / "one.key", keyFile);
    JsonConfig config(configFile().string());
    ASSERT_TRUE(config.load());
    // Run before the questions below, as it may move a stored token aside when the key is missing.
    // hasStoredToken has to find it in either place.
    config.checkTokenStore();
    EXPECT_EQ(config.hasStoredToken("ad-1"), c.stored);
    EXPECT_FALSE(config.hasStoredToken(""));
    // Called in every row, also where nothing is kept aside. The first row shows that a token
    // which opens is not touched by it.
    config.removeKeptAside("ad-1");
    Json::Value stored;
    ASSERT_TRUE(Json::Reader().parse(readConfig(), stored));
    std::string aside = c.asideAfterRemoval;
    // The at sign stands for the sealed text, which is only known at run time. Rows that expect
    // nothing aside have no sign and keep their empty text.
    if (const std::size_t at = aside.find('@'); at != std::string::npos)
      aside.replace(at, 1, sealed);
    Json::Value expected;
    if (!aside.empty()) {
      ASSERT_TRUE(Json::Reader().parse(aside, expected));
    }
    EXPECT_EQ(stored["tokens-kept-aside"], expected) << readConfig();
    // Looks at the file afresh. If the removal had reached only this program's memory, the new
    // instance would still find the token of ad-1.
    JsonConfig restarted(configFile().string());
    ASSERT_TRUE(restarted.load());
    // What opened stays stored; what was kept aside of ad-1 is gone.
    EXPECT_EQ(restarted.hasStoredToken("ad-1"), stored["tokens"].isMember("ad-1"));
  }
}

}  // namespace
