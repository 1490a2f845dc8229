// The launcher program installing a downloaded update on a plain start, as
// BrevantoUser starts it: a temporary install of stub programs in a private
// PID namespace, the stand-in as the update server, archives made here and
// signed with the test's own key.

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/private_pidns.h"
#include "tests/support/standin.h"
#include "tests/support/stub_product.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/update_archive.h"
#include "tests/support/update_signer.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;
using Kind = ArchiveItem::Kind;

// StubProduct further down repeats these three names, so a change here must be made there too.
// They serve both as process names to look for and as file names under bin.
constexpr const char* kSet[] = {"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"};
// The version the published document offers, which the launcher puts in its log and its analytics
// labels. It is independent of the version file in the trees, which holds only "old" or "new".
// Several expectations spell out 9.0.0 and must change with it.
constexpr char kVersion[] = "9.0.0";
// The name is part of the signed statement, so the archive, its .sig file and the published
// document must all use this same one.
constexpr char kName[] = "Brevanto_App_9.0.0.tar.gz";
constexpr char kUpdateHost[] = "updates.brevanto.example";
constexpr char kAnalytics[] = "collectors.analytics";

// The product as installed: stub programs, the launcher under test, the
// launch agent's templates and a version file naming the tree.
struct Reach {
  bool updateServer = true;
  bool analytics = true;
};

// One complete installation per object: the constructor prepares files, environment and
// configuration, download() leaves an update to be found, start() runs the launcher to its end,
// and the remaining methods inspect the result. The tests that loop over cases build a new one
// each time, so no case sees the tree, key or log of the one before.
struct UpdatedProduct {
  explicit UpdatedProduct(Reach reach = {}) {
    launcher = product.install.add("brevanto-app", BREVANTO_UPDATE_SEAMS_PROGRAM);
    fs::create_directories(install() / "share/brevanto");
    fs::copy(BREVANTO_AUTOLAUNCH_TEMPLATES, install() / "share/brevanto/autolaunch");
    home.dir().write(".local/share/brevanto-ca.pem", trusted_ca().root().cert_pem);
    // The marker that tells the trees apart: newTree() carries "new" in its place. The temporary
    // stream closes at the end of the statement, so the text is in the file before any launcher
    // reads it.
    std::ofstream(install() / "share/brevanto/version") << "old";
    env.unset("XDG_RUNTIME_DIR");
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    // The public half of the key that download() signs with. A signature made by any other
    // UpdateSigner must therefore be refused.
    env.set("BREVANTO_TEST_UPDATE_PUBLIC_KEY", key.publicPem());
    // Stub programs have no link: a new version is judged by its processes
    // staying up (installed_product_test.cpp judges the real programs).
    env.set("BREVANTO_TEST_UPDATE_CHECK", "processes");
    env.set("BREVANTO_TEST_UPDATE_SETTLE_MS", "300");
    // A closed port where a server cannot be reached.
    auto port = [this](bool reached) { return std::to_string(reached ? standin.port() : 1); };
    env.set("BREVANTO_TEST_CONNECT_TO", std::string(kUpdateHost) + "=" + port(reach.updateServer) +
                                            ";api." + standin.domain() + "=" +
                                            port(reach.analytics));
    Json::Value config;
    config["log-level"] = "debug";
    config["ack-timeout"] = 500;
    config["api-port"] = 1;
    config["update-url"] = kUpdateHost;
    config["rest-server"] = standin.domain();
    // Names the test root written above; the two paths must stay the same for the launcher to find
    // the certificate.
    config["trusted-certificates"].append((home.path() / ".local/share/brevanto-ca.pem").string());
    home.dir().write(".config/Brevanto/BrevantoClient.json", config.toStyledString());
  }

  fs::path install() const { return product.install.prefix(); }
  // Must be the directory download() writes to. Tests check that the directory itself is gone, not
  // merely the two files in it.
  fs::path updates() const { return home.path() / ".local/share/Brevanto/Updates"; }
  std::string version() const { return TempDir::read(install() / "share/brevanto/version"); }
  std::string log() const {
    return TempDir::read(home.path() / ".local/state/Brevanto/logs/BrevantoApp.log");
  }
  // Both names are siblings of the install, made by appending to the path's text: for /t/app they
  // are /t/app.staging and /t/app.old. Using the path operator / would look inside the install
  // instead. Either one left behind counts.
  bool leftovers() const {
    return fs::exists(fs::path(install().string() + ".staging")) ||
           fs::exists(fs::path(install().string() + ".old"));
  }

