#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/link/brevanto_constants.h"
#include "tests/support/listeners.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/shell/process_controller_client.h"

using namespace brevanto::test;

namespace {

class UserProcessModules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link's port is one where nothing listens; the configuration sets
    // the levels once it loads, so the trace of the passes is asked for there.
    const std::filesystem::path config = ProcessControllerClient("ProcessControllerClientMac").getConfigFilePath().toString();
    std::filesystem::create_directories(config.parent_path());
    std::ofstream(config) << "{\"api-port\": " << closed_port() << ", \"log-level\": \"trace\"}";
  }
  void TearDown() override { ioc::Container::clear(); }

  TempHome home;
};

// Each row: the registry key and the name of the module behind it.
const struct {
  const char* key;
  const char* name;
} kRows[] = {
    {"19AppPathConfigurator", "AppPathConfigurator"},
    {"11IJsonConfig", "JsonConfig"},
    {"14IEventNotifier", "EventNotifier"},
    {"12ProxyService", "ProxyService"},
    {"17IRemoteCmdChannel", "CmdChannel"},
    {"18IHttpClientAdapter", "HttpClient"},
    {"17AutoUpdateService", "AutoUpdateService"},
    {"13IDVRestClient", "DVRestClient"},
    {"16WSAgentInterface", "WSAgentInterface"},
    {"27SystemCommandUserController", "SystemCommandUserController"},
    {"23IAppTransferEventBroker", "TransferZELKEventBus"},
    {"13TaskScheduler", "TaskScheduler"},
    {"11MsgProvider", "MsgProvider"},
    {"19UserAppStateMachine", "UserAppStateMachine"},
    {"23ITransferEventDelegator", "TransferEventDelegator"},
    {"19IApiTransferAdapter", "ApiTransferAdapter"},  // both variants; the type tells them apart
    {"19AutoDeliveryAdapter", "AutoDeliveryAdapter"},
    {"13ManifestQueue", "ManifestQueue"},
    {"18ISessionController", "SessionController"},
    {"17WSBrowserListener", "WSBrowserListener"},
};

// Interfaces a module is registered under besides its row (not modules).
const char* const kAliases[] = {"25IInteractiveRequestSource", "16IBrowserEndpoint"};

}  // namespace

TEST_F(UserProcessModules, TheTwentyModulesAreCreatedRegisteredAndRunInRowOrder) {
  ScopedLoggerLevel level("ProcessControllerClientMac", logger::TRACE);
  LogCapture capture;
  {
    ProcessControllerClient controller("ProcessControllerClientMac");
    ASSERT_EQ(controller.initialize(), 0);
    std::vector<std::string> sorted;
    std::vector<std::string> names;
    for (const auto& row : kRows) {
      sorted.push_back(row.key);
      names.push_back(row.name);
    }
    sorted.insert(sorted.end(), std::begin(kAliases), std::end(kAliases));
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ioc::Container::keys(), sorted);
    std::vector<std::string> initialized;
    for (const std::string& line : capture.lines("initializing module: ")) {
      initialized.push_back(line.substr(line.find("initializing module: ") + 21));
    }
    EXPECT_EQ(initialized, names);
    EXPECT_FALSE(capture.contains("Test mode skip file injection check"));
    EXPECT_EQ(controller.start(), 0);
    EXPECT_EQ(controller.stop(), 0);
    EXPECT_EQ(controller.cleanup(), 0);
  }
  EXPECT_TRUE(ioc::Container::keys().empty());
}

TEST_F(UserProcessModules, TestModeRegistersThePlainAdapterUnderTheSameKey) {
  for (const bool testMode : {false, true}) {
    LogCapture capture;
    ProcessControllerClient controller("ProcessControllerClientMac");
    controller.testMode = testMode;
    ASSERT_EQ(controller.initialize(), 0);
    auto adapter = ioc::Container::get<IApiTransferAdapter>();
    EXPECT_EQ(dynamic_cast<ApiTransferAdapterSecure*>(adapter.get()) == nullptr, testMode);
    EXPECT_EQ(capture.count(logger::INFO, "Test mode skip file injection check"), testMode ? 1u : 0u);
    controller.finalize();
  }
}

TEST(PageVocabulary, KeysAreSpelledExactlyAsThePageExpects) {
  using namespace brevanto_constants;
  const struct {
    const std::string& constant;
    const char* text;
  } rows[] = {
      {kMessageId, "messageid"},  // all lower case
      {kAutoDeliveryId, "autoDeliveryId"},
      {kEmailAddress, "emailAddress"},
      {kIsDirectory, "isDirectory"},
      {kConnectedServer, "connectedServer"},
      {kUsedRelay, "usedRelay"},
      {kCurrentRetry, "currentretry"},
      {kMaxRetries, "maxretries"},
      {kEtaTime, "etatime"},
      {kDataplaneLossPer10k, "dataplane_loss_per10K"},  // upper-case K
      {kCtrlplaneLossPer10k, "ctrlplane_loss_per10K"},
      {kCtrlplaneBytesRead, "ctrlplane_bytes_read"},
      {kFileNamePairsAfterCollision, "fileNamePairsAfterCollisionJSONArr"},
      {kInvalidPermissionMessage, "Invalid folder permission"},
      {kInjectedFolderEntriesMessage, "Destination folder does not match the folder selected by the user"},
      {kShuttingDown, "Brevanto App is shutting down."},
      {kOriginatorName, "brevanto-app"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.constant, row.text);
}
