// The engine adapter on the scripted fake engine: the calls it makes and
// their order, what it hands back from the engine, its log files and the
// routes of engine callbacks to the transfer's handlers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/msgcat.h"
#include "engine/session/control_connect.h"
#include "engine/session/notify.h"
#include "engine/session/server_command.h"
#include "engine/session/session_control.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "transferlib/engine/transfer_xvq_tamer.h"

namespace Brevanto::Dvt {
namespace {

using brevanto::test::FakeEngine;
using brevanto::test::FakeEngineScript;
using brevanto::test::FakeFileStatus;
using brevanto::test::FakeMessage;
using brevanto::test::FakeNotification;
using brevanto::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Calls = std::vector<std::string>;

const std::string kUrl = "yzqtcp://files.example@127.0.0.1:4000";
constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kIv[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

std::string engineProperty(const std::string& name) { return PROP_ENGINE_PREFIX + name; }

// Counts exact matches of the whole name, so a call whose name merely begins the same way is not
// included.
int count(const Calls& calls, const std::string& name) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

// Lines a KavlLogger's four sinks received, with the transfer id each was given.
struct LoggerSinks {
  struct Listener : ITransferLogListener {
    LoggerSinks* owner;
    std::string kind;
    Listener(LoggerSinks* o, std::string k) : owner(o), kind(std::move(k)) {}
    void onLog(const std::string& transferId, std::string line) override {
      owner->add(kind, transferId, line);
    }
  };

  explicit LoggerSinks(KavlLogger& logger) {
    logger.setLogHandler([this](const std::string& id, const std::string& line) {
      add("handler", id, line);
    });
    logger.setChannelLogHandler([this](const std::string& id, const std::string& line) {
      add("channel handler", id, line);
    });
    logger.setLogListener(std::make_shared<Listener>(this, "listener"));
    logger.setChannelLogListener(std::make_shared<Listener>(this, "channel listener"));
  }
  // Lines can arrive from engine threads while the test runs, so the list is guarded here and in
  // all().
  void add(const std::string& kind, const std::string& id, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(kind + " [" + id + "] " + line);
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Gives each test a temporary folder, a variable table set to upload and an adapter using it. The
// fake engine is global to the process, so it is reset in the constructor and again for each
// script; its record of calls starts afresh then, which lets a test count calls per case. Tests
// that need separate adapter state for each case construct their own adapter instead of using the
// shared one.
class EngineAdapterTest : public ::testing::Test {
 protected:
  EngineAdapterTest() {
    static std::once_flag once;
    std::call_once(once, [] { msgcat_load(); });
    FakeEngine::reset(script_);
    variables_->setMode(false);
    adapter_.setVariableTable(variables_);
  }

  void script(const FakeEngineScript& s) {
    script_ = s;
    FakeEngine::reset(s);
  }
  // One attempt that raises one message, logging into `directory`.
  void attemptLoggingTo(const std::string& directory, const std::string& name) {
    FakeEngineScript s;
    s.connect_results = {CONNECT_RESULT_CONNECTED};
    s.messages = {FakeMessage{41110, 0, "server='files.example'"}};
    script(s);
    // The adapter lives just for this call; leaving the function ends its session, so the log can
    // be read afterwards.
    TransferXVQTamer adapter;
    adapter.setVariableTable(variables_);
    adapter.initLogging(directory, name);
    adapter.connect(kUrl);
    adapter.performTransfer();
  }
  std::string readLog(const std::string& name) const { return TempDir::read(dir_ / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  TempDir dir_;
  FakeEngineScript script_;
  std::shared_ptr<TransferVariableTable> variables_ = std::make_shared<TransferVariableTable>();
  // Declared last and therefore destroyed first, while the table and the folder still exist.
  TransferXVQTamer adapter_;
};

// ---- One attempt ----

TEST_F(EngineAdapterTest, AttemptMakesTheEngineCallsInTheirOrder) {
  FakeEngineScript s;
  // The first answer makes the adapter call connect again, which is why the expected list holds
  // that call twice.
  s.connect_results = {CONNECT_RESULT_TRY_NEXT, CONNECT_RESULT_CONNECTED};
  s.exit_code = SESSION_EXIT_CONNECTION;
  s.restart_list = {"a.txt"};
  script(s);

  session_stats saved{};
  file_item* manifest = FakeEngine::make_file_list({"a.txt", "b.txt"});
  // Statistics can be finalised before there is a session. This becomes the first engine call in
  // the expected list.
  adapter_.finalizeStats(&saved, manifest);
  EXPECT_FALSE(FakeEngine::finalized_with_sinks()) << "no message system before logging is set up";
  adapter_.setLogLevel("info");
  adapter_.initLogging(dir_.str(), "attempt-1");
  adapter_.setEventHandlers([](int, void*) {}, [](int, int, const char*, int) {});
  // Passing the disposition through unchanged is enough here; the handler is set so that its
  // registration shows up in the call order.
  adapter_.setFileCompareHandler([](const FileManifestEntry&, unsigned d) { return d; });
  adapter_.setCaCertificate("-----BEGIN CERTIFICATE-----");
  ASSERT_EQ(adapter_.connect(kUrl), CONNECT_RESULT_CONNECTED);
  EXPECT_TRUE(adapter_.setCompletionList(manifest));  // the session owns it now
  EXPECT_EQ(adapter_.performTransfer(), SESSION_EXIT_CONNECTION);
  EXPECT_FALSE(adapter_.isManifestComplete());
  adapter_.waitWorkIdle();
  // Unlike the manifest, which was handed over above, this list belongs to the test. It is freed
  // after the session is gone.
  file_item* restart = adapter_.getRestartList();
  ASSERT_NE(restart, nullptr);
  adapter_.finalizeSessionStats(restart);
  adapter_.getStats();
  adapter_.getFileStatusList();
  adapter_.terminateSession();
  file_item_list_free(restart);

  // Comparing the whole list catches extra calls as well as missing ones. The settings made before
  // the connect leave no trace between stats_finalize and session_create, because the adapter
  // holds them until it has a session. The file I/O table goes in before the control channel
  // opens, and session_terminate is last.
  EXPECT_EQ(FakeEngine::calls(),
            (Calls{"stats_finalize", "session_create", "session_set_file_compare_callback",
                   "session_get_ssl_context", "session_set_file_io_ops",
                   "session_set_connect_timeout", "session_connect_control_channel",
                   "session_connect_control_channel", "session_set_completion_list",
                   "session_perform_transfer", "session_manifest_complete",
                   "session_wait_work_idle", "session_get_restart_list", "session_finalize_stats",
                   "session_get_stats", "session_get_file_status_list", "session_terminate"}));
  EXPECT_EQ(FakeEngine::session_name(), "attempt-1");
  EXPECT_EQ(FakeEngine::connect_timeout(), XVQTransferEngine::kConnectTimeoutSeconds);
  EXPECT_EQ(FakeEngine::live_sessions(), 0);
  EXPECT_FALSE(adapter_.hasSession());
}

// Follows the properties from the variable table into the session and the connect. The connect
// gets a copy from which the encryption setting is blanked, while the table itself keeps it.
TEST_F(EngineAdapterTest, SessionsAreMadeFromTheVariableTableAndConnectWithAFreshCopy) {
  FakeEngineScript s;
  // One answer for each of the two connects below. "Exhausted" ends a connect without a retry but
  // leaves its session in place.
  s.connect_results = {CONNECT_RESULT_EXHAUSTED, CONNECT_RESULT_EXHAUSTED};
  script(s);
  variables_->set(engineProperty("user"), "alice");
  variables_->set(engineProperty("file_crypt_config"),
                  std::string("{\"key\":\"") + kKey + "\",\"iv\":\"" + kIv + "\"}");
  adapter_.initLoggingToLogger(nullptr, "s");

  adapter_.connect(kUrl);
  EXPECT_EQ(FakeEngine::session_properties(), variables_->getPropertyTable());
  EXPECT_EQ(FakeEngine::connect_property("url_list"), kUrl);
  EXPECT_EQ(FakeEngine::connect_property("user"), "alice");
  EXPECT_EQ(FakeEngine::connect_property("file_crypt_config"), "") << "never handed to a session";

  // An empty list and an empty certificate keep what was there; each
  // connect ends the previous session.
  adapter_.setCaCertificate("PEM");
  adapter_.setCaCertificate("");
  // With no list given, the adapter uses the one from the first connect.
  adapter_.connect("");
  EXPECT_EQ(FakeEngine::connect_property("url_list"), kUrl);
  EXPECT_EQ(variables_->get(engineProperty("ca_certificate")), "PEM");
  EXPECT_EQ(FakeEngine::live_sessions(), 1);
  // Two connects and one termination leave one live session: the second connect ended the first
  // one's session, and nothing has ended the second yet.
  EXPECT_EQ(count(FakeEngine::calls(), "session_terminate"), 1);
}

TEST_F(EngineAdapterTest, ConnectAnswersWhatTheEngineSaid) {
  // Each case scripts the engine's answers in turn. CONNECT_RESULT_TRY_NEXT asks for one more
  // call, and any other answer here ends the loop, so connectCalls equals the number of scripted
  // answers. Without a session the adapter answers 1 and makes no connect call.
  struct Case {
    const char* shows;
    bool createFails;
    std::vector<int> results;
    int expected;
    int connectCalls;
  } cases[] = {
      {"the next entry is tried until one connects", false,
       {CONNECT_RESULT_TRY_NEXT, CONNECT_RESULT_TRY_NEXT, CONNECT_RESULT_CONNECTED},
       CONNECT_RESULT_CONNECTED, 3},
      {"a list run out", false, {CONNECT_RESULT_TRY_NEXT, CONNECT_RESULT_EXHAUSTED},
       CONNECT_RESULT_EXHAUSTED, 2},
      {"a failed logon", false, {CONNECT_RESULT_GIVE_UP}, CONNECT_RESULT_GIVE_UP, 1},
      {"no session", true, {}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    FakeEngineScript s;
    s.create_fails = c.createFails;
    s.connect_results = c.results;
    script(s);
    // A new adapter for each case keeps the session of one from showing up in the next.
    TransferXVQTamer adapter;
    adapter.setVariableTable(variables_);
    adapter.initLoggingToLogger(nullptr, "s");
    EXPECT_EQ(adapter.connect(kUrl), c.expected);
    EXPECT_EQ(count(FakeEngine::calls(), "session_connect_control_channel"), c.connectCalls);
    // A failed connect does not drop the session; the adapter keeps it, for example to ask for
    // statistics.
    EXPECT_EQ(adapter.hasSession(), !c.createFails);
  }
}

// ---- Cancel ----

TEST_F(EngineAdapterTest, CancelBeforeConnectStillMakesTheSessionButNeverConnects) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  adapter_.cancel();
  EXPECT_EQ(adapter_.connect(kUrl), 1);
  EXPECT_EQ(adapter_.connect(kUrl), 1) << "a cancel stays";
  const Calls calls = FakeEngine::calls();
  // Both connects get as far as creating a session, since the cancel does not stop that step.
  EXPECT_EQ(count(calls, "session_create"), 2);
  EXPECT_EQ(count(calls, "session_set_file_io_ops"), 2);
  EXPECT_EQ(count(calls, "session_connect_control_channel"), 0);
  EXPECT_EQ(count(calls, "session_cancel"), 0) << "there was no session to cancel";
}

TEST_F(EngineAdapterTest, CancelCutsAWaitingConnectShort) {
  FakeEngineScript s;
  // The scripted connect blocks until it is told to stop, so the test finishes in time just when
  // the cancel gets through to it.
  s.connect_waits_for_stop = true;
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  auto connected = std::async(std::launch::async, [this] { return adapter_.connect(kUrl); });
  // The call is recorded once the connect has reached the engine. Cancelling earlier would test
  // the case of a cancel before the connect instead.
  ASSERT_TRUE(brevanto::test::wait_until([] {
    return count(FakeEngine::calls(), "session_connect_control_channel") == 1;
  }));
  adapter_.cancel();
  adapter_.cancel();
  ASSERT_EQ(connected.wait_for(brevanto::test::kWaitBound), std::future_status::ready);
  EXPECT_EQ(connected.get(), 1) << "the caller learns of the cancel, not of a failure";
  const Calls calls = FakeEngine::calls();
  EXPECT_EQ(count(calls, "session_cancel"), 1) << "a second cancel does nothing";
  // Ending a waiting connect takes this call as well as session_cancel; each is made once although
  // cancel() ran twice.
  EXPECT_EQ(count(calls, "session_stop_connecting"), 1);
}

TEST_F(EngineAdapterTest, CancelEndsARunningTransfer) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  // The scripted transfer does not return by itself, so its exit code can come from the cancel
  // alone.
  s.perform_waits_for_cancel = true;
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  ASSERT_EQ(adapter_.connect(kUrl), CONNECT_RESULT_CONNECTED);
  auto performed = std::async(std::launch::async, [this] { return adapter_.performTransfer(); });
  ASSERT_TRUE(brevanto::test::wait_until(
      [] { return count(FakeEngine::calls(), "session_perform_transfer") == 1; }));
  // Three threads take part: this one, the one inside performTransfer and the one that cancels.
  // The cancel must not wait for the transfer to finish, or neither would return.
  std::thread canceller([this] { adapter_.cancel(); });
  canceller.join();
  ASSERT_EQ(performed.wait_for(brevanto::test::kWaitBound), std::future_status::ready);
  EXPECT_EQ(performed.get(), SESSION_EXIT_CANCELLED);
}

// Nothing fixes the order of the two threads. The cancel and the bandwidth change may come before,
// during or after the end of the session, and each order must leave no live session behind and
// touch none that was freed.
TEST_F(EngineAdapterTest, CancelRacingTheEndOfTheAttemptNeverReachesAFreedSession) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  ASSERT_EQ(adapter_.connect(kUrl), CONNECT_RESULT_CONNECTED);
  std::thread canceller([this] {
    adapter_.cancel();
    adapter_.setBandwidth(Bandwidth::fromBytesPerSecond(1000));
  });
  adapter_.terminateSession();
  canceller.join();
  EXPECT_EQ(FakeEngine::live_sessions(), 0);
}

// ---- What comes back from the engine ----

TEST_F(EngineAdapterTest, BandwidthIsAppliedInBytesAndReportedInBits) {
  adapter_.initLoggingToLogger(nullptr, "s");
  EXPECT_TRUE(adapter_.setBandwidth(Bandwidth::fromBytesPerSecond(1000)).isNone()) << "no session";
  EXPECT_EQ(count(FakeEngine::calls(), "session_set_own_bandwidth"), 0);

  // The engine answers with the limit it applied. 125000 bytes are reported as 1000000 bits, while
  // a negative answer means none was applied and is reported as 0. The requested 250000 bytes
  // reach the engine in both cases.
  for (int32_t applied : {-1, 125000}) {
    FakeEngineScript s;
    s.connect_results = {CONNECT_RESULT_CONNECTED};
    s.applied_bandwidth = applied;
    script(s);
    adapter_.connect(kUrl);
    EXPECT_EQ(adapter_.setBandwidth(Bandwidth::fromBytesPerSecond(250000)).bitsPerSecond(),
              applied < 0 ? 0 : uint64_t{8} * static_cast<uint64_t>(applied));
    EXPECT_EQ(FakeEngine::last_own_bandwidth(), 250000);
  }
  // The engine's setting is 32 bits wide: a larger limit is its largest.
  adapter_.setBandwidth(Bandwidth::fromBitsPerSecond(UINT64_MAX));
  EXPECT_EQ(FakeEngine::last_own_bandwidth(), INT32_MAX);
}

TEST_F(EngineAdapterTest, FileStatusListNamesEachDisposition) {
  // Several codes share a name: 1 and 11 are skipped, 13 and 14 failed. Codes without a name of
  // their own, such as 9 and 15, count as still waiting to be sent.
  const std::map<unsigned char, std::string> expected = {
      {0, "WAITING_TO_SEND"},   {1, "SKIPPED"},          {2, "WAITING_TO_SEND"},
      {3, "WAITING_TO_DELETE"}, {4, "WAITING_TO_SEND"},  {9, "WAITING_TO_SEND"},
      {10, "SUCCESS"},          {11, "SKIPPED"},         {12, "DELETED"},
      {13, "FAILED"},           {14, "FAILED"},          {15, "WAITING_TO_SEND"},
  };
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  // Size, offset, path and time are derived from the code, so an entry mixed up with another would
  // show. Code 12, for example, has size 112 and offset 84. A map is walked in rising key order,
  // which makes the list's order known.
  for (const auto& [code, status] : expected)
    s.file_status.push_back(FakeFileStatus{code, 100u + code, 7.0 * code,
                                           "dir/f" + std::to_string(code), 'F', 1700000000 + code});
  // One directory at the end checks the type letter, since the entries before it are all plain
  // files.
  s.file_status.push_back(FakeFileStatus{10, 0, 0, "dir", 'D', 1});
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  EXPECT_TRUE(adapter_.getFileStatusList().empty()) << "no session";
  adapter_.connect(kUrl);

  const std::vector<FileStatusEntry> list = adapter_.getFileStatusList();
  ASSERT_EQ(list.size(), expected.size() + 1);
  size_t i = 0;
  for (const auto& [code, status] : expected) {
    SCOPED_TRACE(static_cast<int>(code));
    EXPECT_EQ(list[i].status, status);
    EXPECT_EQ(list[i].path, "dir/f" + std::to_string(code));
    // The sizes repeat the formula used in the script: 100 plus the code, with offsets of 7 times
    // the code.
    EXPECT_EQ(list[i].size, 100 + code);
    EXPECT_EQ(list[i].offset, 7 * code);
    EXPECT_EQ(list[i].type, "F");
    EXPECT_EQ(list[i].modificationTime, 1700000000 + code);
    ++i;
  }
  EXPECT_EQ(list.back().type, "D");
}

TEST_F(EngineAdapterTest, StatisticsCarryTheFileDevicesReadTime) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  s.stats.files_transferred = 3;
  // A value that a read of 4096 bytes will not plausibly reach, so finding it in the result would
  // mean the engine's figure was passed on.
  s.stats.disk_read_time = 999999;  // the engine's own word is not the one reported
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  adapter_.connect(kUrl);

  // A read through the installed device counts.
  const std::filesystem::path file = dir_.write("data.bin", std::string(4096, 'x'));
  // This is the table the adapter installed during the connect. Reading through it stands for the
  // engine's own file access and counts towards the device's read time.
  const jhx_file_io_interface io = FakeEngine::file_io();
  ASSERT_NE(io.context, nullptr);
  const int fd = io.xvq_open_function(io.context, file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[4096];
  ASSERT_EQ(io.xvq_read(io.context, fd, buffer, sizeof buffer), 4096);
  io.xvq_close(io.context, fd);

  const session_stats stats = adapter_.getStats();
  EXPECT_EQ(stats.files_transferred, 3);
  EXPECT_NE(stats.disk_read_time, 999999);
  // A quick read may measure as 0, so the time is just required not to be negative.
  EXPECT_GE(stats.disk_read_time, 0);
  EXPECT_NE(stats.snapshot_time, 0);
}

// ---- Callbacks ----

TEST_F(EngineAdapterTest, NotificationsReachTheHandlerOnTheEnginesThreadInOrder) {
  notification_protocol_connection connection{};
  connection.protocol = 1;
  std::snprintf(connection.server_name, sizeof connection.server_name, "files.example");
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  s.notifications = {FakeNotification::state(NOTIFICATION_SESSION_STATUS, SESSION_STATE_ACTIVE),
                     FakeNotification::record(NOTIFICATION_PROTOCOL_CONNECTION, connection),
                     FakeNotification::text(NOTIFICATION_PRE_FILE, "dir/a.txt")};
  script(s);

  // Filled on the engine's thread without a lock. The test relies on the notifications having been
  // delivered by the time performTransfer returns, and reads the list after that.
  std::vector<std::string> seen;
  std::thread::id handlerThread;
  adapter_.initLoggingToLogger(nullptr, "s");
  adapter_.setEventHandlers(
      [&](int type, void* data) {
        handlerThread = std::this_thread::get_id();
        if (type == NOTIFICATION_SESSION_STATUS)
          seen.push_back("state " + std::to_string(reinterpret_cast<intptr_t>(data)));
        else if (type == NOTIFICATION_PROTOCOL_CONNECTION)
          seen.push_back(std::string("connected ") +
                         static_cast<notification_protocol_connection*>(data)->server_name);
        else
          seen.push_back("file " + std::string(static_cast<const char*>(data)));
      },
      nullptr);
  adapter_.connect(kUrl);
  adapter_.performTransfer();
  // SESSION_STATE_ACTIVE has the value 2. ElementsAre also checks the order, which must be that of
  // the script.
  EXPECT_THAT(seen, ElementsAre("state 2", "connected files.example", "file dir/a.txt"));
  EXPECT_NE(handlerThread, std::this_thread::get_id());
}

TEST_F(EngineAdapterTest, CompareHandlerSeesTheFileWithForwardSlashes) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  script(s);
  std::vector<FileManifestEntry> seen;
  adapter_.initLoggingToLogger(nullptr, "s");
  adapter_.setFileCompareHandler([&](const FileManifestEntry& entry, unsigned disposition) {
    // The entry is copied, so it stays valid after the engine's item has been freed in the loop
    // below.
    seen.push_back(entry);
    // Answering 1 for disposition 2 differs from what came in, so the comparison shows that the
    // handler's answer goes back to the engine.
    return disposition == 2 ? 1u : 2u;
  });
  adapter_.connect(kUrl);
  ASSERT_TRUE(FakeEngine::has_compare_callback());
  // A callback is registered just for a handler that was set; no filter handler was set here.
  EXPECT_FALSE(FakeEngine::has_filter_callback());

  // The modes include the file type bits: 0100000 is a regular file, 0120000 a symbolic link,
  // 040000 a directory and 010000 a FIFO. Whatever is neither a link nor a directory is reported
  // as "F", the FIFO included.
  struct Case {
    const char* path;
    uint32_t mode;
    const char* type;
  } cases[] = {{"dir\\sub\\a.txt", 0100644, "F"}, {"dir/link", 0120777, "L"},
               {"dir\\folder", 040755, "D"}, {"dir/fifo", 010644, "F"}};
  for (const Case& c : cases) {
    file_item* item = FakeEngine::make_file_list({c.path}, c.mode);
    item->descriptor->size = 1234;
    item->descriptor->modification_time = 1700000000;
    EXPECT_EQ(FakeEngine::compare(item, 2), 1);
    file_item_list_free(item);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], FileManifestEntry("dir/sub/a.txt", "F", 1234, 1700000000));
  EXPECT_EQ(seen[1].getType(), "L");
  EXPECT_EQ(seen[2], FileManifestEntry("dir/folder", "D", 1234, 1700000000));
  EXPECT_EQ(seen[3].getType(), "F");
  // No status is known while files are still being compared, so the field stays empty.
  EXPECT_EQ(seen[0].getStatus(), "");
  EXPECT_EQ(FakeEngine::compare(nullptr, 1), 2) << "no item: transfer";
}

TEST_F(EngineAdapterTest, FilterHandlerDecidesWhatTheManifestKeeps) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  // Building a std::string from a null path is not allowed, so the adapter has to answer for a
  // null path without calling this handler.
  adapter_.setFileFilterHandler([](const char* path) { return std::string(path) != "skip.me"; });
  adapter_.connect(kUrl);
  ASSERT_TRUE(FakeEngine::has_filter_callback());
  // The engine takes 1 as keep and 0 as leave out. A null path is kept.
  EXPECT_EQ(FakeEngine::filter("keep.me"), 1);
  EXPECT_EQ(FakeEngine::filter("skip.me"), 0);
  EXPECT_EQ(FakeEngine::filter(nullptr), 1);
}

// The engine calls these static functions with a client context that leads back to the adapter.
// Without one, a comparison answers 2, which transfers the file, and a filter answers 1, which
// keeps it, so no file is dropped silently.
TEST_F(EngineAdapterTest, CallbacksWithoutAClientContextAnswerSafely) {
  ::testing::internal::CaptureStderr();
  XVQTransferEngine::onEngineNotification(nullptr, 0, nullptr);
  EXPECT_EQ(XVQTransferEngine::onFileCompare(nullptr, nullptr, nullptr, 1), 2);
  EXPECT_EQ(XVQTransferEngine::onFileFilter(nullptr, "x", nullptr), 1);
  XVQTransferEngine::onEngineMessage(nullptr, 41110, 0, "text", 5);
  XVQTransferEngine::onEngineTrace(nullptr, 0, "line\n");  // nothing at all
  // Four of the five calls print the notice, without a line break between them. The trace callback
  // stays silent.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Client context is NULLClient context is NULLClient context is NULLClient context is "
            "NULL");
}

// ---- Logging ----

TEST_F(EngineAdapterTest, LogLevelChoosesVerboseTracesAndChannelLogs) {
  // Level names are compared with their case: "FINE" is not "fine" and turns nothing on. General
  // traces start at "fine" and the two channel logs need "finest".
  struct Case {
    const char* level;
    bool verbose;
    bool channels;
  } cases[] = {{"finest", true, true}, {"finer", true, false}, {"fine", true, false},
               {"FINE", false, false}, {"info", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    FakeEngineScript s;
    s.connect_results = {CONNECT_RESULT_CONNECTED};
    s.general_trace = {"a general line"};
    s.control_trace = {"a control line"};
    s.data_trace = {"a data line"};
    s.messages = {FakeMessage{41110, 0, "server='files.example'"}};
    script(s);
    // The level is part of the file name, so each case reads its own logs.
    const std::string name = std::string("attempt-") + c.level;
    TransferXVQTamer adapter;
    adapter.setVariableTable(variables_);
    // The level is set before logging starts, because it decides which files are opened.
    adapter.setLogLevel(c.level);
    // A folder written untidily is tidied first.
    adapter.initLogging(dir_.str() + "//", name);
    adapter.connect(kUrl);
    adapter.performTransfer();
    adapter.terminateSession();

    const std::string general = readLog(name + ".log");
    EXPECT_THAT(general, HasSubstr("The creation of the control channel to 'files.example' failed"))
        << "messages are written whatever the level";
    EXPECT_EQ(general.find("a general line") != std::string::npos, c.verbose) << general;
    // The lower levels must not even create the channel files, so their existence is compared and
    // not just their content.
    EXPECT_EQ(exists(name + "_control.log"), c.channels);
    EXPECT_EQ(exists(name + "_data.log"), c.channels);
    if (c.channels) {
      EXPECT_THAT(readLog(name + "_control.log"), HasSubstr("a control line"));
      EXPECT_THAT(readLog(name + "_data.log"), HasSubstr("a data line"));
    }
    for (const char* suffix : {".log", "_control.log", "_data.log"}) {
      struct stat status {};
      // The check skips files that this level does not create; those that exist must be readable
      // and writable by the owner alone.
      if (stat((dir_ / (name + suffix)).c_str(), &status) == 0) {
        EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
      }
    }
  }
}

TEST_F(EngineAdapterTest, WithoutAFolderEveryLineReachesTheLoggerAndNoFileIsWritten) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  s.general_trace = {"a general line"};
  s.control_trace = {"a control line"};
  s.messages = {FakeMessage{41110, 0, "server='files.example'"}};
  script(s);
  auto logger = std::make_shared<KavlLogger>("transfer-7");  // level 0
  LoggerSinks sinks(*logger);
  std::vector<std::pair<int, std::string>> messages;
  const std::filesystem::path before = std::filesystem::current_path();
  // A log file opened by a bare name would land in the current folder. Moving into the empty
  // temporary folder makes such a file visible to the is_empty check below. The folder is a
  // setting of the whole process, so it is put back before the checks, where a failed ASSERT could
  // return early.
  std::filesystem::current_path(dir_.path());

  adapter_.setLogLevel("finest");
  adapter_.initLoggingToLogger(logger, "attempt-1");
  adapter_.setEventHandlers(nullptr, [&](int type, int, const char* text, int) {
    messages.push_back({type, text});
  });
  adapter_.connect(kUrl);
  adapter_.performTransfer();
  adapter_.terminateSession();
  std::filesystem::current_path(before);

  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  const std::string lines = sinks.all();
  EXPECT_THAT(lines, HasSubstr("listener [transfer-7] "));
  EXPECT_THAT(lines, HasSubstr("a general line"));
  // Channel lines go to the channel handler and the channel listener, with the channel's name put
  // in front of the text.
  EXPECT_THAT(lines, HasSubstr("channel handler [transfer-7] CONTROL_CHANNEL: a control line"));
  EXPECT_THAT(lines, HasSubstr("channel listener [transfer-7] CONTROL_CHANNEL: a control line"));
  EXPECT_THAT(lines, HasSubstr("handler [transfer-7] "));
  EXPECT_THAT(lines, HasSubstr("'files.example' failed"));
  // The scripted message reaches the event handler once, in addition to being logged.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 41110);
}

// Prepares four names where something already exists: a symbolic link, a hard link, an ordinary
// file and a FIFO. The first two lead to a file that must keep its content, while the ordinary
// file may be used again once it is emptied and made private.
TEST_F(EngineAdapterTest, LogFilesAreNeverWrittenThroughALinkAndStartPrivateAndEmpty) {
  const std::filesystem::path victim = dir_.write("victim.txt", "keep me");
  std::filesystem::create_symlink(victim, dir_ / "linked.log");
  std::filesystem::create_hard_link(victim, dir_ / "hardlinked.log");
  const std::filesystem::path old = dir_.write("reused.log", "an earlier attempt's lines");
  // The loose permissions are set on purpose: a mode given at open applies to new files only, so
  // the adapter has to tighten an existing one itself.
  chmod(old.c_str(), 0644);
  // Opening a FIFO for writing blocks until somebody reads from it, and nobody does here.
  mkfifo((dir_ / "fifo.log").c_str(), 0600);

  for (const char* name : {"linked", "hardlinked", "reused", "fifo"}) {
    SCOPED_TRACE(name);
    attemptLoggingTo(dir_.str(), name);  // a FIFO must not hang the open
  }
  // Both links lead to this file, so one check covers the two attempts.
  EXPECT_EQ(TempDir::read(victim), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "linked.log"));
  struct stat status {};
  ASSERT_EQ(stat(old.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(TempDir::read(old).find("earlier"), std::string::npos);
  EXPECT_THAT(TempDir::read(old), HasSubstr("'files.example' failed"));
}

TEST_F(EngineAdapterTest, SessionNameThatLeadsOutOfTheFolderGetsNoLogFile) {
  // "sub" has to exist, because the system walks through it when it resolves "sub/../../escaped".
  // Both names lead from logs to escaped.log in the folder above.
  std::filesystem::create_directories(dir_ / "logs" / "sub");
  for (const char* name : {"../escaped", "sub/../../escaped"}) {
    SCOPED_TRACE(name);
    attemptLoggingTo((dir_ / "logs").string(), name);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped.log"));
}

// ---- The transfer's own settings ----

TEST_F(EngineAdapterTest, ProbeAndDirectionAreReadFromTheTable) {
  // The probe is requested by "yes" in either case; "true" is not accepted. Each case sets one
  // property, so the other flag must read as false from a table that lacks it.
  struct Case {
    const char* name;
    const char* value;
    bool probe;
    bool send;
  } cases[] = {{"probelb", "YES", true, false},  {"probelb", "yes", true, false},
               {"probelb", "true", false, false}, {"mode", "send", false, true},
               {"mode", "RECEIVE", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto table = std::make_shared<TransferVariableTable>();
    table->set(engineProperty(c.name), c.value);
    TransferXVQTamer adapter;
    adapter.setVariableTable(table);
    EXPECT_EQ(adapter.isProbeLoadBalancer(), c.probe);
    EXPECT_EQ(adapter.isSendMode(), c.send);
  }
  TransferXVQTamer adapter;
  adapter.setVariableTable(std::make_shared<TransferVariableTable>());
  EXPECT_FALSE(adapter.isSendMode()) << "no mode reads as empty";
}

TEST_F(EngineAdapterTest, LoadBalancerProbeRunsBeforeTheControlChannelAndItsFailureEndsTheConnect) {
  // A probe result of 0 lets the connect go on, and any other result is returned as it stands
  // without trying the control channel. A cancel made earlier comes before both, so neither call
  // is made and the answer is 1.
  struct Case {
    const char* shows;
    const char* probelb;
    int probeResult;
    bool cancelFirst;
    int expected;
    int probes;
    int connectCalls;
  } cases[] = {
      {"a probe that answers lets the connect go on", "YES", 0, false, CONNECT_RESULT_CONNECTED, 1,
       1},
      {"a failed probe is the connect's answer", "yes", SVR_CONNECT_PROBE_FAILED, false,
       SVR_CONNECT_PROBE_FAILED, 1, 0},
      {"only \"yes\" asks for a probe", "true", SVR_CONNECT_PROBE_FAILED, false,
       CONNECT_RESULT_CONNECTED, 0, 1},
      {"after a cancel no probe starts and the cancel is the answer", "yes", 0, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    FakeEngineScript s;
    s.connect_results = {CONNECT_RESULT_CONNECTED};
    s.probe_result = c.probeResult;
    script(s);
    // The table is shared by the cases, so each pass overwrites the value of the one before.
    variables_->set(engineProperty("probelb"), c.probelb);
    TransferXVQTamer adapter;
    adapter.setVariableTable(variables_);
    adapter.initLoggingToLogger(nullptr, "s");
    if (c.cancelFirst) adapter.cancel();
    EXPECT_EQ(adapter.connect(kUrl), c.expected);
    const Calls calls = FakeEngine::calls();
    EXPECT_EQ(count(calls, "LBProbe"), c.probes);
    EXPECT_EQ(count(calls, "session_connect_control_channel"), c.connectCalls);
  }
}

TEST_F(EngineAdapterTest, FileEncryptionSettingKeysTheDeviceOrFailsTheConnect) {
  struct Case {
    const char* shows;
    std::string setting;
    // An empty text means that the connect must throw but the wording is left open; any other text
    // must match exactly.
    const char* error;  // nullptr: connects
    size_t filters;
  } cases[] = {
      {"no setting: a plain device all the same", "", nullptr, 0},
      {"key and IV", std::string("{\"key\":\"") + kKey + "\",\"iv\":\"" + kIv + "\"}", nullptr, 1},
      {"not an object", "[1]", "file encryption config format is wrong", 0},
      {"iv not a string", std::string("{\"key\":\"") + kKey + "\",\"iv\":7}",
       "file encryption config format is wrong", 0},
      {"a key too short", std::string("{\"key\":\"00\",\"iv\":\"") + kIv + "\"}", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    FakeEngineScript s;
    s.connect_results = {CONNECT_RESULT_CONNECTED};
    script(s);
    auto table = std::make_shared<TransferVariableTable>();
    table->setMode(false);
    table->set(engineProperty("file_crypt_config"), c.setting);
    TransferXVQTamer adapter;
    adapter.setVariableTable(table);
    adapter.initLoggingToLogger(nullptr, "s");
    if (c.error) {
      try {
        adapter.connect(kUrl);
        ADD_FAILURE() << "connect did not throw";
      } catch (const std::exception& e) {
        // Looks at the first character, so the wording is compared just when the case gives one.
        if (*c.error) {
          EXPECT_STREQ(e.what(), c.error);
        }
      }
      // The exception leaves the session in place, so the caller still has it to end; here the
      // adapter's destructor does that.
      EXPECT_TRUE(adapter.hasSession()) << "the session was made before the setting was read";
      EXPECT_EQ(count(FakeEngine::calls(), "session_connect_control_channel"), 0);
    } else {
      EXPECT_EQ(adapter.connect(kUrl), CONNECT_RESULT_CONNECTED);
      // One filter stands for the one key and IV pair. Without a setting there are no filters, yet
      // the I/O table is installed all the same, since the reported read time comes from it.
      EXPECT_EQ(adapter.getFileFilterAttributes().size(), c.filters);
      EXPECT_NE(FakeEngine::file_io().context, nullptr);
    }
  }
}

TEST_F(EngineAdapterTest, SessionTrustsTheSystemCertificates) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  script(s);
  adapter_.initLoggingToLogger(nullptr, "s");
  adapter_.connect(kUrl);
  // Needs a machine with a certificate store installed; without one the count would be 0.
  EXPECT_GT(FakeEngine::trusted_certificates(), 0);
}

// Nothing calls terminateSession here. Leaving the inner scope destroys the adapter, and that
// alone must end the session, even with the log files of the "finest" level open.
TEST_F(EngineAdapterTest, EndingTheAdapterEndsItsSession) {
  FakeEngineScript s;
  s.connect_results = {CONNECT_RESULT_CONNECTED};
  script(s);
  {
    TransferXVQTamer adapter;
    adapter.setVariableTable(variables_);
    adapter.setLogLevel("finest");
    adapter.initLogging(dir_.str(), "s");
    adapter.connect(kUrl);
    EXPECT_EQ(FakeEngine::live_sessions(), 1);
  }
  EXPECT_EQ(FakeEngine::live_sessions(), 0);
}

}  // namespace
}  // namespace Brevanto::Dvt
