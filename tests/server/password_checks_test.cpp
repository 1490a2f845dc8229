// The server-wide bound of password checks, in the test process (also under
// ThreadSanitizer): slots, the line waiting in order, refusals beyond it.

#include "server/password_checks.h"

#include "server/address_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  // Waiting would take the whole bound.
  EXPECT_LT(Clock::now() - asked, kWaitBound / 2) << "refused without waiting";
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
      {"networks new to the line holding a place each keep them from a stranger",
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
    if (c.newcomer_known) checks.logged_on(c.newcomer, "alice");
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
    EXPECT_EQ(checks.knows(c.newcomer, "alice"), c.newcomer_known);
    std::optional<bool> newcomer;
    std::thread late([&] {
      newcomer = static_cast<bool>(checks.take(Clock::now() + kWaitBound, c.newcomer, "alice"));
    });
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

// Who waits where: a user and address pair; "" user for a stranger's guess.
struct InLine {
  std::string address;
  std::string user;
};

// Waiters join the line of a single slot, held meanwhile by `holder`, in
// order; returns the order in which they were served ("refused <address>"
// for one refused).
std::vector<std::string> served_in_order(PasswordChecks& checks, const InLine& holder,
                                         const std::vector<InLine>& arrivals) {
  std::optional<PasswordChecks::Turn> running(
      checks.take(Clock::now(), holder.address, holder.user));
  EXPECT_TRUE(*running);
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread> line;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    line.emplace_back([&, i] {
      auto turn = checks.take(Clock::now() + kWaitBound, arrivals[i].address, arrivals[i].user);
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(turn ? arrivals[i].address : "refused " + arrivals[i].address);
    });
    EXPECT_TRUE(wait_until([&] { return checks.waiting() == static_cast<int>(i) + 1; }));
  }
  running.reset();
  for (auto& t : line) t.join();
  return order;
}

// The next turn goes to a known peer, then to the network with the fewest waiters.
TEST(PasswordChecks, KnownPeersAndLoneNetworksAreServedBeforeACrowd) {
  PasswordChecks checks(1);
  checks.logged_on("127.8.8.8", "alice");
  EXPECT_EQ(served_in_order(checks, {"127.1.1.9", ""},
                            {{"127.1.1.1", ""},
                             {"127.1.1.2", ""},
                             {"127.9.9.9", ""},
                             {"127.8.8.8", "alice"}}),
            (std::vector<std::string>{"127.8.8.8", "127.9.9.9", "127.1.1.1", "127.1.1.2"}));
}

// Being known is earned by the user's own logon from that very address: not
// by a neighbour's address, not by another account's logon there, and
// failed logons there end it.
// Whether `user` counts as known at `address`.
struct KnownCase {
  const char* what;
  const char* address;
  const char* user;
  bool known;
};

void expect_known(PasswordChecks& checks, const std::vector<KnownCase>& cases) {
  for (const KnownCase& c : cases) EXPECT_EQ(checks.knows(c.address, c.user), c.known) << c.what;
}

TEST(PasswordChecks, KnownIsEarnedPerUserAndAddress) {
  PasswordChecks checks(1);
  checks.logged_on("127.8.8.8", "alice");
  checks.logged_on("127.8.8.20", "mallory");
  const std::vector<KnownCase> cases = {
      {"the user from its own address", "127.8.8.8", "alice", true},
      {"the user from a neighbour's address", "127.8.8.9", "alice", false},
      {"another user from the user's address", "127.8.8.8", "bob", false},
      {"guesses from an address whose own account logged on", "127.8.8.20", "alice", false},
      {"that account itself", "127.8.8.20", "mallory", true},
  };
  expect_known(checks, cases);
  EXPECT_TRUE(checks.knows_address("127.8.8.8"));
  EXPECT_FALSE(checks.knows_address("127.8.8.9"));
  checks.failed("127.8.8.8", "alice");
  checks.failed("127.8.8.8", "alice");
  EXPECT_FALSE(checks.knows("127.8.8.8", "alice")) << "failed logons end it";
}

