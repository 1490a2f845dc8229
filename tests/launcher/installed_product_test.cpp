// The product as scripts/run installs it (scripts/product-home: this build
// installed into a home of its own), its real programs started the ways a
// desktop starts them, and a plain start installing a downloaded update of
// it. Each test runs in a private PID namespace: whatever the product
// starts ends with the test.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/crypto/base64.h"
#include "framework/process_control/linux_process_finder.h"
#include "tests/support/listeners.h"
#include "tests/support/private_pidns.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/update_archive.h"
#include "tests/support/update_signer.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

constexpr const char* kSet[] = {"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"};
constexpr char kUpdateHost[] = "updates.brevanto.example";
constexpr char kVersion[] = "9.0.0";
constexpr char kArchive[] = "Brevanto_App_9.0.0.tar.gz";
// A start of the ASan build's programs on a busy machine, with room.
constexpr std::chrono::seconds kStartBound{90};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// This build installed by scripts/product-home into a temporary home, its
// programs reaching nothing outside the machine (no display: BrevantoUser
// runs headless; the proxies a closed port).
class InstalledProduct {
 public:
  explicit InstalledProduct(Json::Value config = Json::Value(Json::objectValue)) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "no_proxy"})
      env_.unset(name);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    env_.set("https_proxy", nowhere);
    env_.set("http_proxy", nowhere);
    config["log-level"] = "debug";
    config["api-port"] = closed_port();
    config["ack-timeout"] = 30000;
    const fs::path file = files_.write("product-config.json", config.toStyledString());
    const ProgramRun install = run_to_end(
        productHome(), {"install", home_.path().string(), BREVANTO_BINARY_DIR, file.string()}, "",
        std::chrono::minutes(3));
    EXPECT_EQ(install.exit_code, 0) << install.output;
  }

  static fs::path productHome() { return fs::path(BREVANTO_SOURCE_DIR) / "scripts/product-home"; }
  fs::path home() const { return home_.path(); }
  fs::path prefix() const { return home_.path() / ".local"; }
  fs::path tree() const { return prefix() / "lib/brevanto"; }
  fs::path launcher() const { return tree() / "bin/brevanto-app"; }
  fs::path dataFolder() const { return home_.path() / ".local/share/Brevanto"; }
  fs::path configFile() const { return home_.path() / ".config/Brevanto/BrevantoClient.json"; }

  // COMMAND with the home's variables, as scripts/product-home runs it.
  ProgramRun exec(const std::vector<std::string>& command,
                  std::chrono::milliseconds bound = kStartBound) const {
    std::vector<std::string> arguments{"exec", home_.path().string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run_to_end(productHome(), arguments, "", bound);
  }

  std::string log(const std::string& program) const {
    const fs::path file = home_.path() / ".local/state/Brevanto/logs" / (program + ".log");
    return fs::exists(file) ? TempDir::read(file) : std::string();
  }

  std::vector<pid_t> running(const std::string& name) const {
    return LinuxProcessFinder(fileops::FilePath(tree().string())).getPids(fileops::FilePath(name));
  }

  // The three run from the install folder, once each, and the real
  // BrevantoUser has begun more sessions with BrevantoClient than
  // `sessionsBefore` (a stand-in under its name writes no such line).
  bool works(std::size_t sessionsBefore) const {
    return wait_until(
        [&] {
          for (const char* name : kSet) {
            if (running(name).size() != 1) return false;
          }
          return sessions() > sessionsBefore;
        },
        kStartBound);
  }
  std::size_t sessions() const {
    return occurrences(log("BrevantoUser"), "Session established with BrevantoClient");
  }

  // Waits for the launcher to end its run: one more "Launcher exiting".
  bool launcherEnded(std::size_t before) const {
    return wait_until([&] { return occurrences(log("BrevantoApp"), "Launcher exiting") > before; },
                      kStartBound);
  }

 private:
  ScopedEnv env_;
  TempDir home_;
  TempDir files_;
};

// The desktop entries of the install that a menu lists: applications not
// hidden from it.
std::vector<fs::path> menuEntries(const fs::path& prefix) {
  std::vector<fs::path> shown;
  for (const auto& entry : fs::directory_iterator(prefix / "share/applications")) {
    if (entry.path().extension() != ".desktop") continue;
    const std::string text = TempDir::read(entry.path());
    if (text.find("\nType=Application\n") == std::string::npos) continue;
    if (text.find("\nNoDisplay=true\n") != std::string::npos ||
        text.find("\nHidden=true\n") != std::string::npos) {
      continue;
    }
    shown.push_back(entry.path());
  }
  return shown;
}

}  // namespace

