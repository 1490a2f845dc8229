#include "platform/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/private_pidns.h"
#include "tests/support/stub_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

std::string statusField(pid_t pid, const std::string& field) {
  std::istringstream lines(TempDir::read("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":\t")) return line.substr(field.size() + 2);
  }
  return {};
}

// The signals of a /proc/<pid>/status mask ("SigIgn", "SigBlk") that a
// program can handle. The C library keeps two signals for itself, refuses
// them to every program, and its posix_spawn leaves them ignored.
std::vector<int> programSignals(pid_t pid, const std::string& field) {
  const unsigned long long mask = std::stoull(statusField(pid, field), nullptr, 16);
  std::vector<int> found;
  for (int signal = 1; signal <= 64; ++signal) {
    sigset_t probe;
    sigemptyset(&probe);
    if ((mask >> (signal - 1) & 1) != 0 && sigaddset(&probe, signal) == 0) found.push_back(signal);
  }
  return found;
}

std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // One the program's loader had open may close while it is listed.
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec) found.push_back(entry.path().filename().string() + " " + target.string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ProcessSpawnTest, AStartedProgramRunsOnItsOwnWithNothingOfTheCaller) {
  RUN_IN_PRIVATE_PIDNS();
  // What a careless start would pass on: a descriptor without close-on-exec, an
  // ignored and a blocked signal, the working folder.
  TempDir dir;
  int inherited = ::open(dir.write("open.txt", "x").c_str(), O_RDONLY);
  ASSERT_GE(inherited, 0);
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  ASSERT_EQ(chdir(dir.str().c_str()), 0);

  pid_t pid = platform::spawnDetached(stub_program().string(), {"", "two words; rm -rf /"});
  ASSERT_TRUE(is_running(pid));
  EXPECT_EQ(getsid(pid), pid) << "a session of its own";
  EXPECT_EQ(getpgid(pid), pid) << "and so a process group of its own";
  // The program's loader opens its libraries for a moment; an inherited
  // descriptor would stay.
  const std::vector<std::string> devNullOnly = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  EXPECT_TRUE(wait_until([&] { return openDescriptors(pid) == devNullOnly; }))
      << ::testing::PrintToString(openDescriptors(pid));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
  EXPECT_EQ(programSignals(pid, "SigIgn"), std::vector<int>{});
  EXPECT_EQ(programSignals(pid, "SigBlk"), std::vector<int>{});
  EXPECT_EQ(arguments_of(pid), (std::vector<std::string>{"", "two words; rm -rf /"}))
      << "arguments go to the program as they are, no shell splits them";
  ::close(inherited);
}

TEST(ProcessSpawnTest, AProgramThatCannotBeStartedThrowsTheSystemsError) {
  RUN_IN_PRIVATE_PIDNS();  // in case a start does succeed
  struct Case {
    const char* shows;
    std::string program;
    int error;
  };
  TempDir dir;
  const std::string notExecutable = dir.write("plain.txt", "#!/bin/sh\n").string();
  const Case cases[] = {
      {"a missing program", (dir / "missing").string(), ENOENT},
      {"a file without execute permission", notExecutable, EACCES},
  };
  for (const Case& c : cases) {
    try {
      platform::spawnDetached(c.program, {});
      ADD_FAILURE() << c.shows << ": started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.shows;
    }
  }
}

TEST(ProcessSpawnTest, EndedProgramsAreCollectedAndRunningOnesAreLeft) {
  RUN_IN_PRIVATE_PIDNS();
  pid_t ends = platform::spawnDetached(stub_program().string(), {});
  pid_t runs = platform::spawnDetached(stub_program().string(), {});
  ASSERT_EQ(kill(ends, SIGKILL), 0);
  const fs::path endsEntry = "/proc/" + std::to_string(ends);
  ASSERT_TRUE(wait_ended(ends));
  ASSERT_TRUE(fs::exists(endsEntry)) << "a zombie until collected";

  platform::reapEndedPrograms();
  EXPECT_FALSE(fs::exists(endsEntry));
  EXPECT_TRUE(is_running(runs));

  // The next start collects as well.
  ASSERT_EQ(kill(runs, SIGKILL), 0);
  ASSERT_TRUE(wait_ended(runs));
  platform::spawnDetached(stub_program().string(), {});
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs)));
}

}  // namespace