// A failure costs a user's precedence only where it may be the user's own
// doing: at the address it came from, once the first since the user's
// latest right logon there has been forgiven, and never for a password that
// could not be deciphered. A right logon there brings it back; the address
// stays known through the other users that logged on there.
TEST(PasswordChecks, AFailureCostsPrecedenceOnlyWhereItMayBeTheUsersOwnDoing) {
  struct Event {
    const char* address;
    const char* user;
    enum { right, wrong, undecipherable } logon;
  };
  const std::string home = "127.8.8.8", office = "127.60.0.1";
  struct Case {
    const char* what;
    std::vector<Event> events;  // after alice's right logons from home and the office
    bool known_at_home;
    bool known_at_office;
    const char* account_at_home;  // the user that keeps home known
    bool failing;                 // her tries give way to returning users' for a while
  } cases[] = {
      {"a neighbour's wrong password for her name",
       {{"127.8.8.8", "alice", Event::wrong}},
       true,
       true,
       "alice",
       true},
      {"a neighbour's undecipherable passwords",
       {{"127.8.8.8", "alice", Event::undecipherable},
        {"127.8.8.8", "alice", Event::undecipherable},
        {"127.8.8.8", "alice", Event::undecipherable}},
       true,
       true,
       "alice",
       false},
      {"two wrong passwords at home",
       {{"127.8.8.8", "alice", Event::wrong}, {"127.8.8.8", "alice", Event::wrong}},
       false,
       true,
       "",
       true},
      {"two wrong passwords at home and her right one there",
       {{"127.8.8.8", "alice", Event::wrong},
        {"127.8.8.8", "alice", Event::wrong},
        {"127.8.8.8", "alice", Event::right}},
       true,
       true,
       "alice",
       true},
      {"a mistyped password, her right one and a mistyped one again",
       {{"127.8.8.8", "alice", Event::wrong},
        {"127.8.8.8", "alice", Event::right},
        {"127.8.8.8", "alice", Event::wrong}},
       true,
       true,
       "alice",
       true},
      {"two wrong passwords at home with bob logged on there too",
       {{"127.8.8.8", "bob", Event::right},
        {"127.8.8.8", "alice", Event::wrong},
        {"127.8.8.8", "alice", Event::wrong}},
       false,
       true,
       "bob",
       true},
      {"guesses for her name where she never logged on",
       {{"127.8.8.9", "alice", Event::wrong}, {"127.8.8.9", "alice", Event::wrong}},
       true,
       true,
       "alice",
       false},
      {"guesses for another name from her home",
       {{"127.8.8.8", "mallory", Event::wrong}, {"127.8.8.8", "mallory", Event::wrong}},
       true,
       true,
       "alice",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PasswordChecks checks(1);
    checks.logged_on(home, "alice");
    checks.logged_on(office, "alice");
    for (const Event& e : c.events) {
      if (e.logon == Event::right)
        checks.logged_on(e.address, e.user);
      else
        checks.failed(e.address, e.user, e.logon == Event::wrong);
    }
    EXPECT_EQ(checks.knows(home, "alice"), c.known_at_home);
    EXPECT_EQ(checks.knows(office, "alice"), c.known_at_office);
    EXPECT_EQ(checks.account_of(home), c.account_at_home);
    EXPECT_EQ(checks.knows_address(home), std::string(c.account_at_home) != "");
    EXPECT_EQ(checks.failing("alice"), c.failing);
  }
}

// Known waiters share their precedence by user: of one account waiting from
// many addresses, a returning user of another account goes first, and takes
// that account's latest place when the line is full.
TEST(PasswordChecks, KnownPeersShareTheirPrecedenceByUserNotByAddress) {
  const std::vector<std::string> own = {"127.50.0.1", "127.50.1.1", "127.50.2.1", "127.50.3.1"};
  {
    SCOPED_TRACE("turns");
    PasswordChecks checks(1);
    for (const std::string& address : own) checks.logged_on(address, "mallory");
    checks.logged_on("127.8.8.8", "alice");
    EXPECT_EQ(served_in_order(checks, {"127.1.1.9", ""},
                              {{own[0], "mallory"},
                               {own[1], "mallory"},
                               {own[2], "mallory"},
                               {"127.8.8.8", "alice"}}),
              (std::vector<std::string>{"127.8.8.8", own[0], own[1], own[2]}));
  }
  {
    SCOPED_TRACE("places");
    PasswordChecks checks(1);
    for (const std::string& address : own) checks.logged_on(address, "mallory");
    checks.logged_on("127.8.8.8", "alice");
    std::optional<PasswordChecks::Turn> running(checks.take(Clock::now()));
    ASSERT_TRUE(*running);
    std::vector<std::optional<bool>> served(own.size());
    std::vector<std::thread> line;
    for (size_t i = 0; i < own.size(); ++i) {
      line.emplace_back([&, i] {
        served[i] = static_cast<bool>(checks.take(Clock::now() + kWaitBound, own[i], "mallory"));
      });
      ASSERT_TRUE(wait_until([&] { return checks.waiting() == static_cast<int>(i) + 1; }));
    }
    std::optional<bool> returning;
    std::thread late([&] {
      returning = static_cast<bool>(checks.take(Clock::now() + kWaitBound, "127.8.8.8", "alice"));
    });
    // The account's latest waiter is refused at once, while the slot is still taken.
    line.back().join();
    EXPECT_EQ(served.back(), false);
    EXPECT_EQ(checks.knows(own.back(), "mallory"), true) << "a refusal as busy is no failure";
    running.reset();
    for (auto& t : line)
      if (t.joinable()) t.join();
    late.join();
    EXPECT_EQ(returning, true);
  }
}

// An account that fails for itself where it is known, from as many
// addresses as it likes, never keeps a returning user out of the line: her
// try takes the latest place of a failing account's when the line is full,
// a stranger or a failing account makes room with a failing account's place
// rather than hers, and she is served before the failing accounts' tries.
TEST(PasswordChecks, AFailingAccountsTriesGiveWayToAReturningUser) {
  struct Case {
    const char* what;
    std::vector<InLine> waiting;  // in order of arrival; alice's are her own
    InLine newcomer;
    int pushed_out;  // index into waiting
  } cases[] = {
      {"alice comes to a line full of failing accounts' tries, one each",
       {{"127.50.1.1", "m1"}, {"127.50.2.1", "m2"}, {"127.50.3.1", "m3"}, {"127.50.4.1", "m4"}},
       {"127.8.8.8", "alice"},
       3},
      {"a stranger comes to a line that holds two of alice's tries",
       {{"127.8.8.8", "alice"}, {"127.50.1.1", "m1"}, {"127.8.8.8", "alice"}, {"127.50.2.1", "m2"}},
       {"127.9.9.9", "newcomer"},
       3},
      {"a failing account comes to a line of two of alice's tries, a failing account's and a "
       "stranger's",
       {{"127.8.8.8", "alice"}, {"127.8.8.8", "alice"}, {"127.50.1.1", "m1"}, {"127.9.9.9", "x"}},
       {"127.50.2.1", "m2"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PasswordChecks checks(1);
    checks.logged_on("127.8.8.8", "alice");
    for (const char* user : {"m1", "m2", "m3", "m4"}) {
      const std::string address = std::string("127.50.") + user[1] + ".1";
      checks.logged_on(address, user);
      checks.failed(address, user);  // forgiven there: still known, and failing
      ASSERT_TRUE(checks.knows(address, user));
      ASSERT_TRUE(checks.failing(user));
    }
    std::optional<PasswordChecks::Turn> running(checks.take(Clock::now()));
    ASSERT_TRUE(*running);
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread> line;
    auto join = [&](const InLine& who, const std::string& name) {
      line.emplace_back([&, who, name] {
        auto turn = checks.take(Clock::now() + kWaitBound, who.address, who.user);
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(turn ? name : "refused " + name);
      });
    };
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      join(c.waiting[i], c.waiting[i].user + "#" + std::to_string(i));
      ASSERT_TRUE(wait_until([&] { return checks.waiting() == static_cast<int>(i) + 1; }));
    }
    join(c.newcomer, "newcomer");
    const std::string pushed_out =
        "refused " + c.waiting[c.pushed_out].user + "#" + std::to_string(c.pushed_out);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !order.empty();
    }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(order.front(), pushed_out) << "refused at once, while the slot is still taken";
    }
    running.reset();
    for (auto& t : line) t.join();
    for (const std::string& name : order) EXPECT_EQ(name.find("refused alice"), std::string::npos);
    // Alice's tries go before every failing account's.
    const size_t first_failing =
        std::find_if(order.begin() + 1, order.end(), [](auto& name) { return name[0] == 'm'; }) -
        order.begin();
    for (size_t i = first_failing; i < order.size(); ++i)
      EXPECT_NE(order[i].rfind("alice", 0), 0u) << "alice served after a failing account";
  }
}

