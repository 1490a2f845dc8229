// The launcher's forwarding of a browser request to BrevantoClient, against a
// real TLS WebSocket listener on 127.0.0.1 that answers from a script.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/local_link_tls.h"
#include "framework/link/ws_listener.h"
#include "framework/process/app_environment.h"
#include "framework/process/base_zelk_event_bus.h"
#include "launcher/app/protocol_handler_launcher.h"
#include "tests/support/echo_listener.h"
#include "tests/support/listeners.h"
#include "tests/support/local_link_credentials.h"
#include "tests/support/log_capture.h"
#include "tests/support/product_certificate.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace brevanto::test;

namespace {

// BrevantoClient's end as far as the launcher meets it: each
// "interactive_request" takes the next answer of the script.
class ScriptedClient : public WSListener {
 public:
  // "ok", "failed", "silent", or "failed+ok" (both at once: the success
  // arrives while the launcher pauses after the failure).
  ScriptedClient(const TestCredential& credential, std::uint16_t port,
                 std::deque<std::string> script)
      : WSListener("ScriptedClient"),
        credential_(credential),
        port_(port),
        script_(std::move(script)) {}
  // Stopping belongs in this destructor, while the overrides and the members they use still exist.
  // In the base destructor a virtual call would no longer reach this class.
  ~ScriptedClient() override {
    stop();
    cleanup();
  }

  std::vector<Json::Value> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 protected:
  void onMessage(ConnectionHandle connection, const std::string& payload) override {
    Json::Value message;
    std::istringstream in(payload);
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, in, &message, &errors);
    // The default also covers a script that has run out: the message is still recorded, but
    // nothing is sent back.
    std::string answer = "silent";
    {
      // One lock covers recording the message and taking its answer, so messages and answers stay
      // paired. It is released before sendText, so no network call is made while holding it.
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(message);
      raw_.push_back(payload);
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
    }
    // "failed+ok" passes both conditions, this one first, so the failure always goes out before
    // the success.
    if (answer == "failed" || answer == "failed+ok") {
      sendText(connection,
               R"({"type":"interactive_request_failed","payload":"No session established"})");
    }
    if (answer == "ok" || answer == "failed+ok")
      sendText(connection, R"({"type":"interactive_request_ok"})");
  }
  void onOpen(ConnectionHandle connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(connection);
  }
  void onClose(ConnectionHandle) override {}
  bool loadTLSCredentials(SSL_CTX* context) override {
    return local_link_tls::useCertificateAndKey(context, credential_.chain_pem,
                                                credential_.key_pem);
  }
  std::uint16_t getPort() override { return port_; }
  std::uint16_t getNextPort() override { return 0; }
  std::string getListenHost() override { return "127.0.0.1"; }
  void closeAllConnections() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) closeConnection(connection);
  }
  void onTLSInitFailed() override {}

 public:
  std::vector<std::string> raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }

 private:
  // Only a reference is kept, so the credential has to outlive the server. The ones used here
  // belong to the suite's static certificates, which are deleted after the last test.
  const TestCredential& credential_;
  std::uint16_t port_;
  // Guards the script, the recorded messages and the connections, which the listener's callbacks
  // and the test both reach. raw() and received() return copies for the same reason.
  std::mutex mutex_;
  std::deque<std::string> script_;
  std::vector<Json::Value> received_;
  std::vector<std::string> raw_;
  std::vector<ConnectionHandle> connections_;
};

// Sets up what the launcher needs for a forward: a configuration with a free port, link
// credentials on disk, the container entry and a running event bus. No server runs until a test
// calls startServer, so the case of nobody listening is simply the starting state.
class Forwarding : public ::testing::Test {
 public:
  // The certificates are made once and shared by the suite's tests, which only read them.
  static void SetUpTestSuite() { certs = new ProductCertificates; }
  static void TearDownTestSuite() { delete certs; }

