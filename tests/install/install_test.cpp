// This build tree installed for real (cmake --install) into temporary
// prefixes: what each component puts where, the server's systemd unit for
// the prefix installed to, the link handler's registration, and the
// installed product started by its launcher and quit, in a home of its own.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/config/json_config.h"
#include "framework/link/local_link_tls.h"
#include "framework/process/linux_app_environment.h"
#include "tests/support/listeners.h"
#include "tests/support/running_client.h"
#include "tests/support/stub_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

constexpr char kSystemdAnalyze[] = "/usr/bin/systemd-analyze";

// `cmake --install` of this tree: one component (all when empty) into `prefix`.
ProgramRun install(const fs::path& prefix, const std::string& component) {
  std::vector<std::string> arguments = {"--install", BREVANTO_BINARY_DIR, "--prefix",
                                        prefix.string()};
  if (!component.empty()) {
    arguments.push_back("--component");
    arguments.push_back(component);
  }
  return run_to_end(BREVANTO_CMAKE, arguments, "", std::chrono::minutes(2));
}

// Every file and link below `root`, relative.
std::vector<std::string> filesBelow(const fs::path& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory() || entry.is_symlink())
      files.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The handler the user's own settings name for brvclient: links.
std::string linkHandler() {
  return run_to_end("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/brvclient"}).output;
}

TEST(InstallTest, EachComponentInstallsOnlyItsOwnFilesBelowThePrefixGiven) {
  TempHome home;
  const struct {
    const char* component;
    std::vector<std::string> files;
    // Programs that answer --version.
    std::vector<std::string> programs;
  } rows[] = {
      {"server",
       {"bin/brevanto-transfer-server", "etc/brevanto-transfer-server.conf",
        "lib/systemd/system/brevanto-transfer-server.service",
        "lib/sysusers.d/brevanto-transfer-server.conf"},
       {"bin/brevanto-transfer-server"}},
      {"tools",
       {"bin/brevanto-engine-drive", "bin/brevanto-transfer-drive", "bin/brevanto-try-logon"},
       {"bin/brevanto-engine-drive", "bin/brevanto-transfer-drive", "bin/brevanto-try-logon"}},
      {"desktop",
       {"bin/BrevantoClient", "bin/BrevantoUser", "bin/BrevantoWatchdog", "bin/brevanto-app",
        "bin/brevanto-proxy-query", "lib/brevanto/bin/BrevantoClient",
        "lib/brevanto/bin/BrevantoUser", "lib/brevanto/bin/BrevantoWatchdog",
        "lib/brevanto/bin/brevanto-app", "lib/brevanto/bin/brevanto-proxy-query",
        "lib/brevanto/share/brevanto/autolaunch/brevanto-app-check.service.in",
        "lib/brevanto/share/brevanto/autolaunch/brevanto-app-check.timer.in",
        "lib/brevanto/share/brevanto/autolaunch/brevanto-app.desktop.in",
        "share/applications/brevanto-app-start.desktop",
        "share/applications/brevanto-app.desktop", "share/icons/hicolor/scalable/apps/brevanto.svg"},
       {"bin/brevanto-app", "bin/BrevantoClient", "bin/BrevantoUser", "bin/BrevantoWatchdog",
        "bin/brevanto-proxy-query"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.component);
    TempDir prefix;
    const ProgramRun run = install(prefix.path(), row.component);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::vector<std::string> expected = row.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(prefix.path()), expected) << run.output;
    for (const std::string& program : row.programs) {
      const ProgramRun version = run_to_end(prefix.path() / program, {"--version"});
      EXPECT_EQ(version.exit_code, 0) << program << ": " << version.output;
      EXPECT_TRUE(std::regex_match(version.output, std::regex("[A-Za-z -]+ [0-9]+(\\.[0-9]+)*\n")))
          << program << ": " << version.output;
    }
  }
  // None of them is the installing user's desktop: no link handler of theirs.
  EXPECT_FALSE(fs::exists(home.path() / ".config/mimeapps.list"));
  EXPECT_EQ(linkHandler(), "");
}