// One account's logons from ever new addresses, each making it known there,
// never make a returning user a stranger: when every remembered pair is
// taken, the account holding the most forgets its oldest.
TEST(PasswordChecks, OneAccountsLogonsFromEverNewAddressesLeaveReturningUsersKnown) {
  PasswordChecks checks(1);
  checks.logged_on("127.8.8.8", "alice");
  checks.logged_on("127.8.8.9", "bob");
  const int addresses = static_cast<int>(PasswordChecks::kMaxKnown) + 1000;
  for (int n = 0; n < addresses; ++n)
    checks.logged_on("127.50." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250),
                     "mallory");
  EXPECT_TRUE(checks.knows("127.8.8.8", "alice"));
  EXPECT_TRUE(checks.knows("127.8.8.9", "bob"));
  EXPECT_EQ(checks.account_of("127.8.8.8"), "alice");
  EXPECT_TRUE(checks.knows("127.50.20.1", "mallory")) << "its latest logons are remembered";
}

// One account's known waiters beyond its share of the line wait as
// strangers of their network: a stranger that came before them goes first,
// however many addresses the account logged on from.
TEST(PasswordChecks, AnAccountBeyondItsShareOfTheLineWaitsAsAStranger) {
  PasswordChecks checks(1);
  ASSERT_EQ(PasswordChecks::known_share(PasswordChecks::kWaitingPerSlot), 2);
  const std::vector<std::string> own = {"127.50.0.1", "127.50.0.2", "127.50.0.3"};
  for (const std::string& address : own) checks.logged_on(address, "mallory");
  EXPECT_EQ(served_in_order(checks, {"127.1.1.9", ""},
                            {{own[0], "mallory"},
                             {own[1], "mallory"},
                             {"127.9.9.9", "newcomer"},
                             {own[2], "mallory"}}),
            (std::vector<std::string>{own[0], own[1], "127.9.9.9", own[2]}));
}

