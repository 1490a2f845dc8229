// One upload created and run through the transfer manager with the real
// factory, configurator, recording chain, transfer library and engine,
// against brevanto-transfer-server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "client/transfer_manager.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "framework/link/session_controller.h"
#include "framework/process/app_environment.h"
#include "framework/process/event_notifier.h"
#include "framework/process/transfer_event_bus.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_netns.h"
#include "tests/support/registered_config.h"
#include "tests/support/request_document.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "transferlib/transfer_library.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::LogCapture;
using brevanto::test::PrivateNetns;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using brevanto::test::TempHome;
using brevanto::test::TransferServerFixture;
using brevanto::test::TransferServerOptions;
using brevanto::test::wait_until;

// A request cannot name trust roots; the test's server is trusted here.
class TrustingTransferManager : public TransferManager {
 public:
  // Takes the PEM text and not a path, and keeps its own copy because the certificate is needed
  // later, whenever a transfer is populated.
  explicit TrustingTransferManager(std::string caPem) : caPem_(std::move(caPem)) {}

 protected:
  // The base class fills the transfer first; in the reverse order its settings would have the last
  // word over the certificate.
  void populateTransfer(const std::shared_ptr<Transfer>& transfer, const RunTransferTask& task) override {
    TransferManager::populateTransfer(transfer, task);
    transfer->setCaCertificate(caPem_);
  }

 private:
  const std::string caPem_;
};

TEST(TransferManagerE2e, AnUploadCreatedAndRunThroughTheManagerReachesTheServerAndIsFinalised) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  TempHome home;
  TempDir work;
  Brevanto::Dvt::TransferLibrary::initialize();
  // An admin-url that is present but empty keeps the process's own HTTP helper out of the transfer
  // library, unlike a missing key.
  ASSERT_TRUE(brevanto::test::registerJsonConfig(work, R"({"admin-url": "", "record-transfer-events": "info"})"));
  auto notifier = std::make_shared<EventNotifier>();
  auto transferBus = std::make_shared<TransferZELKEventBus>();
  auto channel = std::make_shared<RemoteCmdChannel>();
  ioc::Container::add<IEventNotifier>(notifier);
  ioc::Container::add<IAppTransferEventBroker>(transferBus);
  ioc::Container::add<ISessionController>(std::make_shared<SessionController>());
  ioc::Container::add<IRemoteCmdChannel>(channel);
  transferBus->initialize();

  const fs::path storage = work / "storage";
  // The storage root is passed to the server on its command line, so it is made before the server
  // starts.
  fs::create_directories(storage);
  TransferServerOptions options;
  options.log_level = "info";
  options.extra_arguments = {"--storage-root", storage.string()};
  TransferServerFixture server(options);
  // The content is 18 bytes long with its newline, the total the outcome line is checked for
  // below.
  const fs::path file = work.write("send/report.txt", "quarterly numbers\n");

  LogCapture log;
  ScopedLoggerLevel level("TransferManager", logger::INFO);
  // The fixture gives the path of its CA file, so the text is read here, after the server was
  // started.
  auto manager = std::make_shared<TrustingTransferManager>(TempDir::read(server.ca_file()));
  manager->initialize();
  manager->start();
  const std::string prefix = "com.brevanto.interactivetransfer.engine.";
  // The port is known only once the server runs, so the request is put together here. The file's
  // path appears twice: as the file to send and in the grant, whose direction has to be upload as
  // well.
  RunTransferTask task{brevanto::test::requestOf(
      R"({"transferType":"API","transferConfig":{")" + prefix +
      R"(url_list":"yzqtcp://localhost@127.0.0.1:)" + std::to_string(server.port()) + R"(",")" +
      prefix + R"(user":"alice",")" + prefix + R"(password":"alice-password",")" + prefix +
      R"(destination_dir":"/up",")" + prefix + R"(files":")" + file.string() +
      R"(","app.grant":{"direction":"upload","files":[")" + file.string() +
      R"("],"for":"page","once":true}}})")};
  // Creating only registers the transfer and gives its id; nothing is sent until runTransfer is
  // called with that id.
  const std::string id = manager->createUpload(task)->str();
  manager->runTransfer(id);
  // runTransfer returns before the transfer has ended, so the end shows as the manager having no
  // active transfer left. The server's log is printed if the minute runs out.
  EXPECT_TRUE(wait_until([&] { return !manager->hasActiveTransfers(); }, std::chrono::seconds(60)))
      << server.log();

  // The path on disk is the storage root, then the user's folder, then the requested destination:
  // alice plus /up plus report.txt.
  EXPECT_EQ(TempDir::read(storage / "alice/up/report.txt"), "quarterly numbers\n");
  EXPECT_EQ(log.count(logger::INFO, "Transfer completed, ID: " + id + ". Total bytes : 18"), 1u);
  // The recorder names its file after the transfer id, so this one can only come from the run
  // above.
  EXPECT_TRUE(fs::exists(AppEnvironment::create()->getDataFolder().getStdPath() / "perf" / (id + ".txt")))
      << "the recording chain saw the end";

  // The manager is stopped and destroyed while the channel, the bus and the notifier it works with
  // still run; the container is emptied last.
  manager->stop();
  manager->cleanup();
  manager.reset();
  channel->stop();
  transferBus->stop();
  notifier->stop();
  ioc::Container::clear();
}

}  // namespace