  // Leaves the archive and its signature as BrevantoUser does, and publishes
  // the document that offers it.
  // The document publishes `published` as the digest when given.
  void download(const std::string& bytes, const std::string& published = "") {
    // The signature covers the true digest even when another one is published, so a digest
    // mismatch is the only thing wrong in that case and the signature check cannot hide it.
    const std::string digest = UpdateSigner::sha256Hex(bytes);
    home.dir().write(".local/share/Brevanto/Updates/" + std::string(kName), bytes);
    home.dir().write(".local/share/Brevanto/Updates/" + std::string(kName) + ".sig",
                     key.sign(kName, digest));
    Json::Value body;
    // The XML travels as one string inside a JSON member. An empty `published` stands for the true
    // digest, so this method cannot publish an empty digest.
    body["document"] = std::string("<brevanto-app>\n  <version>") + kVersion +
                       "</version>\n  <file>" + kName +
                       "</file>\n  <location>releases/linux</location>\n  <sha256>" +
                       (published.empty() ? digest : published) + "</sha256>\n</brevanto-app>\n";
    standin.control("PUT", "/updates/info", body);
  }

  // The three processes run, each from the program now in the install.
  bool runsInstalledTree() const {
    for (const char* name : kSet) {
      // Exactly one process per name is required: a program that did not start and one that runs
      // twice, such as an old one next to its replacement, both give false.
      const std::vector<pid_t> pids = product.running(name);
      if (pids.size() != 1) return false;
      struct stat running {};
      struct stat installed {};
      // stat follows this link to the file the process is executing, even when that file has since
      // been renamed or removed. Both trees use the same program names, so the inode number is
      // what shows a process left over from the replaced tree.
      const std::string exe = "/proc/" + std::to_string(pids[0]) + "/exe";
      if (stat(exe.c_str(), &running) != 0 ||
          stat((install() / "bin" / name).c_str(), &installed) != 0 ||
          running.st_ino != installed.st_ino) {
        return false;
      }
    }
    return true;
  }

  // The analytics hits the launcher sent, as "action label", sorted: the
  // reporter's workers send them side by side, so they may arrive in any order.
  std::vector<std::string> hits(std::size_t count) const {
    std::vector<std::string> seen;
    for (const StandinRequest& hit : standin.wait_for_requests(count, kAnalytics)) {
      const Json::Value body = hit.json();
      // Checks in here are EXPECT, since the ASSERT macros can only be used in functions that
      // return void.
      EXPECT_EQ(body["ec"].asString(), "BrevantoAppInstall");
      // The event and the product's dimensions, nothing of the user's.
      EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"cdMap", "ea", "ec", "el"}));
      seen.push_back(body["ea"].asString() + " " + body["el"].asString());
    }
    // Expected lists must be written in sorted order: "install-fail" comes before "install-start",
    // and "install-start" before "install-success".
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  // Ends the processes of this install, before the next case makes its own.
  void stopAll() const {
    // SIGKILL cannot be caught or ignored, so it works whatever state a program is in.
    for (const char* name : kSet) {
      for (pid_t pid : product.running(name)) kill(pid, SIGKILL);
    }
  }

  // A plain start, as BrevantoUser makes it after the user accepts.
  ProgramRun start(const std::vector<std::string>& arguments = {""}) const {
    // The default is a list holding one empty argument, not an empty list. The limit of 60 seconds
    // bounds a launcher that hangs.
    return run_to_end(launcher, arguments, "", std::chrono::seconds(60));
  }

  ScopedEnv env;
  Standin standin{[] {
    StandinOptions options;
    options.other_names = {kUpdateHost};
    options.connect_to = false;
    return options;
  }()};
  StubProduct product{{"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"}};
  // Refers into `product`, which must therefore stay declared above it.
  const TempHome& home = product.home;
  UpdateSigner key;
  fs::path launcher;
};

