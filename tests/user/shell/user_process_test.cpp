/*
 * Builds the user process's controller inside the test program and checks what it puts into the
 * module container: the registered keys, the order in which modules come up, the transfer adapter
 * that test mode selects, and the install prompt for an expiring certificate. The fixture writes a
 * configuration first, the tests then construct controllers that load it, and the container,
 * shared through static calls, is emptied after each test. Evidence comes from that container, the
 * command bus and the captured log, so captures and subscriptions have to exist before the step
 * they observe. The last test only pins the spelling of one constant.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/crypto/ws_cryptography.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/brevanto_constants.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/listeners.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/browser/browser_certificate.h"
#include "user/browser/ws_browser_listener.h"
#include "user/lifecycle/auto_update_service.h"
#include "user/shell/process_controller_client.h"
#include "user/ui/gui_texts.h"

using namespace brevanto::test;

namespace {

class UserProcessModules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link's port is one where nothing listens; the configuration sets
    // the levels once it loads, so the trace of the passes is asked for there.
    const std::filesystem::path config = ProcessControllerClient("ProcessControllerClientMac").getConfigFilePath().toString();
    // An output stream does not create missing folders; without this the write below would fail
    // silently and no configuration would exist.
    std::filesystem::create_directories(config.parent_path());
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a test body reads it.
    std::ofstream(config) << "{\"api-port\": " << closed_port() << ", \"log-level\": \"trace\"}";
  }
  // Runs even when a failed ASSERT left the test before its own clean-up, so no registration
  // reaches the next test.
  void TearDown() override { ioc::Container::clear(); }

  // As a member it is constructed before SetUp and destroyed after TearDown, so the container is
  // emptied while the home still exists.
  TempHome home;
};

// Each row: the registry key and the name of the module behind it.
const struct {
  // A type name preceded by its length, as in "13TaskScheduler" for the 13 letters of
  // TaskScheduler. Where a module is registered by interface the key holds the interface's name,
  // so renaming a type means changing its row.
  const char* key;
  // The name as the log gives it after "initializing module: "; the order of the rows is the order
  // expected there.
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
  // The configured level applies only after the configuration has loaded; setting it here as well
  // keeps the lines of modules that come up earlier.
  ScopedLoggerLevel level("ProcessControllerClientMac", logger::TRACE);
  LogCapture capture;
  {
    // The inner block ends the controller's life before the last check, which therefore covers
    // cleanup() and destruction together.
    ProcessControllerClient controller("ProcessControllerClientMac");
    ASSERT_EQ(controller.initialize(), 0);
    std::vector<std::string> sorted;
    std::vector<std::string> names;
    for (const auto& row : kRows) {
      sorted.push_back(row.key);
      names.push_back(row.name);
    }
    // The aliases join the keys only, making 22 keys for 20 names; an alias initialized as a
    // module of its own would break the comparison of names.
    sorted.insert(sorted.end(), std::begin(kAliases), std::end(kAliases));
    // Keys are compared as text, not in row order: "11IJsonConfig" comes before
    // "19AppPathConfigurator", although its row is second.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ioc::Container::keys(), sorted);
    std::vector<std::string> initialized;
    for (const std::string& line : capture.lines("initializing module: ")) {
      // 21 is the length of "initializing module: ", so whatever precedes the text in the line is
      // dropped and only the module's name remains.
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

// Both adapters share one key, so the key list above cannot tell which was registered; the
// object's type and the log line can.
TEST_F(UserProcessModules, TestModeRegistersThePlainAdapterUnderTheSameKey) {
  for (const bool testMode : {false, true}) {
    LogCapture capture;
    ProcessControllerClient controller("ProcessControllerClientMac");
    // Has to be set before initialize(), after which the chosen adapter is already in the
    // container.
    controller.testMode = testMode;
    ASSERT_EQ(controller.initialize(), 0);
    auto adapter = ioc::Container::get<IApiTransferAdapter>();
    // The cast yields null for an adapter that is not the secure one. With testMode false it must
    // succeed, giving false == false; with true it must fail, giving true == true.
    EXPECT_EQ(dynamic_cast<ApiTransferAdapterSecure*>(adapter.get()) == nullptr, testMode);
    EXPECT_EQ(capture.count(logger::INFO, "Test mode skip file injection check"), testMode ? 1u : 0u);
    controller.finalize();
  }
}

namespace {

// The browser listener's pair of this install, stored as it keeps it, with
// a certificate `daysLeft` days from its end; its PEM.
std::string storeBrowserCertificate(const IJsonConfig& config, int daysLeft) {
  const std::filesystem::path folder = AppEnvironment::create()->getSslFolder().toString();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  TempDir caFolder;
  TestCa ca(caFolder.path(), KeyKind::ec_p256);
  CertSpec spec;
  spec.common_name = "localhost";
  spec.dns_names = {"localhost"};
  spec.ip_addresses = {"127.0.0.1"};
  // The certificate signs itself, so the TestCa serves here only as the tool that makes the pair.
  spec.self_signed = true;
  spec.valid_to_days = daysLeft;
  spec.key = KeyKind::ec_p256;
  const TestCredential pair = ca.issue("browser", spec);
  // Permissions are narrowed to owner read and write after the stream has closed, when the content
  // is complete.
  const auto writePrivate = [&](const char* name, const std::string& content) {
    const std::filesystem::path file = folder / name;
    std::ofstream(file) << content;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  writePrivate(browser_certificate::kCertificateFile, pair.cert_pem);
  // The certificate is stored as plain PEM, but the key is encrypted under the configuration's
  // local credential key, so the configuration must be loaded before this helper is called.
  writePrivate(browser_certificate::kPrivateKeyFile,
               WSCryptography(config.getLocalCredentialKey()).encrypt(pair.key_pem));
  return pair.cert_pem;
}

}  // namespace

// The program's update service reads the application's expiry from the
// certificate its browser listener presents: near its end, the install
// prompt carries the update-info document's expiry message and the warning.
TEST_F(UserProcessModules, TheInstallPromptWarnsWhenTheListenersCertificateNearsItsEnd) {
  struct Case {
    const char* what;
    int daysLeft;
    bool warns;
  };
  // The 30 comes from expiry-days in the update document below: 10 days left falls inside it, 100
  // does not.
  const Case cases[] = {
      {"10 days left, warned from 30", 10, true},
      {"100 days left, warned from 30", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stored;
    {
      // The pair must be on disk before the controller initializes, because the listener is asked
      // for its certificate right afterwards.
      JsonConfig config(ProcessControllerClient("ProcessControllerClientMac").getConfigFilePath());
      config.load();
      stored = storeBrowserCertificate(config, c.daysLeft);
    }
    LogCapture capture;
    ProcessControllerClient controller("ProcessControllerClientMac");
    ASSERT_EQ(controller.initialize(), 0);
    ASSERT_EQ(ioc::Container::get<WSBrowserListener>()->certificatePem(), stored)
        << "the stored pair is the one the listener presents";
    ASSERT_EQ(controller.start(), 0);
    auto bus = ioc::Container::get<IEventNotifier>();
    // The install dialog as a closed window answers it.
    struct Shown {
      std::mutex mutex;
      std::vector<UserCommandMessage> prompts;
    };
    // Shared with the handler, so the record stays valid if a failed ASSERT leaves the test while
    // the subscription still exists.
    auto shown = std::make_shared<Shown>();
    const auto dialog = bus->subscribe(UserCommandType::GUI_SHOW_INSTALL_PROMPT,
                                       [shown, bus](const UserCommandMessage& m) {
                                         {
                                           // The lock covers only the recording; the reply is sent
                                           // after its release, so no bus work happens under the
                                           // mutex.
                                           std::lock_guard<std::mutex> lock(shown->mutex);
                                           shown->prompts.push_back(m);
                                         }
                                         bus->reply(m);
                                       });
    auto service = ioc::Container::get<AutoUpdateService>();
    // The document is parsed directly instead of being fetched. Version 99.0 is there to be
    // offered, and the expiry fields supply the limit and the message.
    service->checker()->parseUpdateInfo(
        "<version>99.0</version><minimum-version>0.0.1</minimum-version>"
        "<release-notes>https://notes.example/99.0</release-notes>"
        "<expiry-days>30</expiry-days><expiry-msg>expires soon</expiry-msg>");
    service->checkExpiry();
    // Handling a message can put another on the bus, as the dialog's reply does, so one pass may
    // not reach the end of the exchange.
    ASSERT_TRUE(drain_bus(*bus) && drain_bus(*bus) && drain_bus(*bus));
    bus->unsubscribe(dialog);
    {
      std::lock_guard<std::mutex> lock(shown->mutex);
      // Both cases expect exactly one prompt, since the update is offered either way; only its
      // text and icon depend on the certificate. The assertion also guards the index below.
      ASSERT_EQ(shown->prompts.size(), 1u);
      const UserCommandMessage& prompt = shown->prompts[0];
      EXPECT_EQ(prompt.getParam(gui_texts::kDialogText),
                c.warns ? "expires soon" : gui_texts::kUpdateAvailableText);
      EXPECT_EQ(prompt.getParam(gui_texts::kDisplayWarningIcon), c.warns ? "true" : "false");
    }
    // Without this, an expiry that could not be read might pass for a certificate with plenty of
    // time left.
    EXPECT_EQ(capture.count(logger::ERROR, "Failed to determine application expiry"), 0u);
    EXPECT_EQ(controller.stop(), 0);
    EXPECT_EQ(controller.cleanup(), 0);
    controller.finalize();
  }
}

TEST(PageVocabulary, TheAutoDeliveryContextIsSpelledAsThePageSendsIt) {
  EXPECT_STREQ(brevanto_constants::kGetAutoDeliveryInfo, "getautodeliveryinfo");  // lower case
}