  void SetUp() override {
    // Nothing listens on this port at this point, so a test without a server meets a refused
    // connection.
    port = static_cast<std::uint16_t>(closed_port());
    environment = AppEnvironment::create();
    config = link_port_config(*environment, port);
    ASSERT_EQ(config->getApiPort(), port);
    write_link_credentials(*environment, *config, certs->product);
    ioc::Container::add<IJsonConfig>(config);
    bus.initialize();  // the listener waits for the system-ready event
  }
  void TearDown() override {
    // The server goes first, while the configuration and the event bus it was started with are
    // still there.
    server.reset();
    ioc::Container::clear();
    bus.stop();
  }

  // A null credential means the product's own certificate. Passing another one makes the server an
  // impostor on the right port.
  void startServer(std::deque<std::string> script, const TestCredential* credential = nullptr) {
    server = std::make_unique<ScriptedClient>(credential ? *credential : certs->product, port,
                                              std::move(script));
    startAndListen(*server);
  }

  ProtocolHandlerLauncher::Outcome forward(const std::string& request,
                                           std::uint32_t ackTimeout = 5000) {
    ProtocolHandlerLauncher sender;
    sender.setAckTimeout(ackTimeout);
    sender.setAttempts({3, std::chrono::milliseconds(1000), std::chrono::milliseconds(50)});
    // The port is read through a callback when the launcher asks for it, so a port changed with
    // setApiPort takes effect on the next forward.
    return sender.run([this] { return config->getStoredApiPort(); }, request, "");
  }

  static ProductCertificates* certs;
  TempHome home;
  std::uint16_t port = 0;
  std::shared_ptr<AppEnvironment> environment;
  std::shared_ptr<JsonConfig> config;
  BaseZELKEventBus bus;
  std::unique_ptr<ScriptedClient> server;
};

ProductCertificates* Forwarding::certs = nullptr;

// The command exactly as BrevantoClient reads it: the request unchanged,
// compact, keys in order, one line feed.
std::string wireCommand(const std::string& request) {
  // The request is put in without JSON escaping, so this holds only for requests free of quotes,
  // backslashes and control characters, as the ones compared here are.
  return "{\"cmd\":\"interactive_request\",\"params\":\"" + request + "\",\"type\":\"cmd\"}\n";
}

TEST_F(Forwarding, TheRequestIsResentAfterEachRefusalAndDeliveredExactlyOnce) {
  using O = ProtocolHandlerLauncher::Outcome;
  struct Case {
    const char* name;
    // One entry is used up per message received. In the row "ok during the pause" the second
    // entry, "ok", is never taken: a wrong resend would still end as Delivered, and only the count
    // of 2 instead of 1 would show it.
    std::deque<std::string> script;
    std::uint32_t ackTimeout;
    O outcome;
    std::size_t sends;  // 0: more than one, bounded by the time-out
  };
  const std::vector<Case> cases = {
      {"ok at once", {"ok"}, 5000, O::Delivered, 1},
      {"failed twice, then ok", {"failed", "failed", "ok"}, 5000, O::Delivered, 3},
      // The success during the pause after a failure is final: no resend.
      {"ok during the pause", {"failed+ok", "ok"}, 5000, O::Delivered, 1},
      {"silence", {}, 300, O::NoAnswer, 1},
      {"refused until the time-out", std::deque<std::string>(50, "failed"), 700, O::Refused, 0},
  };
  // It holds percent escapes and a raw blank, so decoding, or encoding a second time, would change
  // the text and fail the comparison.
  const std::string request = "%7B%22page%22%3A%22a b%22%7D";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(c.script);
    LogCapture capture;
    // With an empty script and 300 ms the launcher hears nothing and ends with NoAnswer. With 50
    // refusals and 700 ms it has heard something, and ends with Refused.
    EXPECT_EQ(forward(request, c.ackTimeout), c.outcome);
    const std::vector<std::string> sent = server->raw();
    if (c.sends != 0) {
      EXPECT_EQ(sent.size(), c.sends);
    } else {
      // A resend every 200 ms at most, for 700 ms.
      EXPECT_GE(sent.size(), 2u);
      // At 200 ms apart, sends fall at about 0, 200, 400 and 600 ms, which makes four. The bounds
      // of 2 and 5 leave room for a slow machine.
      EXPECT_LE(sent.size(), 5u);
    }
    for (const std::string& text : sent) EXPECT_EQ(text, wireCommand(request));
    // Both sides are truth values: the error has to appear when the request is lost and must not
    // appear when it is delivered.
    EXPECT_EQ(capture.count(logger::ERROR, "was not delivered") != 0, c.outcome != O::Delivered);
    // The next row listens on the same port, so this server has to be gone first.
    server.reset();
  }
}