// A desktop starts an entry with "gio launch": the field code %u becomes the
// link when there is one and disappears when there is none.
TEST(InstalledProduct, ItStartsFromTheMenusEntryAndTakesALinkThroughTheHandlersEntry) {
  RUN_IN_PRIVATE_PIDNS();
  InstalledProduct p;
  const std::vector<fs::path> shown = menuEntries(p.prefix());
  ASSERT_EQ(shown.size(), 1u) << "one entry in the menus";

  // From the menu, no link: a plain start.
  ProgramRun run = p.exec({BREVANTO_GIO, "launch", shown[0].string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(p.launcherEnded(0)) << "the launcher did not run: " << p.log("BrevantoApp");
  EXPECT_NE(p.log("BrevantoApp").find("Launched from applications folder"), std::string::npos)
      << p.log("BrevantoApp");
  EXPECT_TRUE(p.works(0)) << p.log("BrevantoApp");
  EXPECT_EQ(p.log("BrevantoApp").find("ERROR"), std::string::npos) << p.log("BrevantoApp");

  // A link, through the entry registered for brvclient: links.
  run = p.exec({"xdg-mime", "query", "default", "x-scheme-handler/brvclient"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string handler = run.output.substr(0, run.output.find('\n'));
  const fs::path entry = p.prefix() / "share/applications" / handler;
  ASSERT_TRUE(fs::exists(entry)) << handler;
  // A request the user program takes and drops: it names no push session.
  const std::string link =
      "brvclient://msg=" +
      SSLhelper::base64().encode(R"({"provider":"websocket","providerinfo":{}})");
  run = p.exec({BREVANTO_GIO, "launch", entry.string(), link});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(p.launcherEnded(1)) << p.log("BrevantoApp");
  const std::string log = p.log("BrevantoApp");
  EXPECT_NE(log.find("Launched from browser"), std::string::npos) << log;
  EXPECT_NE(log.find("received success ack"), std::string::npos)
      << "BrevantoClient took the link's request for BrevantoUser: " << log;
}

namespace {

Json::Value parseJson(const std::string& text) {
  Json::Value root;
  Json::Reader().parse(text, root);
  return root;
}

// The install tree's entries as an update archive holds them, with
// `userProgram` (when given) as bin/BrevantoUser and share/brevanto/version
// holding `tag`.
std::vector<ArchiveItem> treeItems(const fs::path& tree, const std::string& tag,
                                   const char* userProgram) {
  std::vector<ArchiveItem> items;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), tree).string();
    if (it->is_directory()) {
      items.push_back(ArchiveItem::folder(name + "/"));
    } else if (it->is_regular_file() && name != "share/brevanto/version") {
      const bool program = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
      const std::string content =
          TempDir::read(name == "bin/BrevantoUser" && userProgram != nullptr ? fs::path(userProgram)
                                                                             : it->path());
      items.push_back(program ? ArchiveItem::program(name, content)
                              : ArchiveItem::file(name, content));
    }
  }
  items.push_back(ArchiveItem::file("share/brevanto/version", tag));
  return items;
}

}  // namespace

// The update's new version is judged by what a working product does: a
// BrevantoUser that exits right after its start, or one that begins its
// session and crashes a second later, has the version that ran before
// started again, with nothing of the install, the configuration or the data
// folder lost; a version that works is kept.
TEST(InstalledProductUpdate, ABrokenNewVersionIsRolledBackAndAWorkingOneKept) {
  RUN_IN_PRIVATE_PIDNS();
  Standin standin([] {
    StandinOptions options;
    options.other_names = {kUpdateHost};
    options.connect_to = false;
    return options;
  }());
  UpdateSigner key;
  TempDir files;
  Json::Value config;
  config["update-url"] = kUpdateHost;
  config["rest-server"] = standin.domain();
  config["trusted-certificates"].append(
      files.write("brevanto-ca.pem", trusted_ca().root().cert_pem).string());
  InstalledProduct p(config);
  ScopedEnv env;
  env.set("BREVANTO_TEST_UPDATE_PUBLIC_KEY", key.publicPem());
  // The launcher reaches the update server (the stand-in) directly; the rest
  // still goes to the proxy that is not there.
  env.set("no_proxy", std::string(kUpdateHost) + ",api." + standin.domain());
  env.set("BREVANTO_TEST_CONNECT_TO", std::string(kUpdateHost) + "=" +
                                          std::to_string(standin.port()) + ";api." +
                                          standin.domain() + "=" + std::to_string(standin.port()));
  // The launcher with the test's signing key (never installed elsewhere).
  fs::remove(p.launcher());
  fs::copy_file(BREVANTO_UPDATE_SEAMS_PROGRAM, p.launcher());
  fs::permissions(p.launcher(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  std::ofstream(p.tree() / "share/brevanto/version") << "old";
  // What must survive an update that goes back.
  const fs::path kept = p.dataFolder() / "kept-by-the-user.txt";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "kept";
  const std::map<std::string, std::string> oldTree = tree_digest(p.tree());

  std::size_t runs = 0;
  ProgramRun run = p.exec({p.launcher().string(), ""});
  ASSERT_EQ(run.exit_code, 0) << run.output << p.log("BrevantoApp");
  ASSERT_TRUE(p.works(0)) << p.log("BrevantoApp");
  ++runs;

  struct Case {
    const char* tag;
    const char* userProgram;
    bool kept;
  };
  const Case cases[] = {
      {"exits-at-start", BREVANTO_BROKEN_USER_EXITS, false},
      {"crashes-after-a-second", BREVANTO_BROKEN_USER_CRASHES, false},
      {"works", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string configBefore = TempDir::read(p.configFile());
    const std::size_t sessions = p.sessions();
    const std::size_t rolledBack =
        occurrences(p.log("BrevantoApp"), "The new version did not start");
    {
      // Downloaded and verified as BrevantoUser leaves it, and offered.
      const std::string bytes = make_update_archive(treeItems(p.tree(), c.tag, c.userProgram));
      const std::string digest = UpdateSigner::sha256Hex(bytes);
      const fs::path updates = p.dataFolder() / "Updates";
      fs::create_directories(updates);
      std::ofstream(updates / kArchive, std::ios::binary) << bytes;
      std::ofstream(updates / (std::string(kArchive) + ".sig"), std::ios::binary)
          << key.sign(kArchive, digest);
      Json::Value body;
      body["document"] = std::string("<brevanto-app>\n  <version>") + kVersion +
                         "</version>\n  <file>" + kArchive +
                         "</file>\n  <location>releases/linux</location>\n  <sha256>" + digest +
                         "</sha256>\n</brevanto-app>\n";
      standin.control("PUT", "/updates/info", body);
    }
    // The plain start BrevantoUser makes once the user accepts.
    run = p.exec({p.launcher().string(), ""}, std::chrono::minutes(3));
    EXPECT_EQ(run.exit_code, 0) << run.output << p.log("BrevantoApp");
    ASSERT_TRUE(p.launcherEnded(runs)) << p.log("BrevantoApp");
    ++runs;
    const std::string log = p.log("BrevantoApp");
    EXPECT_EQ(TempDir::read(p.tree() / "share/brevanto/version"), c.kept ? c.tag : "old") << log;
    EXPECT_EQ(occurrences(log, "The new version did not start"), rolledBack + (c.kept ? 0 : 1))
        << log;
    if (c.kept) {
      EXPECT_NE(log.find("Update to version 9.0.0 installed"), std::string::npos) << log;
    } else {
      EXPECT_EQ(tree_digest(p.tree()), oldTree) << "the version that ran before, whole";
    }
    EXPECT_TRUE(p.works(sessions)) << "the product runs and BrevantoUser is connected: " << log;
    EXPECT_FALSE(fs::exists(p.tree().string() + ".old"));
    EXPECT_FALSE(fs::exists(p.tree().string() + ".staging"));
    EXPECT_FALSE(fs::exists(p.dataFolder() / "Updates")) << "an update that failed once goes";
    EXPECT_EQ(TempDir::read(kept), "kept");
    const Json::Value before = parseJson(configBefore);
    const Json::Value after = parseJson(TempDir::read(p.configFile()));
    for (const char* key :
         {"update-url", "rest-server", "trusted-certificates", "api-port", "log-level"}) {
      EXPECT_EQ(after[key], before[key]) << key << " kept";
    }
    const fs::path agent = p.home() / ".config/autostart/brevanto-app.desktop";
    EXPECT_NE(TempDir::read(agent).find("Hidden=false"), std::string::npos)
        << "the product comes back at the next login";
  }
}
