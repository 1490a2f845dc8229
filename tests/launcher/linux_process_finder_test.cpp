/*
 * Starts stub programs in and around a temporary install folder and checks which process ids
 * LinuxProcessFinder reports for a name. A process has to pass three tests at once: its user, its
 * install folder, and its whole name, taken from the program file or from argv[0]. The second test
 * varies only how the folder itself is written.
 */
#include "framework/process_control/linux_process_finder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/private_pidns.h"
#include "tests/support/stub_product.h"

namespace {

using namespace brevanto::test;

TEST(LinuxProcessFinderTest, OnlyTheCallersProgramsOfTheInstallFolderMatchTheirWholeName) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product({"BrevantoClient", "BrevantoWatchdog", "BrevantoWatchdo",
                       "BrevantoWatchdogHelper", "helper"});
  StubInstall elsewhere;
  const auto outsideClient = elsewhere.add("BrevantoClient");
  const auto outsideHelper = elsewhere.add("helper");

  const pid_t client1 = product.start("BrevantoClient");
  const pid_t client2 = product.start("BrevantoClient");
  product.start("BrevantoClient", {.as_nobody = true});
  start_stub(outsideClient);
  const pid_t watchdog = product.start("BrevantoWatchdog");
  // This name is exactly the first 15 letters of the 16-letter BrevantoWatchdog. A finder that
  // compared cut names would mix the two up in both directions.
  const pid_t cut = product.start("BrevantoWatchdo");
  product.start("BrevantoWatchdogHelper");
  // The file is called helper and only argv[0] says BrevantoUser, so a match here can come from
  // argv[0] alone.
  const pid_t renamed = product.start("helper", {.first_argument = "BrevantoUser"});
  start_stub(outsideHelper, {.first_argument = "/usr/bin/BrevantoUser"});

  struct Case {
    const char* shows;
    std::string name;
    std::vector<pid_t> found;
  };
  const Case cases[] = {
      {"both copies, not the other user's nor the one outside the install folder",
       "BrevantoClient",
       {client1, client2}},
      {"a name longer than /proc's 15 letters matches whole", "BrevantoWatchdog", {watchdog}},
      {"its first 15 letters are another name", "BrevantoWatchdo", {cut}},
      {"by argv[0], inside the install folder only", "BrevantoUser", {renamed}},
      {"part of a name is no name", "Brevanto", {}},
      {"names are case-sensitive", "brevantoclient", {}},
      {"the empty name", "", {}},
  };
  const LinuxProcessFinder finder(product.prefix());
  for (const Case& c : cases) {
    // Whole vectors are compared, so order counts too: client1 has to come before client2.
    EXPECT_EQ(finder.getPids(fileops::FilePath(c.name)), c.found) << c.shows;
    EXPECT_EQ(finder.isRunning(fileops::FilePath(c.name)), !c.found.empty()) << c.shows;
  }
}

TEST(LinuxProcessFinderTest, AnInstallFolderGivenThroughALinkOrWithATrailingSlashStillMatches) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product({"BrevantoClient"});
  const pid_t client = product.start("BrevantoClient");
  TempDir dir;
  std::filesystem::create_directory_symlink(product.install.prefix(), dir / "linked");
  for (const std::string& folder :
       {(dir / "linked").string(), product.install.prefix().string() + "/"}) {
    EXPECT_EQ(LinuxProcessFinder(fileops::FilePath(folder)).getPids("BrevantoClient"),
              std::vector<pid_t>{client})
        << folder;
  }
  // A plain prefix comparison with an empty folder would match every path, so this case needs an
  // answer of its own.
  EXPECT_TRUE(LinuxProcessFinder(fileops::FilePath("")).getPids("BrevantoClient").empty())
      << "without an install folder nothing is the product's";
}

}  // namespace