// Known peers go first, yet a stranger waiting behind them gets every
// kKnownTurnsInRow-th turn and keeps a share of the waiting places.
TEST(PasswordChecks, StrangersKeepAShareOfTurnsAndPlacesWhileKnownPeersWait) {
  {
    SCOPED_TRACE("turns");
    PasswordChecks checks(1);
    for (const char* user : {"k0", "k1", "k2", "k3"}) checks.logged_on("127.8.8.8", user);
    static_assert(PasswordChecks::kKnownTurnsInRow == 3);
    // k0 holds the slot: k1 and k2 make three known turns in a row.
    EXPECT_EQ(served_in_order(checks, {"127.8.8.8", "k0"},
                              {{"127.8.8.8", "k1"},
                               {"127.8.8.8", "k2"},
                               {"127.8.8.8", "k3"},
                               {"127.9.9.9", "stranger"}}),
              (std::vector<std::string>{"127.8.8.8", "127.8.8.8", "127.9.9.9", "127.8.8.8"}));
  }
  {
    SCOPED_TRACE("places");
    PasswordChecks checks(1);
    for (const char* user : {"k1", "k2", "k3", "k4", "k5"}) checks.logged_on("127.8.8.8", user);
    auto running = checks.take(Clock::now());
    std::vector<std::thread> line;
    std::vector<std::optional<bool>> served(PasswordChecks::kWaitingPerSlot);
    for (int i = 0; i < PasswordChecks::kWaitingPerSlot; ++i) {
      line.emplace_back([&, i] {
        served[static_cast<size_t>(i)] = static_cast<bool>(
            checks.take(Clock::now() + kWaitBound, "127.8.8.8", "k" + std::to_string(i + 1)));
      });
      ASSERT_TRUE(wait_until([&] { return checks.waiting() == i + 1; }));
    }
    // A line full of known peers: a stranger takes the latest one's place...
    std::optional<bool> stranger;
    std::thread late([&] {
      stranger = static_cast<bool>(checks.take(Clock::now() + kWaitBound, "127.9.9.9", "s"));
    });
    line.back().join();
    EXPECT_EQ(served.back(), false);
    ASSERT_TRUE(wait_until([&] { return checks.waiting() == PasswordChecks::kWaitingPerSlot; }));
    // ...and a known newcomer does not take it back.
    EXPECT_FALSE(checks.take(Clock::now() + kWaitBound, "127.8.8.8", "k5"));
    { auto done = std::move(running); }
    late.join();
    for (auto& t : line)
      if (t.joinable()) t.join();
    EXPECT_EQ(stranger, true);
  }
}

