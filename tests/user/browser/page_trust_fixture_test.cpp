// The page-trust fixture's own promise: a start that fails ends what it had
// started at once and ends the test, rather than leaving the server, the
// stand-in and BrevantoClient to a test that runs on without the rest.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include "tests/support/stub_processes.h"
#include "tests/user/browser/page_trust_fixture.h"

namespace page_trust {
namespace {

TEST_F(PageTrust, AStartThatFailsEndsWhatItStartedAtOnce) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  // BrevantoClient runs once per user: beside a held lock of its copy it
  // ends at its start, and no credentials come.
  int lock = -1;
  prepareClient_ = [&](const AppEnvironment& environment) {
    const fs::path data = environment.getDataFolder().toString();
    fs::create_directories(data);
    lock = ::open((data / "BrevantoClient.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  };
  ::testing::TestPartResultArray failures;
  bool ended = false;
  const auto before = std::chrono::steady_clock::now();
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    try {
      start(false);
    } catch (const std::runtime_error&) {
      ended = true;
    }
  }
  EXPECT_TRUE(ended) << "the test ends with the start";
  EXPECT_LT(std::chrono::steady_clock::now() - before, kWaitBound)
      << "BrevantoClient's end is not waited out";
  EXPECT_EQ(running_children(), std::vector<pid_t>{}) << "nothing the start started runs on";
  ASSERT_EQ(failures.size(), 1);
  EXPECT_THAT(
      failures.GetTestPartResult(0).message(),
      ::testing::HasSubstr("BrevantoClient ended (exit status 1) before it made its credentials"));
  close(lock);
}

}  // namespace
}  // namespace page_trust
