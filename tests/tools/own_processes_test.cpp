// scripts/own-processes, with which scripts/run checks at its end that every
// process it started has ended: real processes under the names of a
// desktop's browser, some of the run and some not.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/stub_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

// A program file under `name` in `folder`: the stub, which runs until ended.
fs::path programNamed(const TempDir& folder, const std::string& name) {
  const fs::path path = folder.path() / name;
  fs::create_directories(path.parent_path());
  fs::copy_file(stub_program(), path);
  fs::permissions(path, fs::perms(0755));
  return path;
}

// `program` started with BREVANTO_RUN=`mark` (none when empty).
pid_t startMarked(const fs::path& program, const std::string& mark) {
  ScopedEnv env;
  if (mark.empty()) {
    env.unset("BREVANTO_RUN");
  } else {
    env.set("BREVANTO_RUN", mark);
  }
  return start_stub(program);
}

std::vector<pid_t> ownProcesses(const std::string& mark) {
  // Called as scripts/run calls it: the helper and its shell carry the mark.
  const auto [status, output] = run_command("BREVANTO_RUN='" + mark + "' " +
                                            BREVANTO_OWN_PROCESSES_SCRIPT + " '" + mark + "'");
  EXPECT_EQ(status, 0) << output;
  std::vector<pid_t> pids;
  std::istringstream lines(output);
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(OwnProcesses, AreTheOnesCarryingTheRunsMarkNeverTheMachinesOtherBrowsers) {
  TempDir folder;
  const std::string mark = folder.str();
  const fs::path browser = programNamed(folder, "chromium/chromium");
  const fs::path driver = programNamed(folder, "chromedriver");
  // The desktop's own browser and another run's, open meanwhile.
  const pid_t desktop = startMarked(browser, "");
  const pid_t otherRun = startMarked(browser, mark + "-other");
  // The run's browser and driver.
  const pid_t runBrowser = startMarked(browser, mark);
  const pid_t runDriver = startMarked(driver, mark);
  // One of the run's that left its parent behind.
  const auto [status, orphanText] =
      run_command("BREVANTO_RUN='" + mark + "' /bin/sh -c '\"$0\" >/dev/null 2>&1 & echo $!' " +
                  browser.string());
  ASSERT_EQ(status, 0);
  const pid_t orphan = std::stoi(orphanText);
  ASSERT_TRUE(wait_until([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(orphan) + "/exe", error) == browser;
  }));

  std::vector<pid_t> expected = {runBrowser, runDriver, orphan};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ownProcesses(mark), expected);

  for (pid_t pid : {runBrowser, runDriver, orphan}) kill(pid, SIGKILL);
  for (pid_t pid : {runBrowser, runDriver}) waitpid(pid, nullptr, 0);
  ASSERT_TRUE(wait_until([&] { return !is_running(orphan); }));
  EXPECT_EQ(ownProcesses(mark), std::vector<pid_t>{}) << "once they ended, none is left";

  for (pid_t pid : {desktop, otherRun}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace
