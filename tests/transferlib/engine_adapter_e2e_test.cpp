// The engine adapter on the real engine against brevanto-transfer-server:
// whole attempts, the attempt's log files, and a cancel that cuts a connect short.

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/msgcat.h"
#include "engine/session/control_connect.h"
#include "engine/session/notify.h"
#include "engine/session/session_control.h"
#include "engine/transport/channel_ssl.h"
#include "tests/support/listeners.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "transferlib/engine/transfer_xvq_tamer.h"

namespace Brevanto::Dvt {
namespace {

namespace fs = std::filesystem;
using brevanto::test::SilentListener;
using brevanto::test::TempDir;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;
using ::testing::Contains;
using ::testing::HasSubstr;

std::string engineProperty(const std::string& name) { return PROP_ENGINE_PREFIX + name; }

// The name before the @ is what the engine reports as the server's name, so a connection shows up
// as "connected localhost"; the address after it is where it connects.
std::string urlFor(uint16_t port) { return "yzqtcp://localhost@127.0.0.1:" + std::to_string(port); }

// exit stays -1 when the connect did not succeed, and files stays empty when there was no session
// to ask.
struct Attempt {
  int connect = -1;
  int exit = -1;
  std::vector<FileStatusEntry> files;
  std::vector<std::string> notifications;
};

class EngineAdapterE2eTest : public ::testing::Test {
 protected:
  EngineAdapterE2eTest() {
    // Each test constructs the fixture anew, but the SSL library and the message catalogue are set
    // up once per process.
    static std::once_flag once;
    std::call_once(once, [] {
      ssl_lib_init();
      msgcat_load();
    });
  }

  std::shared_ptr<TransferVariableTable> table(bool download, const std::string& destination,
                                               const std::vector<std::string>& files) const {
    auto table = std::make_shared<TransferVariableTable>();
    table->setMode(download);
    table->setFiles(files);
    table->set(engineProperty("user"), "alice");
    table->set(engineProperty("password"), "alice-password");
    table->set(engineProperty("destination_dir"), destination);
    table->set(engineProperty("encrypt"), "strong");
    return table;
  }

  // One attempt the way the transfer runs it, logging to `logs` at "finest".
  Attempt attempt(TransferXVQTamer& adapter, const std::string& name) {
    // The event handler refers to this function's locals, so the session is ended before they go
    // out of scope.
    Attempt result;
    std::mutex mutex;
    adapter.setLogLevel("finest");
    adapter.initLogging(logs_.string(), name);
    adapter.setEventHandlers(
        [&](int type, void* data) {
          // The engine calls the handler on a thread of its own, so the list is filled under a
          // lock.
          std::lock_guard lock(mutex);
          if (type == NOTIFICATION_PROTOCOL_CONNECTION)
            result.notifications.push_back(
                std::string("connected ") +
                static_cast<notification_protocol_connection*>(data)->server_name);
          // For this type the pointer is not an address: it holds the state number itself and is
          // cast back to an integer.
          if (type == NOTIFICATION_SESSION_STATUS)
            result.notifications.push_back("state " +
                                           std::to_string(reinterpret_cast<intptr_t>(data)));
        },
        nullptr);
    // The test server's own CA has to be in place before the connect, or its certificate could not
    // be verified.
    adapter.setCaCertificate(TempDir::read(server_.ca_file()));
    result.connect = adapter.connect(urlFor(server_.port()));
    if (result.connect == CONNECT_RESULT_CONNECTED) result.exit = adapter.performTransfer();
    // A session can exist even after a failed connect, so cleaning up depends on the session and
    // not on the result.
    if (adapter.hasSession()) {
      adapter.waitWorkIdle();
      // The restart list belongs to the caller. It goes into the final statistics first and is
      // freed after the session has ended.
      file_item* restart = adapter.getRestartList();
      adapter.finalizeSessionStats(restart);
      adapter.getStats();
      result.files = adapter.getFileStatusList();
      adapter.terminateSession();
      file_item_list_free(restart);
    }
    return result;
  }

  std::string log() const { return server_.log(); }