TEST_F(Forwarding, WithoutTheRightListenerNothingIsSentAndTheLossIsLogged) {
  // The numbered attempts are logged at DEBUG, so the level has to be lowered before they can be
  // counted.
  ScopedLoggerLevel level("WSLauncherConnector", logger::DEBUG);
  {
    SCOPED_TRACE("no listener: three numbered attempts");
    LogCapture capture;
    EXPECT_EQ(forward("x"), ProtocolHandlerLauncher::Outcome::NoConnection);
    for (const char* attempt : {"Attempt 1 of 3", "Attempt 2 of 3", "Attempt 3 of 3"}) {
      EXPECT_EQ(capture.count(logger::DEBUG, attempt), 1u) << attempt;
    }
    EXPECT_EQ(capture.count(logger::ERROR, "no connection to BrevantoClient"), 1u);
  }
  {
    SCOPED_TRACE("an impostor with another certificate");
    // The port and the script are right and only the certificate differs, so the certificate alone
    // decides that the outcome is NoConnection.
    startServer({"ok"}, &certs->other);
    LogCapture capture;
    EXPECT_EQ(forward("x"), ProtocolHandlerLauncher::Outcome::NoConnection);
    // The request itself must not leak to the wrong listener, so it is not enough that the outcome
    // is a failure.
    EXPECT_TRUE(server->raw().empty());
    EXPECT_EQ(capture.count(logger::ERROR, "no connection to BrevantoClient"), 1u);
  }
}

TEST_F(Forwarding, ALossNamesWhatHoldsTheLinkPort) {
  struct Case {
    const char* name;
    // A function and not a number, because the last row has to start its server only when its turn
    // comes. Started earlier, it would already hold the port that the first row needs free.
    std::function<std::uint16_t()> holder;  // the link port the configuration names
    const char* cause;
  };
  // It accepts no TLS link, and it stays open for all rows on a port of its own.
  Listener plain;  // any program of this user that took the port
  const std::vector<Case> cases = {
      {"nothing listens", [&] { return port; }, "nothing listens at 127.0.0.1:"},
      {"a program of this user that is not BrevantoClient",
       [&] { return static_cast<std::uint16_t>(plain.port()); },
       "does not take this BrevantoClient's link"},
      {"a BrevantoClient of another home (another certificate)",
       [&] {
         startServer({"ok"}, &certs->other);
         return port;
       },
       "does not take this BrevantoClient's link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This call comes first because it may start the server and also says which port to configure.
    const std::uint16_t held = c.holder();
    ASSERT_TRUE(config->setApiPort(held));
    LogCapture capture;
    EXPECT_EQ(forward("x"), ProtocolHandlerLauncher::Outcome::NoConnection);
    const std::string where = "127.0.0.1:" + std::to_string(held);
    // The cause and the address are each counted once, so the loss is explained in the log without
    // being repeated per attempt.
    EXPECT_EQ(capture.count(logger::ERROR, c.cause), 1u);
    EXPECT_EQ(capture.count(logger::ERROR, where), 1u);
    // Ends the server of the last row; for the rows that started none it does nothing.
    server.reset();
  }
}

TEST_F(Forwarding, ATimeOutOfZeroSendsNothing) {
  // The server would answer "ok", so an outcome of Delivered would show that the request went out
  // in spite of the zero.
  startServer({"ok"});
  ScopedLoggerLevel level("ProtocolHandlerLauncher", logger::DEBUG);
  LogCapture capture;
  EXPECT_EQ(forward("x", 0), ProtocolHandlerLauncher::Outcome::NoAnswer);
  EXPECT_TRUE(server->raw().empty());
  // The launcher reached its sending loop and left it in the ordinary way, without giving up
  // earlier at the connection.
  EXPECT_EQ(capture.count(logger::DEBUG, "exited sendMessage loop"), 1u);
}

}  // namespace