TEST(InstallTest, TheServersUnitNamesThePrefixInstalledToAndPassesSystemdsCheck) {
  TempHome home;
  // Not the prefix the tree was configured for, and with a blank in it.
  TempDir place;
  const fs::path prefix = place.path() / "server prefix";
  const ProgramRun run = install(prefix, "server");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string unit =
      TempDir::read(prefix / "lib/systemd/system/brevanto-transfer-server.service");
  // Quoted, as systemd takes a path with a blank.
  EXPECT_NE(unit.find("\nExecStart=\"" + (prefix / "bin/brevanto-transfer-server").string() +
                      "\" --config \"" + (prefix / "etc/brevanto-transfer-server.conf").string() +
                      "\"\n"),
            std::string::npos)
      << unit;
  // The configuration it names is the one installed.
  EXPECT_NE(TempDir::read(prefix / "etc/brevanto-transfer-server.conf").find("server-name = "),
            std::string::npos);
  if (!fs::exists(kSystemdAnalyze)) {
    GTEST_SKIP() << kSystemdAnalyze << " is not installed (Debian's systemd): the unit's check "
                 << "by systemd is left out";
  }
  const ProgramRun verify = run_to_end(
      kSystemdAnalyze,
      {"verify", (prefix / "lib/systemd/system/brevanto-transfer-server.service").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.output << unit;
}

// A package built with DESTDIR: every file once below the staging folder, at
// the place the installed system will have it, and the unit naming those
// places without the staging folder. The configuration is not in the
// install's manifest, so that a removal by it keeps the settings.
TEST(InstallTest, AStagedServerInstallPutsEachFileOnceWhereTheUnitLooks) {
  TempHome home;
  const struct {
    const char* prefix;
    const char* config;
  } rows[] = {
      {"/usr", "/etc/brevanto-transfer-server.conf"},
      {"/opt/brevanto", "/etc/opt/brevanto/brevanto-transfer-server.conf"},
      {"/usr/local", "/usr/local/etc/brevanto-transfer-server.conf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix);
    TempDir stage;
    ScopedEnv env;
    env.set("DESTDIR", stage.path().string());
    const ProgramRun run = install(row.prefix, "server");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string prefix = std::string(row.prefix).substr(1) + "/";
    std::vector<std::string> expected = {
        prefix + "bin/brevanto-transfer-server", std::string(row.config).substr(1),
        prefix + "lib/systemd/system/brevanto-transfer-server.service",
        prefix + "lib/sysusers.d/brevanto-transfer-server.conf"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(stage.path()), expected) << run.output;
    const std::string unit =
        TempDir::read(stage.path() / prefix / "lib/systemd/system/brevanto-transfer-server.service");
    EXPECT_NE(unit.find(std::string("\nExecStart=") + row.prefix +
                        "/bin/brevanto-transfer-server --config " + row.config + "\n"),
              std::string::npos)
        << unit;
    // Removing by the manifest takes the unit and keeps the settings; it
    // names files as installed, as cmake does.
    const std::string manifest =
        TempDir::read(fs::path(BREVANTO_BINARY_DIR) / "install_manifest_server.txt");
    EXPECT_NE(manifest.find(std::string(row.prefix) +
                            "/lib/systemd/system/brevanto-transfer-server.service"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.find(row.config), std::string::npos) << manifest;
  }
}

TEST(InstallTest, ADesktopInstallTakesBrvclientLinksOnlyForAPrefixInTheUsersOwnHome) {
  const struct {
    const char* what;
    bool inHome;
    const char* handler;
  } rows[] = {
      {"the user's own ~/.local", true, "brevanto-app.desktop\n"},
      {"a prefix outside the home (a shared one)", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempHome home;
    TempDir outside;
    const fs::path prefix = row.inHome ? home.path() / ".local" : outside.path() / "usr";
    const ProgramRun run = install(prefix, "desktop");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(linkHandler(), row.handler) << run.output;
    EXPECT_EQ(fs::exists(home.path() / ".config/mimeapps.list"), row.inHome);
    // The entry names this prefix's launcher either way.
    EXPECT_NE(TempDir::read(prefix / "share/applications/brevanto-app.desktop")
                  .find("Exec=" + (prefix / "bin/brevanto-app").string() + " --url %u\n"),
              std::string::npos);
  }
}

// The installed product in a home of its own, started by its launcher
// without a display, reached over its link as the user program would.
class InstalledProduct {
 public:
  InstalledProduct() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "no_proxy"}) {
      env_.unset(name);
    }
    // Nothing the programs send leaves the machine.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    env_.set("https_proxy", nowhere);
    env_.set("http_proxy", nowhere);
    env_.set("BREVANTO_NO_REGISTER", "1");
    const ProgramRun run = install(prefix(), "desktop");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // Private, as the programs keep it.
    const fs::path config = environment_.getConfigFilePath().toString();
    fs::create_directories(config.parent_path());
    fs::permissions(config.parent_path(), fs::perms::owner_all);
    port_ = closed_port();
    std::ofstream(config) << "{\"api-port\": " << port_
                          << ", \"log-level\": \"debug\", \"rest-server\": \"127.0.0.1\"}\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  }
  ~InstalledProduct() {
    for (pid_t pid : pids()) kill(pid, SIGKILL);
    wait_until([&] { return pids().empty(); });
  }

  fs::path prefix() const { return home_.path() / ".local"; }
  const LinuxAppEnvironment& environment() const { return environment_; }

  // The running processes of this install.
  std::vector<pid_t> pids(const std::string& name = {}) const {
    std::vector<pid_t> found;
    const fs::path programs = fs::weakly_canonical(prefix() / "lib/brevanto/bin");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string id = entry.path().filename().string();
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (error || exe.parent_path() != programs) continue;
      if (!name.empty() && exe.filename() != name) continue;
      found.push_back(std::stoi(id));
    }
    return found;
  }

  std::string log(const std::string& program) const {
    return TempDir::read(fs::path(environment_.getLogFolder().toString()) /
                         environment_.getAppFolderName().toString() / (program + ".log"));
  }
  std::size_t sessionsBegun() const {
    const std::string text = log("BrevantoUser");
    std::size_t count = 0;
    for (std::size_t at = text.find(kSessionStart); at != std::string::npos;
         at = text.find(kSessionStart, at + 1)) {
      ++count;
    }
    return count;
  }

  // The launcher's plain start, to its end.
  ProgramRun start() { return run_to_end(prefix() / "bin/brevanto-app", {}); }

  // As a quit from the menu does it: BrevantoUser asks BrevantoClient to
  // shut down, both end, and the watchdog finds the quit and ends too.
  void quit() {
    JsonConfig config(environment_.getConfigFilePath());
    config.load();
    std::string error;
    const auto read = local_link_tls::readProductCredentials(environment_.getSslFolder().toString(),
                                                             config.getLocalCredentialKey(), error);
    ASSERT_TRUE(read) << error;
    TempDir plain;
    const ClientCredentials credentials{plain.write("cert.pem", read->certificatePem),
                                        plain.write("key.pem", read->keyPem)};
    WsTestClient user;
    ASSERT_EQ(user.connect(config.getStoredApiPort(), credentials, credentials.cert_file), "");
    user.sendText(link_command("begin_session", link_session_params("BrevantoUser")));
    ASSERT_EQ(link_next(user)["state"].asString(), "begun");
    user.sendText(link_remote("rmtcmd", "quit-1", "shutdown", ""));
    Json::Value answer;
    do {
      answer = link_next(user);
    } while (!answer.isNull() && answer["type"].asString() != "rmtresp");
    EXPECT_EQ(link_inner(answer)["status"].asString(), "ok") << answer;
    // Read to the link's end: the close completes.
    while (!link_next(user).isNull()) {
    }
    if (!wait_until([&] { return pids().empty(); }, std::chrono::seconds(60))) {
      std::string left;
      for (pid_t pid : pids()) {
        std::error_code error;
        left +=
            " " +
            fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
      }
      ADD_FAILURE() << "still running:" << left << "\nBrevantoWatchdog's log:\n"
                    << log("BrevantoWatchdog") << "\nBrevantoUser's log:\n"
                    << log("BrevantoUser");
    }
  }

  // The launcher's watchdog replaced by one of the install's that counts
  // every `period` instead of every minute.
  void watchEvery(std::chrono::milliseconds period) {
    // A launcher the watchdog asked to check still at work would start a
    // watchdog again: it ends first.
    ASSERT_TRUE(wait_until([&] { return pids("brevanto-app").empty(); }));
    for (pid_t pid : pids("BrevantoWatchdog")) kill(pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return pids("BrevantoWatchdog").empty(); }));
    start_stub(prefix() / "lib/brevanto/bin/BrevantoWatchdog",
               {.arguments = {"--period-ms=" + std::to_string(period.count())}});
  }
  // The three programs run, once each, and BrevantoUser has begun `sessions`.
  bool runs(std::size_t sessions) const {
    return wait_until(
        [&] {
          for (const char* name : {"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"}) {
            if (pids(name).size() != 1) return false;
          }
          return sessionsBegun() == sessions;
        },
        std::chrono::seconds(60));
  }

  static constexpr char kSessionStart[] = " ------- SESSION START -------";

 private:
  ScopedEnv env_;
  TempHome home_;
  LinuxAppEnvironment environment_;
  int port_ = 0;
};

