// The main road from a real page to a fresh install: the page's link gives
// the real BrevantoUser, which has no port range configured, the range the
// page looks in; the stand-in's portal page in Debian's headless Chromium
// finds it there (past a port another program holds), makes the handshake, and through the real
// BrevantoClient runs an upload and a download against the real
// brevanto-transfer-server, with progress on the page; a slow upload is
// throttled, shown (the screenshot) and cancelled; a page of another origin
// is refused. The trees on both sides are compared by SHA-256.
//
// The test runs in a network and mount namespace of its own, in which the
// system's trusted roots are the test server's CA.

#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "foundation/crypto/base64.h"
#include "tests/support/busy_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/running_client.h"
#include "tests/support/running_user.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "user/browser/browser_certificate.h"
#include "user/shell/app_delegate.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kDriver[] = "/usr/bin/chromedriver";

Json::Value parsed(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

std::string spkiOfFile(const fs::path& pem) {
  return browser_certificate::spkiHash(TempDir::read(pem));
}

// The pin BrevantoUser's listener logs once it has its certificate.
std::string listenerPin(const RunningUser& user) {
  static const std::regex line("browser certificate SPKI \\(sha256, base64\\): ([A-Za-z0-9+/=]+)");
  std::smatch found;
  const std::string log = user.log();
  return std::regex_search(log, found, line) ? found[1].str() : std::string();
}

}  // namespace

