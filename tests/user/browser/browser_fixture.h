#pragma once
// The browser listener in the test's own process, with the message provider
// as its endpoint's taker (the pages' sessions are the provider's), in a
// temporary home with a configuration of the test's, the command bus
// running, and pages played by the tests' TLS WebSocket client: connecting
// with an Origin, the handshake, requests and the messages that come back.

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "framework/process/base_zelk_event_bus.h"
#include "framework/process/event_notifier.h"
#include "tests/support/echo_listener.h"
#include "tests/support/listeners.h"
#include "tests/support/page_message.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_client.h"
#include "user/browser/browser_certificate.h"
#include "user/browser/ws_browser_listener.h"
#include "user/messaging/msg_provider.h"

namespace browser_test {

using namespace brevanto::test;

inline constexpr char kDomain[] = "dovrane.example";
inline constexpr char kOrigin[] = "https://demo.dovrane.example";

inline Json::Value parse(const std::string& text) {
  Json::Value root;
  Json::Reader().parse(text, root);
  return root;
}

inline std::string compact(const Json::Value& value) { return Json::FastWriter().write(value); }

// A page envelope of type "request".
inline std::string envelope(const std::string& context, const Json::Value& content,
                            const std::string& originator = "page-1",
                            const std::string& id = "m-1") {
  Json::Value m;
  m["originator"] = originator;
  m["messageid"] = id;
  m["type"] = "request";
  m["context"] = context;
  m["currentpart"] = 1;
  m["totalparts"] = 1;
  m["content"] = content;
  return compact(m);
}

// The page's ACK, with the provider details the page sends.
inline std::string ack(const std::string& session, const Json::Value& version = "2") {
  Json::Value a;
  a["provider"] = "websocket";
  a["sessionid"] = session;
  a["apiVersion"] = version;
  a["providerinfo"]["maxsize"] = 16384;
  return compact(a);
}

inline std::string ackAckAck(const Json::Value& encryptionInfo) {
  Json::Value content;
  content["provider"] = "websocket";
  content["encryptionInfo"] = encryptionInfo;
  return envelope("ackackack", content);
}

class BrowserFixture : public ::testing::Test {
 protected:
  BrowserFixture() { logger::setLogLevel(logger::WARN); }

  // `setting`: "wsbrowser-setting"; null for a free port of its own.
  void startListener(Json::Value setting = Json::Value(), std::uint16_t storedPort = 0) {
    if (setting.isNull()) {
      port = static_cast<std::uint16_t>(closed_port());
      setting["range"] = 1;
      setting["ports"].append(port);
    }
    const std::filesystem::path file = AppEnvironment::create()->getConfigFilePath().toString();
    std::filesystem::create_directories(file.parent_path());
    Json::Value document;
    document["rest-server"] = kDomain;
    document["wsbrowser-setting"] = setting;
    if (storedPort != 0) document["wsbrowser-port"] = storedPort;
    home.dir().write(std::filesystem::relative(file, home.path()).string(), compact(document));
    config = std::make_shared<JsonConfig>(fileops::FilePath(file.string()));
    config->load();
    ioc::Container::add<IJsonConfig>(config);
    ioc::Container::add<IEventNotifier>(notifier);
    bus.initialize();
    listener = std::make_shared<WSBrowserListener>();
    ioc::Container::add<WSBrowserListener>(listener);
    ioc::Container::add<IBrowserEndpoint>(std::static_pointer_cast<IBrowserEndpoint>(listener));
    ioc::Container::add<MsgProvider>(provider);
    provider->initialize();
    provider->start();
    listener->initialize();
    listener->start();
    announceSystemReady();
    certificate = home.dir().write(
        "listener-cert.pem",
        TempDir::read(std::filesystem::path(AppEnvironment::create()->getSslFolder().toString()) /
                      browser_certificate::kCertificateFile));
  }

  // The listener stopped and a new one started on the same configuration,
  // as at the program's next start.
  void restartListener() {
    listener->stop();
    listener->cleanup();
    listener = std::make_shared<WSBrowserListener>();
    listener->initialize();
    listener->start();
    announceSystemReady();
  }

  void TearDown() override {
    if (listener) {
      listener->stop();
      listener->cleanup();
    }
    provider->stop();
    notifier->stop();
    bus.stop();
    ioc::Container::clear();
  }

  // The configuration file as it is now.
  Json::Value stored() const {
    return parse(TempDir::read(AppEnvironment::create()->getConfigFilePath().toString()));
  }

  bool listeningOn(std::uint16_t expected) {
    return wait_until(
        [&] { return listener->isListening() && listener->getCurrentPort() == expected; });
  }

  // A page connected with that Origin; null (with the error) when refused.
  std::unique_ptr<WsTestClient> page(const std::string& origin = kOrigin,
                                     std::string* error = nullptr, std::uint16_t at = 0) {
    auto client = std::make_unique<WsTestClient>();
    client->setOrigin(origin);
    const std::string failed =
        client->connect(at ? at : listener->getCurrentPort(), {}, certificate);
    if (error) *error = failed;
    if (!failed.empty()) return nullptr;
    return client;
  }

  // A page past its handshake, with the session registered.
  std::unique_ptr<WsTestClient> verifiedPage(const std::string& session = "s1") {
    auto client = page();
    if (!client) return nullptr;
    client->sendText(ack(session));
    const std::optional<std::string> active = client->receiveText();
    EXPECT_TRUE(active && parse(*active)["context"].asString() == "session-active");
    client->sendText(ackAckAck(Json::Value(Json::objectValue)));
    EXPECT_TRUE(wait_until([&] { return hasSession(session); }));
    return client;
  }

  // Whether the pages' session of that id is open.
  bool hasSession(const std::string& session) {
    return provider->sessionService().hasWebSocketSession(session);
  }

  // The next message of that page, parsed with its content; null when it
  // closed.
  static Json::Value next(WsTestClient& client) {
    const std::optional<std::string> text = client.receiveText();
    return text ? normalised(parse(*text)) : Json::Value();
  }

  TempHome home;
  std::uint16_t port = 0;
  std::shared_ptr<JsonConfig> config;
  std::shared_ptr<EventNotifier> notifier = std::make_shared<EventNotifier>();
  BaseZELKEventBus bus;
  std::shared_ptr<WSBrowserListener> listener;
  std::shared_ptr<MsgProvider> provider = std::make_shared<MsgProvider>();
  std::filesystem::path certificate;
};

}  // namespace browser_test
