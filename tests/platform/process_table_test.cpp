/*
 * Checks the records read for single processes and the list of process ids against stub programs
 * whose owner, group and program path the test has chosen. Each test first moves into a private
 * pid namespace and then starts its stubs there. A process that has ended must have no record,
 * even while its /proc entry remains.
 */
#include "platform/process_table.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/private_pidns.h"
#include "tests/support/stub_processes.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

TEST(ProcessTableTest, RecordsShowOwnerProgramAndGroup) {
  RUN_IN_PRIVATE_PIDNS();
  StubInstall install;
  // The kernel's short command name holds 15 characters, so this 16-letter name would come out cut
  // if the record relied on it.
  const fs::path program = install.add("BrevantoWatchdog");
  const fs::path replaced = install.add("BrevantoUser");
  pid_t own = start_stub(program);
  // Without a session of its own the stub stays in this process's group, which is why getpgrp() is
  // expected for it below.
  pid_t inGroup = start_stub(program, {.own_session = false});
  pid_t other = start_stub(program, {.as_nobody = true});
  pid_t removed = start_stub(replaced);
  ASSERT_TRUE(own > 0 && inGroup > 0 && other > 0 && removed > 0);
  // Removed only after its stub has started. Linux then adds a deleted mark to the /proc exe link,
  // and the record must give the path without it.
  fs::remove(replaced);

  struct Case {
    const char* shows;
    pid_t pid;
    pid_t group;
    uid_t uid;
    fs::path executable;
  };
  const Case cases[] = {
      {"leads its own group; the 16-letter name is whole", own, own, getuid(), program},
      {"stays in the caller's group", inGroup, getpgrp(), getuid(), program},
      {"runs as another user", other, other, kUnprivilegedUid, program},
      {"its program file is gone: the path it had", removed, removed, getuid(), replaced},
  };
  for (const Case& c : cases) {
    auto record = platform::readProcess(c.pid);
    ASSERT_TRUE(record) << c.shows;
    EXPECT_EQ(record->pid, c.pid) << c.shows;
    EXPECT_EQ(record->processGroup, c.group) << c.shows;
    EXPECT_EQ(record->realUid, c.uid) << c.shows;
    EXPECT_EQ(record->effectiveUid, c.uid) << c.shows;
    EXPECT_EQ(record->executable, c.executable) << c.shows;
  }
  EXPECT_EQ(platform::readProcess(own)->firstArgument, program.string());

  std::vector<pid_t> listed = platform::listProcessIds();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  // Process 1 was not started by this test and must be listed too.
  for (pid_t pid : {pid_t(1), own, inGroup, other, removed}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), pid), listed.end()) << pid;
  }
}

TEST(ProcessTableTest, AnEndedProcessHasNoRecord) {
  RUN_IN_PRIVATE_PIDNS();
  pid_t pid = start_stub(stub_program());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(platform::hasEnded(pid));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_ended(pid));
  // A zombie of the test process still has its /proc entry.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  // The /proc entry alone is no proof of life: a zombie counts as ended.
  EXPECT_TRUE(platform::hasEnded(pid));
  EXPECT_FALSE(platform::readProcess(pid));
  // An id with no process behind it gets the same two answers as a zombie.
  EXPECT_TRUE(platform::hasEnded(999999));
  EXPECT_FALSE(platform::readProcess(999999));
}

}  // namespace
