// Transfers through the library that cannot succeed, against the real
// brevanto-transfer-server: each ends failed with the cause the engine or the
// server knows among its errors, and only a failure that may pass with time
// is restarted.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/file_size_limit.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "transferlib/engine/transfer_impl.h"
#include "transferlib/transfer_library.h"

namespace Brevanto::Dvt {
namespace {

namespace fs = std::filesystem;
using brevanto::test::Latch;
using brevanto::test::patterned_bytes;
using brevanto::test::PrivateNetns;
using brevanto::test::ReservedPort;
using brevanto::test::ScopedFileSizeLimit;
using brevanto::test::TempDir;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;
using ::testing::HasSubstr;

std::string failureProperty(const std::string& name) { return TransferProperties::fullName(name); }

// What the subscribers saw of a run.
struct Seen {
  // Guards the fields below against the event and error handlers, which may run on other threads.
  std::mutex mutex;
  std::vector<std::string> errors;
  int restarts = 0;
  std::string status;
  Latch posted;
};

// The table fills these by position, so the order of the fields matters; the three flags in a row
// could be swapped without the compiler noticing.
struct Case {
  const char* what;
  // The server's settings, and anything done before the transfer.
  void (*prepare)(TransferServerOptions&);
  std::string password = "alice-password";
  std::string encrypt = "strong";
  std::string destination = "/in";
  // The server is started all the same; the upload is merely pointed at another port.
  bool nothing_listens = false;
  bool full_disk = false;
  bool failed_logon_first = false;
  int exit_code;
  std::string cause;
  int restarts;  // of the one allowed
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

void nothing(TransferServerOptions&) {}
// With a maximum of 1, the single wrong logon made beforehand is enough to lock the address out
// for the run under test.
void lock_out_after_one_failure(TransferServerOptions& o) {
  o.extra_arguments = {"--max-failed-logons", "1", "--failed-logon-window", "600"};
}

class TransferFailure : public ::testing::TestWithParam<Case> {};

// Starts a server prepared for the case, makes a failing logon first if asked, then runs one
// upload with a single restart allowed and compares exit code, cause and number of restarts.
TEST_P(TransferFailure, EndsWithItsCauseAndIsRestartedOnlyWhenTimeMayMendIt) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  const Case& c = GetParam();
  TransferLibrary::initialize();
  TempDir work;
  work.write("source.bin", patterned_bytes(300 * 1000));
  TransferServerOptions options;
  options.log_level = "info";
  c.prepare(options);
  std::unique_ptr<TransferServerFixture> server;
  {
    // The server inherits the limit; its users file and log stay far below it.
    std::unique_ptr<ScopedFileSizeLimit> limit;
    // The source has 300,000 bytes, so a server that may write only 100,000 to a file fails part
    // of the way through. The limit ends with this block, after the server has started, and so
    // does not bind the upload side.
    if (c.full_disk) limit = std::make_unique<ScopedFileSizeLimit>(100 * 1000);
    server = std::make_unique<TransferServerFixture>(options);
  }
  ReservedPort closed;
  const uint16_t port = c.nothing_listens ? closed.port() : server->port();

  // Each call makes a new upload with its own record, so the preparatory logon leaves nothing in
  // the results of the run that counts. The record is shared because the handlers keep it too.
  auto run = [&](const std::string& password, int restarts, int exit_code) {
    auto seen = std::make_shared<Seen>();
    UploadImpl upload;
    upload.setProperty(failureProperty("url_list"),
                       "yzqtcp://localhost@127.0.0.1:" + std::to_string(port));
    upload.setProperty(failureProperty("destination_dir"), c.destination);
    upload.setProperty(failureProperty("encrypt"), c.encrypt);
    upload.setUser("alice");
    upload.setPassword(password);
    upload.setCaCertificate(TempDir::read(server->ca_file()));
    upload.setFiles({(work / "source.bin").string()});
    upload.setRestarts(restarts);
    // Returns at once, so that a restart costs the test no pause.
    upload.setRestartWait([](AsyncTimer&, std::chrono::milliseconds) {});
    // Collects the messages of the whole run, as the cause may be just one among several.
    upload.subscribeForTransferErrors([seen](std::shared_ptr<TransferError> e) {
      std::lock_guard lock(seen->mutex);
      seen->errors.push_back(e->getErrorMessage());
    });
    upload.subscribeForTransferEvents([seen](std::shared_ptr<TransferEvent> e) {
      std::lock_guard lock(seen->mutex);
      if (e->getEventType() == RESTART_EVENT) seen->restarts++;
      if (e->getEventType() != POST_TRANSFER_EVENT) return;
      seen->status = e->getAttribute("status");
      seen->posted.open();
    });
    upload.start();
    upload.waitForCompletion();
    EXPECT_TRUE(seen->posted.wait());
    // Checked for the preparatory run as well, which must fail with 15, the code of a wrong
    // password.
    EXPECT_EQ(upload.getStats().lastExitCode, exit_code) << server->log();
    return seen;
  };
  // No restart is allowed here, so this is exactly one failed logon. The right password afterwards
  // meets the lock-out and ends with 61 instead.
  if (c.failed_logon_first) run("wrong-password", 0, 15);

  // One restart is allowed in every case, so a count of 0 shows that the library chose not to use
  // it, not that it had none left.
  auto seen = run(c.password, 1, c.exit_code);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->status, "FAILURE");
  EXPECT_THAT(seen->errors, ::testing::Contains(HasSubstr(c.cause))) << server->log();
  EXPECT_EQ(seen->restarts, c.restarts);
  // On a full disk part of the file has already arrived; it must not appear under its final name.
  EXPECT_FALSE(fs::exists(server->storage_root() / "alice" / "in" / "source.bin"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Causes, TransferFailure, ::testing::Values(
    Case{"a port where nothing listens", nothing, "alice-password", "strong", "/in", true, false,
         false, 41, "Connection refused", 0},
    Case{"a wrong password", nothing, "not-her-password", "strong", "/in", false, false, false, 15,
         "invalid credentials", 0},
    Case{"an encryption mode the server refuses", nothing, "alice-password", "none", "/in", false,
         false, false, 33, "encryption mode 'none' is not allowed on this server", 0},
    Case{"a folder outside the user's", nothing, "alice-password", "strong", "../../etc", false,
         false, false, 33, "'..' in a name", 0},
    Case{"an address locked out: it may pass, the one restart is taken", lock_out_after_one_failure,
         "alice-password", "strong", "/in", false, false, true, 61,
         "too many failed logons from your address", 1},
    Case{"a full disk on the server: bounded by the restarts", nothing, "alice-password", "strong",
         "/in", false, true, false, 26, "File too large", 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });
// clang-format on

}  // namespace
}  // namespace Brevanto::Dvt
