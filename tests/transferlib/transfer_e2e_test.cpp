// Uploads and downloads through the transfer library (Upload, Download) on
// the real engine against brevanto-transfer-server: a tree goes up and comes
// back equal, and a transfer whose server stops in the middle is restarted by
// the library and resumed once the server is back.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/engine_attempt.h"
#include "tests/support/private_netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "transferlib/engine/transfer_impl.h"
#include "transferlib/transfer.h"
#include "transferlib/transfer_library.h"

namespace Brevanto::Dvt {
namespace {

namespace fs = std::filesystem;
using brevanto::test::file_sha256;
using brevanto::test::Latch;
using brevanto::test::patterned_bytes;
using brevanto::test::PrivateNetns;
using brevanto::test::RestartableTransferServer;
using brevanto::test::TempDir;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;
using brevanto::test::tree_digest;
using ::testing::HasSubstr;

// Turns a short name such as "url_list" into the full one that setProperty and getProperty take.
std::string property(const std::string& name) { return TransferProperties::fullName(name); }

// AES-256-CTR from the start of a stream, as the file encryption setting keys it.
constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 32 hex digits are 16 bytes, one AES block: the counter block at which the stream starts.
constexpr char kIv[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Computes the expected cipher text with OpenSSL alone, in one pass, as a yardstick for what the
// library stores. CTR is a stream mode, so the output is as long as the input and no padding or
// final call is needed.
std::string ctrEncrypt(const std::string& plain) {
  auto bytes = [](const std::string& hex) {
    std::string out;
    // Takes two digits at a time, so "f0" becomes the byte 240; an odd digit at the end would be
    // ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  const std::string key = bytes(kKey);
  const std::string iv = bytes(kIv);
  std::string cipher(plain.size(), '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(context);
  return cipher;
}

// Gives -1 for a file that does not exist yet, so that a poll for a minimum size simply goes on
// instead of ending in an exception.
int64_t sizeOf(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// The run's end as the subscribers saw it.
struct Outcome {
  // Guards status and events, which the event handler writes while the test may be running on
  // another thread.
  std::mutex mutex;
  std::string status;
  std::vector<std::string> events;
  // Opened after status has been set, so a test that has waited for it finds the final value.
  Latch posted;
};

// Each test enters its network namespace, initialises the library and then calls startServer, in
// that order. configure needs the running server for its port and CA file.
class TransferE2eTest : public ::testing::Test {
 protected:
  void startServer() {
    TransferServerOptions options;
    options.log_level = "info";
    server_ = std::make_unique<RestartableTransferServer>(storage_, options);
  }
  // Asks for the current fixture at each call, so that no reference is held across a restart.
  TransferServerFixture& server() { return server_->current(); }

  // The files are local paths for an upload and paths on the server, relative to the user's
  // folder, for a download. What alice sends to "/up" is found under storage/alice/up.
  void configure(ITransfer& transfer, const std::string& destination,
                 const std::vector<std::string>& files, const std::shared_ptr<Outcome>& outcome) {
    // In the engine's URL form this names localhost as the target, reached through the relay
    // 127.0.0.1.
    transfer.setProperty(property("url_list"),
                         "yzqtcp://localhost@127.0.0.1:" + std::to_string(server_->port()));
    transfer.setProperty(property("destination_dir"), destination);
    transfer.setUser("alice");
    transfer.setPassword("alice-password");
    transfer.setCaCertificate(TempDir::read(server_->ca_file()));
    transfer.setFiles(files);
    // The handler holds its own share of the outcome, so an event that comes late still has
    // somewhere to write.
    transfer.subscribeForTransferEvents([outcome](std::shared_ptr<TransferEvent> e) {
      std::lock_guard lock(outcome->mutex);
      outcome->events.push_back(TransferEvent::eventTypeName(e->getEventType()));
      if (e->getEventType() != POST_TRANSFER_EVENT) return;
      outcome->status = e->getAttribute("status");
      outcome->posted.open();
    });
  }

  // Waits for the post-transfer event as well as for completion, because the status is only known
  // from that event. A failed ASSERT leaves just this helper; the test body goes on after it.
  void runToEnd(ITransfer& transfer, Outcome& outcome) {
    transfer.start();
    transfer.waitForCompletion();
    ASSERT_TRUE(outcome.posted.wait());
  }

  // Declared before the server so that it is destroyed after it: the server stops first, then its
  // storage directory goes. storage_ is also initialised from it.
  TempDir work_;
  fs::path storage_ = work_ / "storage";
  std::unique_ptr<RestartableTransferServer> server_;
};

TEST_F(TransferE2eTest, ATreeGoesUpAndComesBackEqual) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  startServer();
  const fs::path tree = work_ / "tree";
  // The tree covers a file of some size, a single byte, an empty file and an empty folder, the
  // last two being easy to lose on the way.
  work_.write("tree/docs/a.bin", patterned_bytes(70000));
  work_.write("tree/docs/deeper/b.bin", "b");
  work_.write("tree/c.bin", "");
  fs::create_directories(tree / "empty folder");

  auto sent = std::make_shared<Outcome>();
  Upload upload;
  configure(upload, "/up", {tree.string()}, sent);
  runToEnd(upload, *sent);
  ASSERT_EQ(sent->status, "SUCCESS") << server().log();
  EXPECT_EQ(upload.getStatus(), COMPLETED);
  // Folders do not count here: three files were written, in a tree that also has folders.
  EXPECT_EQ(upload.getStats().filesTransferred, 3);

  const fs::path down = work_ / "down";
  fs::create_directories(down);
  auto received = std::make_shared<Outcome>();
  Download download;
  configure(download, down.string(), {"up/tree"}, received);
  runToEnd(download, *received);
  ASSERT_EQ(received->status, "SUCCESS") << server().log();
  // The download rebuilds the requested path "up/tree" below its destination, hence down/up/tree.
  EXPECT_EQ(tree_digest(down / "up" / "tree"), tree_digest(tree));
  // The last session's list outlives it: three files, the rest folders.
  const auto statuses = download.getFileStatusList().fileStatusList;
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const FileStatusEntry& e) { return e.type == "F"; }),
            3);
}

TEST_F(TransferE2eTest, LinksInsideASentFolderAreNeverFollowed) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  startServer();
  const fs::path tree = work_ / "shared";
  work_.write("shared/plain.txt", "sent as it is\n");
  // The link targets lie beside the sent folder, not in it, so their content could reach the
  // server only through a followed link.
  work_.write("private/key.txt", "never leaves the machine\n");
  work_.write("private/deeper/also.txt", "nor this\n");
  fs::create_symlink(work_ / "private" / "key.txt", tree / "key-link");
  fs::create_symlink(work_ / "private" / "deeper", tree / "folder-link");