  // The lambda is called on the spot, so the options are complete before the server member is
  // constructed.
  TransferServerFixture server_{[] {
    TransferServerOptions options;
    options.log_level = "info";
    return options;
  }()};
  // Must stay above logs_, whose initialiser reads it.
  TempDir work_;
  fs::path logs_ = work_ / "logs";
};

TEST_F(EngineAdapterE2eTest, FileGoesUpAndComesBackThroughTheAdapter) {
  fs::create_directories(logs_);
  const fs::path source = work_.write("src/a file.txt", "some body");
  TransferXVQTamer up;
  // The server puts "/up" below the user's own folder, so the file lands in alice/up under the
  // storage root. Of the source path just the file name is kept.
  up.setVariableTable(table(false, "/up", {source.string()}));
  const Attempt sent = attempt(up, "upload-1");
  ASSERT_EQ(sent.connect, CONNECT_RESULT_CONNECTED) << log();
  ASSERT_EQ(sent.exit, SESSION_EXIT_SUCCESS) << log();
  EXPECT_EQ(TempDir::read(server_.storage_root() / "alice" / "up" / "a file.txt"), "some body");
  EXPECT_THAT(sent.notifications, Contains("connected localhost"));
  EXPECT_THAT(sent.notifications, Contains("state " + std::to_string(SESSION_STATE_ACTIVE)));
  ASSERT_EQ(sent.files.size(), 1u);
  EXPECT_EQ(sent.files[0].status, "SUCCESS");
  EXPECT_EQ(sent.files[0].size, 9);
  EXPECT_EQ(sent.files[0].type, "F");

  const fs::path destination = work_ / "down";
  fs::create_directories(destination);
  TransferXVQTamer down;
  // A download keeps the requested relative path: "up/a file.txt" arrives as down/up/a file.txt.
  down.setVariableTable(table(true, destination.string(), {"up/a file.txt"}));
  ASSERT_EQ(attempt(down, "download-1").exit, SESSION_EXIT_SUCCESS) << log();
  EXPECT_EQ(TempDir::read(destination / "up" / "a file.txt"), "some body");

  // The upload's logs: private, filled, and without the password.
  for (const char* suffix : {".log", "_control.log", "_data.log"}) {
    SCOPED_TRACE(suffix);
    const fs::path file = logs_ / (std::string("upload-1") + suffix);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions, which must allow the owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_GT(status.st_size, 0);
    EXPECT_EQ(TempDir::read(file).find("alice-password"), std::string::npos);
  }
  EXPECT_THAT(TempDir::read(logs_ / "upload-1.log"), HasSubstr("control channel"));
}

TEST_F(EngineAdapterE2eTest, CancelCutsShortAConnectToAServerThatNeverAnswers) {
  SilentListener silent;
  // The cancel comes once the engine waits for the server, which would take
  // its full 30 seconds. The latch outlives the adapter, which still logs as
  // it goes.
  brevanto::test::Latch waiting;
  TransferXVQTamer adapter;
  adapter.setVariableTable(table(false, "/up", {"/nothing"}));
  auto logger = std::make_shared<KavlLogger>("transfer-1");
  // The engine's line about its connector thread is the sign that the connect is under way; it
  // opens the latch.
  logger->setLogHandler([&](const std::string&, const std::string& line) {
    if (line.find("connector thread") != std::string::npos) waiting.open();
  });
  // "fine" lets the engine's trace lines through to the logger. Without them the latch would not
  // open.
  adapter.setLogLevel("fine");
  adapter.initLoggingToLogger(logger, "attempt-1");
  // The connect blocks, so it runs on its own thread. The future is declared after the adapter and
  // is destroyed first, waiting for the connect to end before the adapter goes.
  auto connected = std::async(std::launch::async,
                              [&] { return adapter.connect(urlFor(silent.port())); });
  ASSERT_TRUE(waiting.wait());
  adapter.cancel();
  ASSERT_EQ(connected.wait_for(brevanto::test::kWaitBound), std::future_status::ready);
  // 1 is the adapter's answer for a cancelled connect.
  EXPECT_EQ(connected.get(), 1);
}

}  // namespace
}  // namespace Brevanto::Dvt