TEST(InstalledProductTest, AStartAQuitAndAStartAgainLogNoComplaintAndSayThereIsNoDisplay) {
  InstalledProduct product;
  const std::regex complaint("-(ERROR|WARN)\\] (.*)");
  // One warning stands: without a user manager (none runs here) the login
  // item is the autostart entry, and that is said.
  const std::vector<std::string> known = {"No systemd user manager runs"};
  for (std::size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const ProgramRun launcher = product.start();
    EXPECT_EQ(launcher.exit_code, 0) << launcher.output;
    // The one who started it learns that no screen shows the product.
    EXPECT_NE(launcher.output.find("Brevanto App: no display"), std::string::npos)
        << launcher.output;
    ASSERT_TRUE(
        wait_until([&] { return product.sessionsBegun() == start; }, std::chrono::seconds(60)))
        << product.log("BrevantoUser");
    product.quit();
  }
  for (const char* program : {"BrevantoApp", "BrevantoClient", "BrevantoUser"}) {
    const std::string log = product.log(program);
    EXPECT_FALSE(log.empty()) << program;
    std::string complaints;
    for (std::sregex_iterator line(log.begin(), log.end(), complaint), end; line != end; ++line) {
      const std::string text = (*line)[2].str();
      if ((*line)[1] == "WARN" && std::any_of(known.begin(), known.end(),
                                              [&](const auto& k) { return text.rfind(k, 0) == 0; }))
        continue;
      complaints += (*line)[0].str() + "\n";
    }
    EXPECT_EQ(complaints, "") << program << "'s log:\n" << log;
  }
  // The manifest folder is the current layout's: it stays in place.
  EXPECT_TRUE(fs::is_directory(product.environment().getManifestFolder().toString()));
  EXPECT_FALSE(fs::exists(product.environment().getExclusionFolder().toString()));
}

