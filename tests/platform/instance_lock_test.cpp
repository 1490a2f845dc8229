// The one-copy lock: a copy that runs on is named at once, without waiting
// out the bound; one on its way out (it said so, or it has ended) is waited
// for.

#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::TempDir;
using Clock = std::chrono::steady_clock;

// Far beyond any start on a loaded machine: a copy that waited it out shows.
constexpr std::chrono::seconds kLongBound{60};

TEST(InstanceLock, ACopyThatRunsOnIsNamedAtOnce) {
  TempDir dir;
  const std::string file = (dir.path() / "Program.lock").string();
  platform::InstanceLock first(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(first.held());
  const auto started = Clock::now();
  platform::InstanceLock second(file, kLongBound);
  EXPECT_LT(Clock::now() - started, kLongBound / 2) << "it waited for a copy that runs on";
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.holder(), getpid());
  EXPECT_EQ(second.error(), "");
}

TEST(InstanceLock, ACopyOnItsWayOutIsWaitedFor) {
  TempDir dir;
  const std::string file = (dir.path() / "Program.lock").string();
  struct Case {
    const char* name;
    bool marked;      // the holder said it is ending
    bool namesGhost;  // the file names a process that has ended
  };
  const Case cases[] = {{"said it is ending", true, false}, {"named process ended", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<platform::InstanceLock>(file, std::chrono::milliseconds(0));
    ASSERT_TRUE(first->held());
    if (c.marked) first->markEnding();
    if (c.namesGhost) {
      // The id of a child that has ended and was collected.
      const pid_t child = fork();
      if (child == 0) _exit(0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // In place: the lock stays on this file.
      std::ofstream(file) << child << "\n";
    }
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      first.reset();
    });
    platform::InstanceLock second(file, kLongBound);
    release.join();
    EXPECT_TRUE(second.held());
  }
}

}  // namespace
