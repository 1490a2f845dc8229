// The server-wide bound of password checks, in the test process (also under
// ThreadSanitizer): slots, the line waiting in order, refusals beyond it.

#include "server/password_checks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

using server::PasswordChecks;
using Clock = PasswordChecks::Clock;

TEST(PasswordChecks, TheLineIsServedInOrderAndACheckBeyondItIsRefusedAtOnce) {
  PasswordChecks checks(1);
  std::optional<PasswordChecks::Turn> running(checks.take(Clock::now()));
  ASSERT_TRUE(*running);
  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::thread> line;
  for (int i = 0; i < PasswordChecks::kWaitingPerSlot; ++i) {
    line.emplace_back([&, i] {
      auto turn = checks.take(Clock::now() + kWaitBound);
      std::lock_guard<std::mutex> lock(mutex);
      served.push_back(turn ? i : -1);
    });
    // Each joins the line before the next comes.
    ASSERT_TRUE(wait_until([&] { return checks.waiting() == i + 1; }));
  }
  const auto asked = Clock::now();
  EXPECT_FALSE(checks.take(Clock::now() + kWaitBound)) << "the line is full";
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1)) << "refused without waiting";
  running.reset();
  for (auto& t : line) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(checks.waiting(), 0);
  EXPECT_TRUE(checks.take(Clock::now())) << "every slot is back";
}

TEST(PasswordChecks, AWaiterWhoseTimeIsUpLeavesTheLineToTheNext) {
  PasswordChecks checks(2);
  auto first = checks.take(Clock::now());
  auto second = checks.take(Clock::now());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(checks.take(Clock::now() + std::chrono::milliseconds(20))) << "no slot in time";
  EXPECT_EQ(checks.waiting(), 0);
  std::optional<bool> later;
  std::thread waiter([&] { later = static_cast<bool>(checks.take(Clock::now() + kWaitBound)); });
  ASSERT_TRUE(wait_until([&] { return checks.waiting() == 1; }));
  { auto gone = std::move(first); }
  waiter.join();
  EXPECT_EQ(later, true);
}

}  // namespace
}  // namespace brevanto::test