// A new tree whose programs are the stub (and the launcher under test).
std::vector<ArchiveItem> newTree() {
  // The launcher is part of the tree because an install replaces the whole tree, launcher
  // included.
  return product_tree_items("new", {{"brevanto-app", BREVANTO_UPDATE_SEAMS_PROGRAM},
                                    {"BrevantoClient", stub_program()},
                                    {"BrevantoUser", stub_program()},
                                    {"BrevantoWatchdog", stub_program()}});
}

// The old programs are started first, so runsInstalledTree() can hold only if the launcher ended
// them and started the new ones.
TEST(UpdateProgramTest, AValidSignedArchiveIsInstalledAndTheNewVersionRuns) {
  RUN_IN_PRIVATE_PIDNS();
  UpdatedProduct p;
  for (const char* name : kSet) p.product.start(name);
  p.download(make_update_archive(newTree()));

  const ProgramRun run = p.start();
  EXPECT_EQ(run.exit_code, 0) << run.output << p.log();
  EXPECT_EQ(p.version(), "new");
  EXPECT_TRUE(p.runsInstalledTree()) << p.log();
  EXPECT_FALSE(p.leftovers());
  EXPECT_FALSE(fs::exists(p.updates()));
  EXPECT_NE(p.log().find("Update to version 9.0.0 installed"), std::string::npos) << p.log();
  // Runs the launcher by its path in the replaced tree, so the unpacked file must be a program
  // that can be executed.
  const ProgramRun version = run_to_end(p.install() / "bin/brevanto-app", {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(p.hits(2), (std::vector<std::string>{"install-start 9.0.0", "install-success 9.0.0"}));
}

// No program is started beforehand: the three processes found at the end were started by the
// launcher, although its reports failed.
TEST(UpdateProgramTest, AnAnalyticsServiceThatFailsNeverStopsTheInstall) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    const char* what;
    bool reached;
    std::optional<StandinAnswer> answer;
  };
  const std::vector<Case> cases = {
      {"unreachable", false, std::nullopt},
      {"answering 500", true, standin_status(500)},
      {"answering too late", true, standin_delay(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatedProduct p(Reach{.updateServer = true, .analytics = c.reached});
    if (c.answer) p.standin.script(kAnalytics, {}, c.answer);
    p.download(make_update_archive(newTree()));
    const ProgramRun run = p.start();
    EXPECT_EQ(run.exit_code, 0) << run.output << p.log();
    EXPECT_EQ(p.version(), "new");
    EXPECT_TRUE(p.runsInstalledTree()) << p.log();
    p.stopAll();
  }
}

// Each case spoils one aspect of an otherwise valid update. The entry cases are correctly signed
// and published, so only the check of the archive's contents can refuse them, and the logged text
// shows that the refusal came for the expected reason.
TEST(UpdateProgramTest, ARefusedArchiveLeavesTheOldVersionRunningAndNothingStaged) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    // More than a label: two of these texts are compared below to choose how the download is
    // spoiled, so they must change together.
    const char* what;
    std::vector<ArchiveItem> extra;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"bad signature", {}, "does not carry a valid signature"},
      {"digest mismatch", {}, "does not have the published digest"},
      {"absolute entry", {ArchiveItem::file("/tmp/brevanto-update-program-test", "x")}, "absolute"},
      {"traversal", {ArchiveItem::file("../../evil", "x")}, "\"..\""},
      {"link leaving the tree",
       {ArchiveItem::symlink("bin/evil", "../../evil")},
       "leaving the tree"},
      {"device", {ArchiveItem::special("bin/null", Kind::device)}, "device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatedProduct p;
    std::vector<ArchiveItem> items = newTree();
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    const bool mismatch = std::string(c.what) == "digest mismatch";
    // The digest of "other" is well formed but belongs to different bytes, so it gets past a check
    // of its form and fails on the comparison.
    p.download(make_update_archive(items), mismatch ? UpdateSigner::sha256Hex("other") : "");
    if (std::string(c.what) == "bad signature") {
      // Overwrites the signature download() left. A fresh UpdateSigner has another key, and the
      // statement names another digest, while the published digest stays right.
      p.home.dir().write(".local/share/Brevanto/Updates/" + std::string(kName) + ".sig",
                         UpdateSigner().sign(kName, UpdateSigner::sha256Hex("other")));
    }
    const ProgramRun run = p.start();
    // A refused update is no failure of the start: the launcher still ends with 0 and the old
    // programs run.
    EXPECT_EQ(run.exit_code, 0) << run.output << p.log();
    EXPECT_NE(p.log().find(c.logged), std::string::npos) << p.log();
    EXPECT_EQ(p.version(), "old");
    EXPECT_TRUE(p.runsInstalledTree()) << p.log();
    EXPECT_FALSE(p.leftovers());
    EXPECT_FALSE(fs::exists(p.updates()));
    // Taken from bin, ../../evil climbs past the tree's root to a file beside it.
    EXPECT_FALSE(fs::exists(p.install().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/brevanto-update-program-test"));
    EXPECT_EQ(p.hits(2), (std::vector<std::string>{"install-fail 9.0.0", "install-start 9.0.0"}));
    p.stopAll();
  }
}

// Before the swap the old tree is still in place, so recovery drops the staged one; from the swap
// on, the new tree is kept and the install is completed.
TEST(UpdateProgramTest, ALauncherKilledMidInstallIsPutRightByTheNextStart) {
  RUN_IN_PRIVATE_PIDNS();
  struct Case {
    const char* step;
    const char* runs;  // the tree whole afterwards
  };
  const std::vector<Case> cases = {
      {"staged", "old"},
      {"swapped", "new"},
      {"renamed", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    UpdatedProduct p;
    for (const char* name : kSet) p.product.start(name);
    p.download(make_update_archive(newTree()));
    {
      // The block limits the variable to the first start. If it were still set, the second start
      // could be killed at the same step.
      ScopedEnv kill;
      kill.set("BREVANTO_TEST_KILL_AFTER_STEP", c.step);
      const ProgramRun run = p.start();
      // Here -1 means the launcher did not exit by itself, which proves that the step was reached
      // and the kill took place.
      EXPECT_EQ(run.exit_code, -1) << run.output << p.log();
    }
    const ProgramRun next = p.start({"--checkRunning"});
    EXPECT_EQ(next.exit_code, 0) << next.output << p.log();
    EXPECT_EQ(p.version(), c.runs);
    EXPECT_FALSE(p.leftovers());
    EXPECT_TRUE(p.runsInstalledTree()) << p.log();
    EXPECT_NE(p.log().find("An update was interrupted"), std::string::npos) << p.log();
    p.stopAll();
  }
}

TEST(UpdateProgramTest, ANewVersionThatDoesNotStartIsRolledBack) {
  RUN_IN_PRIVATE_PIDNS();
  UpdatedProduct p;
  for (const char* name : kSet) p.product.start(name);
  std::vector<ArchiveItem> items = newTree();
  for (ArchiveItem& item : items) {
    // Changed before the archive is made and signed, so digest and signature both hold. The damage
    // shows only when the program is to run, after the swap.
    if (item.name == "bin/BrevantoUser") item.content = "not a program";
  }
  p.download(make_update_archive(items));
  const ProgramRun run = p.start();
  EXPECT_EQ(run.exit_code, 0) << run.output << p.log();
  EXPECT_NE(p.log().find("The new version did not start"), std::string::npos) << p.log();
  EXPECT_EQ(p.version(), "old");
  EXPECT_TRUE(p.runsInstalledTree()) << p.log();
  EXPECT_FALSE(p.leftovers());
}

TEST(UpdateProgramTest, ADownloadIsKeptWhenTheUpdateServerCannotBeReached) {
  RUN_IN_PRIVATE_PIDNS();
  UpdatedProduct p(Reach{.updateServer = false});
  p.download(make_update_archive(newTree()));
  const ProgramRun run = p.start();
  EXPECT_EQ(run.exit_code, 0) << run.output << p.log();
  // Both files must survive, since a later start needs the signature as well as the archive.
  EXPECT_TRUE(fs::exists(p.updates() / kName));
  EXPECT_TRUE(fs::exists(p.updates() / (std::string(kName) + ".sig")));
  EXPECT_EQ(p.version(), "old");
  EXPECT_TRUE(p.runsInstalledTree()) << p.log();
  EXPECT_NE(p.log().find("kept until the update server answers"), std::string::npos) << p.log();
  // Nothing was installed: nothing is reported.
  EXPECT_TRUE(p.standin.requests(kAnalytics).empty());
}

}  // namespace
