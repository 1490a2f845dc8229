/*
 * Checks the paths an AppEnvironment hands out on Linux: user data, configuration and logs below
 * the XDG folders, and programs below a prefix derived from where the running program lies. The
 * fixture gives each test a temporary home, and at() turns a path relative to it into the expected
 * text. The getters in the path table only name a folder or file, while those for the SSL files
 * also create their folder. The program test supplies a fixed location, so its result does not
 * depend on where the test binary was built.
 */
#include "framework/process/linux_app_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/fixed_program_location.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::FixedProgramLocation;
using brevanto::test::LogCapture;
using brevanto::test::ScopedEnv;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempHome;

class AppEnvironmentTest : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return (home_.path() / relative).string(); }

  TempHome home_;
};

TEST_F(AppEnvironmentTest, EveryFolderAndFileLiesInTheUsersXdgFolders) {
  struct Case {
    const char* getter;
    std::function<fileops::FilePath(AppEnvironment&)> get;
    std::string expected;
  };
  // The expected texts use the XDG defaults below the home: .local/share, .config and
  // .local/state. The log entry appends the app folder name because getLogFolder alone stops short
  // of the folder with the log files. Backups have no folder here and give an empty path.
  const Case cases[] = {
      {"application support", [](AppEnvironment& e) { return e.getApplicationSupportFolder(); }, at(".local/share")},
      {"data", [](AppEnvironment& e) { return e.getDataFolder(); }, at(".local/share/Brevanto")},
      {"configuration", [](AppEnvironment& e) { return e.getConfigFilePath(); }, at(".config/Brevanto/BrevantoClient.json")},
      {"whitelist", [](AppEnvironment& e) { return e.getWhitelistFilePath(); },
       at(".config/Brevanto/DownloadFolderWhitelist.json")},
      {"log files", [](AppEnvironment& e) {
         fileops::FilePath folder = e.getLogFolder();
         folder.append(e.getAppFolderName());
         return folder;
       }, at(".local/state/Brevanto/logs")},
      {"transfer logs", [](AppEnvironment& e) { return e.getTransferLogFolder(); }, at(".local/state/Brevanto/logs/Transfers")},
      {"updates", [](AppEnvironment& e) { return e.getUpdatesFolder(); }, at(".local/share/Brevanto/Updates")},
      {"manifests", [](AppEnvironment& e) { return e.getManifestFolder(); }, at(".local/share/Brevanto/Manifest")},
      {"saved manifests", [](AppEnvironment& e) { return e.getSavedManifestFolder(); }, at(".local/share/Brevanto/Manifest/saved")},
      {"interactive manifests", [](AppEnvironment& e) { return e.getInteractiveManifestFolder(); },
       at(".local/share/Brevanto/Manifest/interactive")},
      {"exclusion lists", [](AppEnvironment& e) { return e.getExclusionFolder(); }, at(".local/share/Brevanto/Exclusion")},
      {"downloads", [](AppEnvironment& e) { return e.getDownloadsFolder(); }, at("Downloads")},
      {"backups", [](AppEnvironment& e) { return e.getBackupFolder(); }, ""},
  };
  auto environment = AppEnvironment::create();
  for (const Case& c : cases) EXPECT_EQ(c.get(*environment).toString(), c.expected) << c.getter;
  EXPECT_EQ(environment->getDefaultWhitelistFolders(), std::vector<std::string>{at("Downloads")});
  // Naming a folder creates nothing.
  EXPECT_FALSE(fs::exists(home_.path() / ".local/share"));
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

TEST_F(AppEnvironmentTest, PathsFollowTheEnvironmentAtEachCall) {
  auto first = AppEnvironment::create();
  auto second = AppEnvironment::create();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->getConfigFilePath().toString(), second->getConfigFilePath().toString());
  ScopedEnv env;
  // The variable changes after both objects exist, so a path remembered at construction would
  // still point into the temporary home.
  env.set("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(first->getConfigFilePath().toString(), "/elsewhere/config/Brevanto/BrevantoClient.json");
}

TEST_F(AppEnvironmentTest, TheCredentialFolderIsCreatedPrivateWhenAskedFor) {
  auto environment = AppEnvironment::create();
  // These two calls must come before the permission checks, because asking for the paths is what
  // creates the folders. The key file itself and unrelated folders such as Manifest stay absent.
  EXPECT_EQ(environment->getSslKeyFile().toString(), at(".local/share/Brevanto/openssl/key.pem"));
  EXPECT_EQ(environment->getSslCertFile().toString(), at(".local/share/Brevanto/openssl/cert.pem"));
  for (const char* folder : {".local/share/Brevanto", ".local/share/Brevanto/openssl"}) {
    // The mask keeps the nine permission bits, so the comparison means exactly 0700: full access
    // for the owner, none for group or others. The parent folder is held to the same mode as
    // openssl.
    EXPECT_EQ(fs::status(home_.path() / folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".local/share/Brevanto/openssl/key.pem"));
  EXPECT_FALSE(fs::exists(home_.path() / ".local/share/Brevanto/Manifest"));
}

TEST_F(AppEnvironmentTest, ProgramsAreFoundBelowTheInstallPrefixOfTheRunningProgram) {
  // The prefix is the program's location without its last two parts, the program name and bin. The
  // other programs are then looked for in bin below that prefix, whichever of them is running.
  LinuxAppEnvironment installed(std::make_shared<FixedProgramLocation>("/opt/brevanto/bin/BrevantoUser"));
  EXPECT_EQ(installed.getLauncherBundlePath().toString(), "/opt/brevanto");
  EXPECT_EQ(installed.getClientExecutablePath().toString(), "/opt/brevanto/bin/BrevantoClient");
  EXPECT_EQ(installed.getUserExecutablePath().toString(), "/opt/brevanto/bin/BrevantoUser");
  EXPECT_EQ(installed.getWatchdogExecutablePath().toString(), "/opt/brevanto/bin/BrevantoWatchdog");
  EXPECT_EQ(installed.getLauncherExecutablePath().toString(), "/opt/brevanto/bin/brevanto-app");

  // The test counts warnings, so the logger has to let WARN through whatever level applied before.
  ScopedLoggerLevel level("AppEnvironment", logger::WARN);
  // The first location has no bin folder and the second is empty, so neither yields a prefix. The
  // default used instead is not spelled out here: it must be non-empty, appear in the warning and
  // be the base of the client's path.
  for (const char* program : {"/work/build/tests/framework_tests", ""}) {
    LogCapture capture;
    LinuxAppEnvironment elsewhere(std::make_shared<FixedProgramLocation>(program));
    const std::string prefix = elsewhere.getLauncherBundlePath().toString();
    EXPECT_FALSE(prefix.empty()) << program;
    EXPECT_EQ(elsewhere.getClientExecutablePath().toString(), prefix + "/bin/BrevantoClient");
    // One warning is expected for each of the two path getters called above, so the fallback is
    // reported again on a repeated lookup.
    EXPECT_EQ(capture.count(logger::WARN, "Failed to get Brevanto App bundle path. Using default: " + prefix), 2u)
        << program;
  }
}

}  // namespace