  auto sent = std::make_shared<Outcome>();
  Upload upload;
  configure(upload, "/up", {tree.string()}, sent);
  runToEnd(upload, *sent);
  EXPECT_NE(sent->status, "SUCCESS") << "a link not sent is a missing file";
  // The test never sets this property; "no" is what the upload arrives at by itself.
  EXPECT_EQ(upload.getProperty(property("follow_symlinks")), "no");
  const fs::path stored = storage_ / "alice" / "up" / "shared";
  EXPECT_EQ(TempDir::read(stored / "plain.txt"), "sent as it is\n") << server().log();
  for (const char* name : {"key-link", "folder-link", "folder-link/also.txt"}) {
    // symlink_status looks at the name itself, so a link stored on the server would be found too,
    // even one that points nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stored / name))) << name;
  }
}

// Cut off and resumed: an upload of kCutSize bytes whose server restarts once
// the work file there has passed the checkpoint size.
// The throttle holds on a download too, where the server sends: 1.5 MB at
// 8 Mbit/s take at least 1.5 s (only the lower bound is checked).
TEST_F(TransferE2eTest, ADownloadKeepsToItsThrottle) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  startServer();
  const std::string content = patterned_bytes(1500 * 1000);
  // Placed straight into alice's storage, so that no upload has to come first.
  work_.write("storage/alice/out/paced.bin", content);
  const fs::path down = work_ / "down";
  fs::create_directories(down);
  auto outcome = std::make_shared<Outcome>();
  Download download;
  configure(download, down.string(), {"out/paced.bin"}, outcome);
  download.setBandwidthThrottle(8 * 1000 * 1000);
  const auto started = std::chrono::steady_clock::now();
  runToEnd(download, *outcome);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  ASSERT_EQ(outcome->status, "SUCCESS") << server().log();
  EXPECT_EQ(TempDir::read(down / "out" / "paced.bin"), content);
}

struct CutUpload {
  std::string status;
  int restarts = 0;
  std::string log;  // the transfer's, verbose
};

// The cut comes at 1,200,000 bytes or a little later, which leaves up to 1,300,321 bytes, about
// 1.3 s at the throttled rate, for the poll to notice and the server to restart.
constexpr size_t kCutSize = 2500 * 1000 + 321;

