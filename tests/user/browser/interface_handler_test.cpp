// The interface's handler behind the real checking adapter and listener: a
// page (the tests' TLS WebSocket client) asks for files, the chooser answers
// (the recording screen plays the user), the page gets its files and the
// adapter learns they were chosen; a transfer of a file the user never chose
// asks the user, and "No" cancels it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/proxy/proxy_service.h"
#include "tests/support/recording_screen.h"
#include "tests/user/browser/browser_fixture.h"
#include "tests/user/ui/ui_parts.h"
#include "user/browser/api_transfer_adapter_secure.h"
#include "user/portal/transfer_event_delegator.h"
#include "user/shell/user_remote_cmd_channel.h"
#include "user/ui/app_api_event_handler.h"
#include "user/ui/background_queue.h"

using namespace browser_test;

namespace {

const std::string kHandlerEngine = "com.brevanto.interactivetransfer.engine.";

class InterfaceHandler : public BrowserFixture {
 protected:
  void SetUp() override {
    startListener();
    ASSERT_TRUE(listeningOn(port));
    ioc::Container::add<ProxyService>(std::make_shared<ProxyService>());
    // The link to BrevantoClient, not connected: no transfer is ordered here.
    ioc::Container::add<IRemoteCmdChannel>(
        std::static_pointer_cast<IRemoteCmdChannel>(std::make_shared<UserRemoteCmdChannel>()));
    ioc::Container::add<ITransferEventDelegator>(
        std::static_pointer_cast<ITransferEventDelegator>(delegator));
    delegator->start();
    ioc::Container::add<IApiTransferAdapter>(
        std::static_pointer_cast<IApiTransferAdapter>(adapter));
    adapter->start();

    ui::BrevantoUIControl::Parts parts;
    parts.menuBar.screen = &screen;
    parts.menuBar.bus = [this] { return notifier; };
    parts.menuBar.background = background.executor();
    control = std::make_unique<ui::BrevantoUIControl>(parts);
    control->configure();
    handler = ui::AppApiEventHandler::create(std::make_shared<ui::TransferApiResponder>(), notifier,
                                             *control, screen, std::make_shared<RecordingOpener>());
    adapter->registerEventHandler(handler.get());
    browser = verifiedPage("s1");
    ASSERT_NE(browser, nullptr);
  }
  void TearDown() override {
    adapter->unregisterEventHandler();
    handler.reset();
    adapter->stop();
    delegator->stop();
    BrowserFixture::TearDown();
  }

  // The next message of the page with that message id and type.
  Json::Value answer(const std::string& id, const std::string& context) {
    for (;;) {
      const Json::Value m = next(*browser);
      if (m.isNull() || (m["messageid"].asString() == id && m["context"].asString() == context))
        return m;
    }
  }

  RecordingScreen screen;
  ui::BackgroundQueue background{2};
  std::shared_ptr<TransferEventDelegator> delegator = std::make_shared<TransferEventDelegator>();
  std::shared_ptr<ApiTransferAdapterSecure> adapter = std::make_shared<ApiTransferAdapterSecure>();
  std::unique_ptr<ui::BrevantoUIControl> control;
  std::shared_ptr<ui::AppApiEventHandler> handler;
  std::unique_ptr<WsTestClient> browser;
};

TEST_F(InterfaceHandler, ChosenFilesReachThePageAndAnUnchosenOneIsRefusedWhenTheUserSaysNo) {
  const std::string chosenFile = home.dir().write("mine/chosen.bin", "abc").string();
  const std::string otherFile = home.dir().write("mine/other.bin", "x").string();
  screen.alertAnswer = ui::AlertResponse::second;  // "No"
  ASSERT_TRUE(play(screen, [&] {
    browser->sendText(envelope("fileselect", parse("{}"), "page-1", "pick"));
    const Json::Value ack = answer("pick", "openfileselect");
    EXPECT_EQ(ack["content"]["status"].asString(), "success");
    ASSERT_TRUE(screen.waitForPanels(1));
    SelectionResult chosen;
    chosen.result = SelectionResult::kChosen;
    chosen.paths = {chosenFile};
    screen.answerPanel(chosen);
    const Json::Value files = answer("pick", "fileselect");
    EXPECT_EQ(files["content"]["resultCode"].asString(), "ok");
    EXPECT_EQ(files["content"]["filelist"][0]["path"].asString(), chosenFile);

    // The adapter learnt the choice: its size may be asked for.
    ASSERT_TRUE(wait_until([&] {
      browser->sendText(envelope("getfilesize", parse("{\"filelist\":[\"" + chosenFile + "\"]}"),
                                 "page-1", "probe"));
      return answer("probe", "getfilesize")["content"]["status"].asString() != "fail";
    }));

    // A file never chosen: the user is asked and says no.
    Json::Value config;
    config[kHandlerEngine + "mode"] = "SEND";
    config[kHandlerEngine + "files"] = otherFile;
    config[kHandlerEngine + "destination_dir"] = "/up";
    config[kHandlerEngine + "jsId"] = "js-1";
    browser->sendText(envelope("upload", config, "page-1", "send"));
    const Json::Value refused = answer("send", "upload");
    EXPECT_EQ(refused["content"]["status"].asString(), "fail");
  }));
  const auto alerts = screen.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message,
            "Additional files have been added to your Brevanto App transfer\u200b\u200b.");
  EXPECT_NE(alerts[0].informativeText.find(otherFile), std::string::npos);
}

}  // namespace