// Networks of one waiter each take turns: a newcomer of a network that came
// to the line longer ago than a waiter's network had before that waiter
// takes its place (a network never seen first of all), and one of a network
// that came more lately is refused.
TEST(PasswordChecks, NetworksOfOneWaiterEachTakeTurns) {
  PasswordChecks checks(1);
  const std::vector<std::string> waiting = {"127.1.1.1", "127.1.2.1", "127.1.3.1", "127.1.4.1"};
  // Each of the waiters' networks came and had a turn, in this order.
  for (const std::string& key : waiting) {
    auto turn = checks.take(Clock::now(), key);
    ASSERT_TRUE(turn);
  }
  auto running = checks.take(Clock::now(), "127.1.9.1");
  std::vector<std::optional<bool>> served(waiting.size());
  std::vector<std::thread> line;
  for (size_t i = 0; i < waiting.size(); ++i) {
    line.emplace_back(
        [&, i] { served[i] = static_cast<bool>(checks.take(Clock::now() + kWaitBound, waiting[i])); });
    ASSERT_TRUE(wait_until([&] { return checks.waiting() == static_cast<int>(i) + 1; }));
  }
  EXPECT_FALSE(checks.take(Clock::now() + kWaitBound, "127.1.9.2"))
      << "its network came after every waiter's";
  std::optional<bool> stranger;
  std::thread late(
      [&] { stranger = static_cast<bool>(checks.take(Clock::now() + kWaitBound, "127.7.7.7")); });
  line.back().join();
  EXPECT_EQ(served.back(), false) << "the network that came most lately gives way";
  ASSERT_TRUE(wait_until([&] { return checks.waiting() == 4; }));
  EXPECT_FALSE(checks.take(Clock::now() + kWaitBound, "127.1.4.2"))
      << "the network that gave way does not push out one never seen before";
  { auto done = std::move(running); }
  late.join();
  for (auto& t : line)
    if (t.joinable()) t.join();
  EXPECT_EQ(stranger, true);
  for (size_t i = 0; i + 1 < waiting.size(); ++i) EXPECT_EQ(served[i], true) << waiting[i];
}

// A try refused by a full line is no turn of its network: once the waiters'
// networks have come again since its last turn, a user trying again takes a
// place, however often it tried meanwhile.
TEST(PasswordChecks, ARefusedTryLeavesItsNetworkTheTurnItWaitsFor) {
  PasswordChecks checks(1);
  const std::vector<std::string> waiting = {"127.1.1.1", "127.1.2.1", "127.1.3.1", "127.1.4.1"};
  const std::string user = "127.43.0.1";
  for (const std::string& key : waiting) ASSERT_TRUE(checks.take(Clock::now(), key));
  ASSERT_TRUE(checks.take(Clock::now(), user)) << "the user's network had its turn last";
  auto running = checks.take(Clock::now(), "127.1.9.1");
  std::vector<std::optional<bool>> served(waiting.size());
  std::vector<std::thread> line;
  for (size_t i = 0; i + 1 < waiting.size(); ++i) {
    line.emplace_back(
        [&, i] { served[i] = static_cast<bool>(checks.take(Clock::now() + kWaitBound, waiting[i])); });
    ASSERT_TRUE(wait_until([&] { return checks.waiting() == static_cast<int>(i) + 1; }));
  }
  // The last waiter's network comes, gives up (its time there outlasts the
  // user's tries), and comes again.
  const std::string& last = waiting.back();
  std::optional<bool> gave_up;
  std::thread first_visit([&] {
    gave_up = static_cast<bool>(checks.take(Clock::now() + std::chrono::seconds(2), last));
  });
  ASSERT_TRUE(wait_until([&] { return checks.waiting() == 4; }));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(checks.take(Clock::now() + kWaitBound, user))
        << "every waiter's network had its turn before the user's";
  first_visit.join();
  EXPECT_EQ(gave_up, false);
  line.emplace_back(
      [&] { served.back() = static_cast<bool>(checks.take(Clock::now() + kWaitBound, last)); });
  ASSERT_TRUE(wait_until([&] { return checks.waiting() == 4; }));

  std::optional<bool> user_served;
  std::thread again(
      [&] { user_served = static_cast<bool>(checks.take(Clock::now() + kWaitBound, user)); });
  line.back().join();
  EXPECT_EQ(served.back(), false) << "the network that came again since the user's turn gives way";
  { auto done = std::move(running); }
  again.join();
  for (auto& t : line)
    if (t.joinable()) t.join();
  EXPECT_EQ(user_served, true);
  for (size_t i = 0; i + 1 < waiting.size(); ++i) EXPECT_EQ(served[i], true) << waiting[i];
}

// Stopping the server ends every wait in line at once.
TEST(PasswordChecks, StopEndsTheWaitsInLine) {
  PasswordChecks checks(1);
  auto running = checks.take(Clock::now());
  std::optional<bool> waiter;
  std::thread line([&] { waiter = static_cast<bool>(checks.take(Clock::now() + std::chrono::hours(1))); });
  ASSERT_TRUE(wait_until([&] { return checks.waiting() == 1; }));
  checks.stop();
  line.join();
  EXPECT_EQ(waiter, false);
  EXPECT_FALSE(checks.take(Clock::now()));
}

}  // namespace
}  // namespace brevanto::test
