/*
 * Runs the clear-logs service on a stub product and checks its two effects: a flag file for each
 * of four programs in the log folder, and the end of the three background programs. The launcher
 * gets a flag as well but has to survive.
 */
#include "framework/process_control/log_clearing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/private_pidns.h"
#include "tests/support/stub_product.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

TEST(LogClearingTest, TheCommandLeavesAFlagPerProgramInTheLogFolderThenEndsTheProduct) {
  RUN_IN_PRIVATE_PIDNS();
  StubProduct product;
  std::vector<pid_t> listed;
  for (const char* name : {"BrevantoClient", "BrevantoUser", "BrevantoWatchdog"})
    listed.push_back(product.start(name));
  const pid_t launcher = product.start("brevanto-app");
  // The running programs log there.
  const fs::path logs = product.home.path() / ".local/state/Brevanto/logs";
  fs::create_directories(logs);

  makeClearLogService(product.environment).createFlagFiles();

  // The launcher's flag carries the name BrevantoApp although its program file is brevanto-app, so
  // flag names cannot be derived from file names.
  for (const char* name : {"BrevantoApp", "BrevantoWatchdog", "BrevantoUser", "BrevantoClient"}) {
    EXPECT_TRUE(fs::is_regular_file(logs / (std::string(".delete.") + name + ".log"))) << name;
  }
  for (pid_t pid : listed) EXPECT_FALSE(is_running(pid)) << pid;
  EXPECT_TRUE(is_running(launcher));
}

}  // namespace