class CutOffTest : public TransferE2eTest {
 protected:
  // Starts a throttled upload, watches the server's work file grow, restarts the server in the
  // middle and only then lets the library go on with its own restart. An empty cryptConfig sends
  // the file as it is.
  CutUpload uploadCutOff(const fs::path& source, const std::string& cryptConfig) {
    CutUpload result;
    const fs::path workFile =
        storage_ / "alice" / "in" / ("#work_file#" + source.filename().string());
    auto outcome = std::make_shared<Outcome>();
    std::mutex logMutex;  // before the upload: its log handler may run until it is gone
    std::string log;
    {
      UploadImpl upload;
      configure(upload, "/in", {source.string()}, outcome);
      if (!cryptConfig.empty()) upload.setFileCryptConfig(cryptConfig);
      // Throttled so that the cut comes while the file is still on its way.
      upload.setBandwidthThrottle(8 * 1000 * 1000);
      // Level 1 gives the verbose log in which the tests look for messages about the restart and
      // the resume check.
      upload.setLogLevel(1);
      upload.setLogHandler([&](const std::string&, const std::string& line) {
        std::lock_guard lock(logMutex);
        log += line;
      });
      // The pause before the restart lasts until the server is back.
      Latch restarted;
      // Without this wait the library could try again while the server is still down, and a
      // refused connection is not restarted but ends the transfer.
      upload.setRestartWait([&](AsyncTimer&, std::chrono::milliseconds) { restarted.wait(); });
      upload.start();
      // EXPECT, so that even when this fails the server is restarted and the latch opened;
      // otherwise the upload could wait on it for good.
      EXPECT_TRUE(brevanto::test::wait_until([&] { return sizeOf(workFile) >= 1200 * 1000; }));
      // Must come before the latch opens. The URL was fixed in configure, so the server has to
      // return on the same port.
      server_->restart();
      restarted.open();
      upload.waitForCompletion();
      EXPECT_TRUE(outcome->posted.wait());
    }
    std::lock_guard lock(outcome->mutex);
    result.status = outcome->status;
    result.restarts = static_cast<int>(
        std::count(outcome->events.begin(), outcome->events.end(), "RESTART_EVENT"));
    // Read without logMutex, since the upload, and with it the last writer, is gone.
    result.log = log;
    return result;
  }
};

TEST_F(CutOffTest, AnUploadCutOffByTheServerIsRestartedAndResumed) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  startServer();
  // Above the engine's checkpoint size.
  const fs::path source = work_.write("src/large.bin", patterned_bytes(kCutSize));
  const CutUpload cut = uploadCutOff(source, "");
  ASSERT_EQ(cut.status, "SUCCESS") << cut.log << server().log();
  EXPECT_EQ(file_sha256(storage_ / "alice" / "in" / "large.bin"), file_sha256(source));
  EXPECT_EQ(cut.restarts, 1);
  // A correct file alone would not tell a resumed transfer from one begun anew; this line shows
  // that the restart took up the saved state.
  EXPECT_THAT(cut.log, HasSubstr("Restoring saved manifest on transfer restart\n"));
}

TEST_F(CutOffTest, AnEncryptedUploadResumesFromTheCipherTextTheServerHolds) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TransferLibrary::initialize();
  startServer();
  const std::string plain = patterned_bytes(kCutSize);
  const fs::path source = work_.write("src/secret.bin", plain);
  const CutUpload cut = uploadCutOff(
      source, R"({"key":")" + std::string(kKey) + R"(","iv":")" + std::string(kIv) + R"("})");
  ASSERT_EQ(cut.status, "SUCCESS") << cut.log << server().log();
  EXPECT_EQ(cut.restarts, 1);
  // The resume check compared what the server stores, and the stored file is
  // the cipher text of one straight run.
  EXPECT_EQ(cut.log.find("end block test"), std::string::npos) << "the resume check failed";
  // The absence of an error in the log proves little by itself; this shows that the server did
  // offer to resume.
  EXPECT_NE(server().log().find("offering to resume"), std::string::npos) << server().log();
  // If the cipher stream did not continue at the right offset after the cut, the bytes from there
  // on would differ. EXPECT_TRUE keeps a failure from printing both files.
  EXPECT_TRUE(TempDir::read(storage_ / "alice" / "in" / "secret.bin") == ctrEncrypt(plain));
}

}  // namespace
}  // namespace Brevanto::Dvt