// The watchdog counting every 20 ms falls inside the quit whenever it comes:
// the quit still ends every program for good, the watchdog included, and
// the launch agent's check starts nothing, until the user starts the
// product again. A program that is killed is restarted.
TEST(InstalledProductTest, AQuitIsFinalForEveryProgramWhileAKilledOneIsRestarted) {
  InstalledProduct product;
  constexpr std::chrono::milliseconds kShortPeriod{20};
  ASSERT_EQ(product.start().exit_code, 0);
  ASSERT_TRUE(product.runs(1)) << product.log("BrevantoUser");
  product.watchEvery(kShortPeriod);

  ASSERT_EQ(kill(product.pids("BrevantoUser").at(0), SIGKILL), 0);
  ASSERT_TRUE(product.runs(2)) << product.log("BrevantoWatchdog") << product.log("BrevantoApp");
  EXPECT_NE(product.log("BrevantoWatchdog").find("Asking Brevanto App to check them"),
            std::string::npos);
  product.watchEvery(kShortPeriod);

  const std::size_t launcherLog = product.log("BrevantoApp").size();
  product.quit();
  EXPECT_NE(product.log("BrevantoWatchdog").find("Brevanto App was quit: the watchdog ends"),
            std::string::npos)
      << product.log("BrevantoWatchdog");
  const ProgramRun check = run_to_end(product.prefix() / "bin/brevanto-app", {"--checkRunning"});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_TRUE(product.pids().empty());
  const std::string afterQuit = product.log("BrevantoApp").substr(launcherLog);
  EXPECT_EQ(afterQuit.find("Launching process"), std::string::npos) << afterQuit;
  EXPECT_NE(afterQuit.find("Brevanto App was quit by the user: nothing is started"),
            std::string::npos)
      << afterQuit;

  ASSERT_EQ(product.start().exit_code, 0);
  EXPECT_TRUE(product.runs(3)) << product.log("BrevantoApp");
}

}  // namespace