TEST(BrowserPage, UploadDownloadCancelAndAForeignOriginFromARealBrowser) {
  // Before the namespace: a skip in its child would read as a failure.
  if (!AppDelegate::testSwitchBuiltIn()) GTEST_SKIP() << "BrevantoUser is not built with -test";
  RUN_IN_PRIVATE_NETNS(with_private_mounts());
  ASSERT_TRUE(fs::exists(kChromium) && fs::exists(kDriver))
      << "scripts/install-deps installs chromium";

  TransferServerOptions serverOptions;
  serverOptions.log_level = "info";
  TransferServerFixture server(serverOptions);
  ASSERT_EQ(replace_file_in_namespace(kSystemBundle, TempDir::read(server.ca_file())), "");
  StandinOptions standinOptions;
  StandinTransferServer transferServer;
  transferServer.host = "localhost";
  transferServer.port = server.port();
  transferServer.user = "alice";
  transferServer.password = "alice-password";
  standinOptions.transfer_server = transferServer;
  Standin standin(standinOptions);

  // A folder the page opens goes to xdg-open, whose last resort would be a
  // web browser.
  ScopedEnv env;
  env.set("BROWSER", "/bin/true");
  BusyPort busy;
  ReservedPort free;
  // A fresh install: no port range for the page in the configuration.
  Json::Value config;
  config["rest-server"] = standin.domain();
  fs::path downloads;
  RunningClient client(
      [&](const AppEnvironment& environment) {
        downloads = fs::path(environment.getDownloadsFolder().toString()) / "dl";
        fs::create_directories(downloads);
      },
      config);
  client.awaitCredentials();
  RunningUser user(client.environment(), {"-test"});
  ASSERT_TRUE(user.awaitLog("browser certificate SPKI")) << user.log();
  EXPECT_EQ(user.log().find("Successfully listening at wss://"), std::string::npos)
      << "nothing to listen on before a link";
  // The page's link, as the launcher hands it on: it names the range where
  // the page will look for the program.
  Json::Value request;
  request["sessionid"] = "page-link";
  Json::Value websocket;
  websocket["provider"] = "websocket";
  websocket["providerinfo"]["range"] = 1;
  websocket["providerinfo"]["ports"].append(busy.port());
  websocket["providerinfo"]["ports"].append(free.port());
  request["providers"].append(websocket);
  auto launcher = client.connect();
  const std::string link = link_command(
      "interactive_request",
      Json::Value(SSLhelper::base64().encode(Json::FastWriter().write(request))));
  ASSERT_TRUE(wait_until([&] {
    launcher->sendText(link);
    return link_next(*launcher)["type"].asString() == "interactive_request_ok";
  }));
  const std::string listening =
      "Successfully listening at wss://localhost:" + std::to_string(free.port());
  ASSERT_TRUE(user.awaitLog(listening, kKeyMakingBound)) << user.log();  // it makes an RSA key first
  EXPECT_TRUE(TempDir::read(client.environment().getConfigFilePath().toString())
                  .find("\"from-link\"") != std::string::npos)
      << "kept for the next start";
  const std::string pin = listenerPin(user);
  ASSERT_FALSE(pin.empty()) << user.log();

  TempDir work;
  work.write("tree/docs/a.bin", patterned_bytes(300000));
  work.write("tree/docs/deeper/b.txt", "the second file\n");
  work.write("tree/empty.bin", "");
  work.write("slow/big.bin", patterned_bytes(24 << 20));
  const fs::path artefacts = fs::path(BREVANTO_ARTEFACT_DIR);
  fs::create_directories(artefacts);
  const fs::path screenshot = artefacts / "browser_page_mid_transfer.png";
  fs::remove(screenshot);

  const std::string origin =
      "https://demo." + standin.domain() + ":" + std::to_string(standin.port());
  const std::string query =
      "?ports=" + std::to_string(busy.port()) + "," + std::to_string(free.port()) + "&range=1";
  Json::Value plan;
  plan["chromium"] = kChromium;
  plan["driver"] = kDriver;
  plan["user_data_dir"] = (work / "chromium").string();
  plan["resolver_rules"] = "MAP *." + standin.domain() + " 127.0.0.1";
  plan["spki"].append(spkiOfFile(standin.cert_file()));
  plan["spki"].append(pin);
  plan["page"] = origin + "/app/" + query;
  plan["foreign_page"] = "file://" + std::string(BREVANTO_PAGE_DIR) + "/index.html" + query;
  plan["upload_local"] = (work / "tree").string();
  plan["upload_remote"] = "/up";
  plan["download_remote"] = "/up/tree";
  plan["download_local"] = downloads.string();
  plan["slow_local"] = (work / "slow").string();
  plan["slow_remote"] = "/slow";
  plan["slow_rate"] = "2000000";
  plan["screenshot"] = screenshot.string();
  plan["bound"] = 60;
  // After its transfers, through its own connection: the folders it may
  // show, and an upload whose file list is no text.
  const auto ask = [&](const std::string& context, const Json::Value& content) {
    Json::Value request;
    request["context"] = context;
    request["content"] = content;
    plan["requests"].append(request);
  };
  Json::Value folder;
  folder["path"] = downloads.string();
  ask("openfolder", folder);
  folder["path"] = (downloads / "up").string();
  ask("openfolder", folder);
  folder["path"] = downloads.parent_path().string();
  ask("openfolder", folder);
  folder["path"] = work.path().string();
  ask("openfolder", folder);
  Json::Value notText;
  notText["com.brevanto.interactivetransfer.engine.files"] = true;
  notText["com.brevanto.interactivetransfer.engine.destination_dir"] = "/not-text";
  ask("upload", notText);
  const fs::path planFile = work.write("plan.json", Json::FastWriter().write(plan));

  const ProgramRun run = run_to_end(BREVANTO_PYTHON3, {BREVANTO_PAGE_DRIVER, planFile.string()}, "",
                                    std::chrono::seconds(240));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  Json::Value seen;
  const std::size_t result = run.output.rfind("RESULT ");
  ASSERT_NE(result, std::string::npos) << run.output;
  const std::string lastLine =
      run.output.substr(result + 7, run.output.find('\n', result) - result - 7);
  ASSERT_TRUE(Json::Reader().parse(lastLine, seen)) << run.output;
  ASSERT_FALSE(seen.isMember("error")) << run.output << "\n" << user.log();
  std::cout << "screenshot of the page mid-transfer: " << screenshot.string() << std::endl;

  EXPECT_EQ(seen["port"].asInt(), free.port()) << "the page walked past the busy port";
  EXPECT_GT(seen["slow_seen"]["bytes"].asDouble(), 0);
  EXPECT_NE(seen["slow_seen"]["rate"].asString(), "");
  const std::string pageLog = Json::FastWriter().write(seen["log"]);
  EXPECT_NE(pageLog.find("setbandwidth answered success"), std::string::npos) << pageLog;
  EXPECT_NE(pageLog.find("canceltransfer answered success"), std::string::npos) << pageLog;
  EXPECT_EQ(seen["cancelled"]["result"].asString(), "CANCELLED");
  EXPECT_LT(seen["cancelled"]["bytes"].asDouble(), 24 << 20);
  EXPECT_TRUE(fs::exists(screenshot));

  EXPECT_EQ(seen["upload"]["result"].asString(), "SUCCESS") << run.output;
  EXPECT_EQ(seen["upload"]["bytes"].asDouble(), seen["upload"]["total"].asDouble());
  EXPECT_EQ(seen["download"]["result"].asString(), "SUCCESS") << run.output;
  EXPECT_EQ(tree_digest(server.storage_root() / "alice" / "up" / "tree"),
            tree_digest(work / "tree"));
  // A download keeps the remote path below its destination.
  EXPECT_EQ(tree_digest(downloads / "up" / "tree"), tree_digest(work / "tree"));

  // The page opens where its own download wrote, nothing else; an upload
  // of a list that is no text is refused with its reason.
  EXPECT_EQ(seen["answers"], parsed(R"(["openfolder answered success",
      "openfolder answered success", "openfolder answered fail: Could not open dialog",
      "openfolder answered fail: Could not open dialog",
      "upload answered fail: Transfer files must be a text list of paths, not true"])"))
      << run.output;
  EXPECT_FALSE(fs::exists(server.storage_root() / "alice" / "not-text"));

  // Refused at the upgrade: to the page the app is not there.
  EXPECT_NE(seen["foreign"].asString().find("was not found"), std::string::npos) << run.output;
  EXPECT_NE(user.log().find("Connection refused from origin \"null\""), std::string::npos);
}
