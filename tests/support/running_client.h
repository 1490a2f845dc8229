#pragma once
// The real BrevantoClient program in a temporary home, reached over its real
// local link (mutual TLS with the credentials it made) by the tests' own
// WebSocket client, with the helpers that write and read the link's messages.
// For test programs that define BREVANTO_CLIENT_PROGRAM.
//
//   RunningClient program;
//   auto user = program.session("BrevantoUser");
//   user->sendText(link_remote("rmtcmd", "c-1", "create_transfer", request));
//   Json::Value answer = link_next(*user);

#include <json/json.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config/json_config.h"
#include "framework/link/local_link_tls.h"
#include "framework/process/linux_app_environment.h"
#include "tests/support/listeners.h"
#include "tests/support/stub_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_client.h"

#ifndef BREVANTO_CLIENT_PROGRAM
#error "running_client.h needs BREVANTO_CLIENT_PROGRAM, the path of the BrevantoClient program"
#endif

namespace brevanto::test {

inline Json::Value link_parse(const std::string& text) {
  Json::Value root;
  Json::Reader().parse(text, root);
  return root;
}

// A client's message on the link: {"type":"cmd","cmd":name,"params":params}.
inline std::string link_command(const std::string& name, const Json::Value& params) {
  Json::Value value;
  value["type"] = "cmd";
  value["cmd"] = name;
  value["params"] = params;
  return Json::FastWriter().write(value);
}

inline Json::Value link_session_params(const std::string& name) {
  Json::Value params;
  params["session_name"] = name;
  return params;
}

// A remote command ("rmtcmd") or its answer ("rmtresp") as the link carries
// it: its text in "payload".
inline std::string link_remote(const char* kind, const std::string& id, const std::string& name,
                               const std::string& payload, const std::string& status = {}) {
  Json::Value inner;
  inner["cmdid"] = id;
  inner["cmdname"] = name;
  inner["payload"] = payload;
  inner["sessname"] = "";
  if (!status.empty()) inner["status"] = status;
  Json::Value params;
  params["payload"] = Json::FastWriter().write(inner);
  return link_command(kind, params);
}

// The command or response inside an "rmtcmd" or "rmtresp" message.
inline Json::Value link_inner(const Json::Value& message) {
  return link_parse(message["payload"].asString());
}

// The next message, parsed; null when the link closed.
inline Json::Value link_next(WsTestClient& client) {
  const std::optional<std::string> text = client.receiveText();
  return text ? link_parse(*text) : Json::Value();
}

// One running BrevantoClient with its home, configuration and credentials.
class RunningClient {
 public:
  // `prepare` runs in the program's home before it starts; `config` members
  // are added to its configuration file ("api-port": a free port unless given).
  // `proxy` is the proxy the system's settings name ("http://host:port");
  // without one, a proxy that is not there, so that nothing the program
  // sends leaves the machine.
  explicit RunningClient(const std::function<void(const AppEnvironment&)>& prepare = {},
                         const Json::Value& config = Json::Value(Json::objectValue),
                         const std::string& proxy = {})
      : port_(config.isMember("api-port") ? config["api-port"].asInt() : closed_port()) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    env_.set("https_proxy", proxy.empty() ? nowhere : proxy);
    env_.set("http_proxy", proxy.empty() ? nowhere : proxy);
    env_.unset("no_proxy");
    const std::filesystem::path file = environment_.getConfigFilePath().toString();
    std::filesystem::create_directories(file.parent_path());
    Json::Value document = config;
    document["api-port"] = port_;
    if (!document.isMember("log-level")) document["log-level"] = "debug";
    std::ofstream(file) << Json::FastWriter().write(document);
    if (prepare) prepare(environment_);
    pid_ = start_stub(BREVANTO_CLIENT_PROGRAM);
  }
  ~RunningClient() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  // Waits for the credentials the program makes at its start and keeps them
  // as plain PEM files for the test client. A program that ended is not
  // waited for.
  void awaitCredentials() {
    JsonConfig config(environment_.getConfigFilePath());
    config.load();
    std::optional<local_link_tls::ProductCredentials> read;
    std::string error;
    int status = 0;
    ASSERT_TRUE(wait_sparingly([&] {
      read = local_link_tls::readProductCredentials(environment_.getSslFolder().toString(),
                                                    config.getLocalCredentialKey(), error);
      if (read || exited_) return true;
      exited_ = waitpid(pid_, &status, WNOHANG) == pid_;
      return false;
    }, kKeyMakingBound)) << "no credentials: " << error << "\n" << logText();
    ASSERT_TRUE(read) << "BrevantoClient ended ("
                      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << ") before it made its credentials: " << error << "\n"
                      << logText();
    credentials_ = {plain_.write("cert.pem", read->certificatePem),
                    plain_.write("key.pem", read->keyPem)};
  }

  // The link port as the configuration file holds it now: the program
  // stores there the port it moved to.
  int linkPort() const {
    JsonConfig config(environment_.getConfigFilePath());
    return config.getStoredApiPort();
  }

  // The program's log so far.
  std::string logText() const {
    const auto file = std::filesystem::path(environment_.getLogFolder().toString()) /
                      environment_.getAppFolderName().toString() / "BrevantoClient.log";
    return TempDir::read(file);
  }

  // A client connected over mutual TLS at the port the configuration file
  // gives, within the wait bound.
  std::unique_ptr<WsTestClient> connect() {
    if (credentials_.cert_file.empty()) awaitCredentials();
    auto client = std::make_unique<WsTestClient>();
    std::string error;
    if (!wait_until([&] {
          client = std::make_unique<WsTestClient>();
          error = client->connect(linkPort(), credentials_, credentials_.cert_file);
          return error.empty();
        })) {
      ADD_FAILURE() << "cannot connect: " << error;
    }
    return client;
  }

  // A session of that name on a new connection.
  std::unique_ptr<WsTestClient> session(const std::string& name) {
    auto client = connect();
    client->sendText(link_command("begin_session", link_session_params(name)));
    const Json::Value begun = link_next(*client);
    EXPECT_EQ(begun["state"].asString(), "begun");
    return client;
  }

  // Waits (bounded) for the program's end; its exit status, or -1.
  int awaitExit(std::chrono::seconds bound = kWaitBound) {
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    exited_ = ended;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGTERM, then the exit status as awaitExit gives it.
  int terminate() {
    kill(pid_, SIGTERM);
    return awaitExit();
  }

  pid_t pid() const { return pid_; }
  // The port configured at the start.
  int port() const { return port_; }
  const ClientCredentials& credentials() const { return credentials_; }
  const AppEnvironment& environment() const { return environment_; }

 private:
  TempHome home_;
  ScopedEnv env_;
  LinuxAppEnvironment environment_;
  TempDir plain_;
  ClientCredentials credentials_;
  int port_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace brevanto::test
