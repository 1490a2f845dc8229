// The server-wide bound of password checks, in the test process (also under
// ThreadSanitizer): slots, the line waiting in order, refusals beyond it.

#include "server/password_checks.h"

#include "server/address_limits.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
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

// The networks a peer's address counts in, derived from the address keys the
// server uses (AddressLimits::key_of), IPv6 included though the test machine
// floods over 127.0.0.0/8 only.
TEST(PasswordChecks, WaitersAreGroupedByTheirAddressNetwork) {
  struct Case {
    const char* key;
    const char* network;
  } cases[] = {
      {"127.2.3.4", "127.2.3.0/24"},
      {"10.0.0.255", "10.0.0.0/24"},
      {"2001:db8:1:2::/64", "2001:db8:1::/56"},
      {"2001:db8:1:2ff::/64", "2001:db8:1:200::/56"},
      {"2001:db8:1:1ff::/64", "2001:db8:1:100::/56"},
      {"::1/64", "::/56"},
      {"?", "?"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::AddressLimits::network_of(c.key), c.network) << c.key;
  // Two /64s of one /56 are one network; the next /56 is another.
  EXPECT_EQ(server::AddressLimits::network_of("2001:db8:0:ab00::/64"),
            server::AddressLimits::network_of("2001:db8:0:abff::/64"));
  EXPECT_NE(server::AddressLimits::network_of("2001:db8:0:ab00::/64"),
            server::AddressLimits::network_of("2001:db8:0:ac00::/64"));
}

// A full line of one slot: who a newcomer may push out, and who is served first.
TEST(PasswordChecks, AFullLineMakesRoomForKnownPeersAndForNetworksWithFewPlaces) {
  struct Case {
    const char* what;
    std::vector<std::string> waiting;  // address keys, in order of arrival
    std::string newcomer;
    bool newcomer_known;
    bool admitted;
    int pushed_out;  // index into waiting, -1: nobody
  } cases[] = {
      {"a stranger of the crowded network is refused",
       {"127.1.1.1", "127.1.1.2", "127.1.1.3", "127.1.1.4"},
       "127.1.1.5",
       false,
       false,
       -1},
      {"a stranger of its own network takes the latest place of the crowded one",
       {"127.1.1.1", "127.1.1.2", "127.1.1.3", "127.1.1.4"},
       "127.9.9.9",
       false,
       true,
       3},
      {"networks holding a place each keep them from a stranger",
       {"127.1.1.1", "127.1.2.1", "127.1.3.1", "127.1.4.1"},
       "127.9.9.9",
       false,
       false,
       -1},
      {"a known peer takes the latest stranger's place",
       {"127.1.1.1", "127.1.2.1", "127.1.3.1", "127.1.4.1"},
       "127.8.8.8",
       true,
       true,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PasswordChecks checks(1);
    if (c.newcomer_known) checks.logged_on("127.8.8.1");
    std::optional<PasswordChecks::Turn> running(checks.take(Clock::now()));
    ASSERT_TRUE(*running);
    std::vector<std::optional<bool>> served(c.waiting.size());
    std::vector<std::thread> line;
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      line.emplace_back([&, i] {
        served[i] = static_cast<bool>(checks.take(Clock::now() + kWaitBound, c.waiting[i]));
      });
      ASSERT_TRUE(wait_until([&] { return checks.waiting() == static_cast<int>(i) + 1; }));
    }
    EXPECT_EQ(checks.knows(c.newcomer), c.newcomer_known);
    std::optional<bool> newcomer;
    std::thread late(
        [&] { newcomer = static_cast<bool>(checks.take(Clock::now() + kWaitBound, c.newcomer)); });
    if (c.pushed_out >= 0) {
      // The one pushed out is refused at once, while the slot is still taken.
      line[static_cast<size_t>(c.pushed_out)].join();
      EXPECT_EQ(served[static_cast<size_t>(c.pushed_out)], false);
    } else {
      late.join();
      EXPECT_EQ(newcomer, false);
    }
    running.reset();
    for (size_t i = 0; i < line.size(); ++i)
      if (line[i].joinable()) line[i].join();
    if (late.joinable()) late.join();
    EXPECT_EQ(newcomer, c.admitted);
    for (size_t i = 0; i < c.waiting.size(); ++i)
      if (static_cast<int>(i) != c.pushed_out) {
        EXPECT_EQ(served[i], true) << c.waiting[i];
      }
  }
}

// The next turn goes to a known peer, then to the network with the fewest waiters.
TEST(PasswordChecks, KnownPeersAndLoneNetworksAreServedBeforeACrowd) {
  PasswordChecks checks(1);
  checks.logged_on("127.8.8.1");
  std::optional<PasswordChecks::Turn> running(checks.take(Clock::now()));
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread> line;
  const std::vector<std::string> arrivals = {"127.1.1.1", "127.1.1.2", "127.9.9.9", "127.8.8.8"};
  for (size_t i = 0; i < arrivals.size(); ++i) {
    line.emplace_back([&, i] {
      auto turn = checks.take(Clock::now() + kWaitBound, arrivals[i]);
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(turn ? arrivals[i] : "refused " + arrivals[i]);
    });
    ASSERT_TRUE(wait_until([&] { return checks.waiting() == static_cast<int>(i) + 1; }));
  }
  running.reset();
  for (auto& t : line) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"127.8.8.8", "127.9.9.9", "127.1.1.1", "127.1.1.2"}));
}

}  // namespace
}  // namespace brevanto::test
