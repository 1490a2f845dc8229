// The UDP handshake places' waiting room by itself, on a clock of the
// test's own: who takes a place that is free or gives way, counted over the
// prefixes of each address, and which place gives way.

#include "server/udp_waiting_room.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::server {
namespace {

using Room = UdpWaitingRoom;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Room::Clock::time_point t0 = Room::Clock::time_point() + std::chrono::hours(1);

Room::Peer stranger(const std::string& key, milliseconds round_trip = milliseconds(10)) {
  return {key, false, "", round_trip};
}

Room::Peer known(const std::string& key, const std::string& account) {
  return {key, true, account, milliseconds(10)};
}

// A room whose peers are numbered as they come, with the keys they came from.
struct Hall {
  Room room{2};
  std::vector<std::string> keys{""};

  Room::Id id_of(const Room::Peer& peer) {
    keys.push_back(peer.key);
    return keys.size() - 1;
  }
  // A newcomer that does not wait (a relay, a peer without path probes).
  std::optional<Room::Taken> take(const Room::Peer& peer, Room::Clock::time_point at) {
    return room.take(id_of(peer), peer, at);
  }
  Room::Id wait(const Room::Peer& peer, Room::Clock::time_point at) {
    const Room::Id id = id_of(peer);
    room.wait(id, peer, at);
    return id;
  }
  // The key of the waiter that takes a place now; empty: nobody.
  std::string next(Room::Clock::time_point at) {
    auto taken = room.next(at);
    return taken ? keys[taken->id] : "";
  }
  // Handshakes of `keys` that took a place and fell silent within it at `at`.
  void fell_silent(const std::vector<std::string>& from, Room::Clock::time_point at) {
    for (const std::string& key : from) {
      auto taken = take(stranger(key), at);
      ASSERT_TRUE(taken) << key;
      room.end(taken->id, at, false);
    }
  }
};

TEST(UdpWaitingRoom, PrefixesOfAnAddressAreItsAllocationNetworkAndAddress) {
  struct Case {
    const char* key;
    Room::Prefixes prefixes;
  } cases[] = {
      {"127.90.17.1", {"127.90.0.0/16", "127.90.0.0/16", "127.90.17.0/24", "127.90.17.1"}},
      {"2001:db8:1:3abc::/64",
       {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:3a00::/56", "2001:db8:1:3abc::/64"}},
      {"?", {"?", "?", "?", "?"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Room::prefixes_of(c.key), c.prefixes) << c.key;
}

// Every place held by holders that fell silent a moment ago; peers wait in
// the order given. The one that takes the first place to give way is not
// the closest or the one from a network never seen, but the one whose
// allocation (and within it, whose network) holds the fewest places, then
// fell silent the fewest times lately; only then the shorter path, then the
// one that waited longest for its turn.
TEST(UdpWaitingRoom, AFreedPlaceGoesToTheCrowdThatHoldsAndFellSilentTheLeast) {
  const milliseconds far(300), close(1);
  struct Waiting {
    std::string key;
    milliseconds round_trip;
  };
  struct Case {
    const char* what;
    std::vector<std::string> silent_before;  // fell silent ten seconds before
    std::vector<std::string> holders;        // every place, each silent now
    std::vector<Waiting> waiting;            // in the order of their echoes
    std::string first;
  };
  // Each of an allocation of its own, none of the waiters'.
  const std::vector<std::string> elsewhere = {"127.92.1.1", "127.93.1.1", "127.94.1.1",
                                              "127.95.1.1", "127.96.1.1", "127.97.1.1",
                                              "127.98.1.1", "127.99.1.1"};
  // The n-th /48 of a hoster's IPv6 /32, from its first on.
  auto site = [](int n) {
    char key[64];
    std::snprintf(key, sizeof key, "fd00:1:%x::/64", n);
    return std::string(key);
  };
  // Sites that came back for every place and fell silent, more of them than
  // the room remembers at a level.
  std::vector<std::string> silent_sites;
  for (int n = 0; n < 10000; ++n) silent_sites.push_back(site(n));
  const Case cases[] = {
      {"a holder close by from a network never seen, of an allocation whose places fell silent, "
       "and a user far away from another",
       {"127.90.0.1", "127.91.0.1"},
       {"127.90.1.1", "127.91.1.1", "127.92.1.1", "127.93.1.1", "127.94.1.1", "127.95.1.1",
        "127.96.1.1", "127.97.1.1"},
       {{"127.90.200.1", close}, {"127.110.0.1", far}},
       "127.110.0.1"},
      {"holders' networks of one allocation never seen before, waiting long before her",
       {},
       {"127.90.1.1", "127.90.2.1", "127.90.3.1", "127.90.4.1", "127.91.1.1", "127.91.2.1",
        "127.91.3.1", "127.91.4.1"},
       {{"127.90.5.1", close}, {"127.90.6.1", close}, {"127.91.5.1", close}, {"127.110.0.1", far}},
       "127.110.0.1"},
      {"the /64s of one IPv6 /52 holding half the places, the rest held elsewhere",
       {},
       {"fd00:1:2:3000::/64", "fd00:1:2:3100::/64", "fd00:1:2:3200::/64", "fd00:1:2:3300::/64",
        "127.92.1.1", "127.93.1.1", "127.94.1.1", "127.95.1.1"},
       {{"fd00:1:2:3f01::/64", close}, {"fd00:200:1::/64", far}},
       "fd00:200:1::/64"},
      {"a hoster's /48s never seen before holding half the places, and a user far away from "
       "another /32",
       {},
       {site(0), site(1), site(2), site(3), "127.92.1.1", "127.93.1.1", "127.94.1.1", "127.95.1.1"},
       {{site(4), close}, {"fd00:200:1::/64", far}},
       "fd00:200:1::/64"},
      {"a fresh /48 of a hoster's /32 for every place, thousands fallen silent, and a user far "
       "away from another /32",
       silent_sites,
       {site(10000), site(10001), site(10002), site(10003), "127.92.1.1", "127.93.1.1",
        "127.94.1.1", "127.95.1.1"},
       {{site(10004), close}, {"fd00:200:1::/64", far}},
       "fd00:200:1::/64"},
      {"within the holders' own /48, a /56 that holds no place",
       {},
       {"fd00:1:2:3000::/64", "fd00:1:2:3001::/64", "fd00:1:2:3100::/64", "fd00:1:2:3101::/64",
        "127.92.1.1", "127.93.1.1", "127.94.1.1", "127.95.1.1"},
       {{"fd00:1:2:3002::/64", close}, {"fd00:1:2:ff00::/64", far}},
       "fd00:1:2:ff00::/64"},
      {"allocations alike: the one that fell silent fewer times",
       {"127.90.0.1", "127.90.0.2", "127.91.0.1"},
       elsewhere,
       {{"127.90.9.1", close}, {"127.91.9.1", far}},
       "127.91.9.1"},
      {"allocations alike that never fell silent: the shorter path",
       {},
       elsewhere,
       {{"127.110.0.1", far}, {"127.111.0.1", close}},
       "127.111.0.1"},
      {"allocations alike that never fell silent, their paths alike: the one waiting longer",
       {},
       elsewhere,
       {{"127.110.0.1", far}, {"127.111.0.1", far}},
       "127.110.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hall hall;
    hall.fell_silent(c.silent_before, t0 - seconds(10));
    for (const std::string& key : c.holders) ASSERT_TRUE(hall.take(stranger(key), t0)) << key;
    Room::Clock::time_point echo = t0 + milliseconds(100);
    for (const Waiting& w : c.waiting)
      hall.wait(stranger(w.key, w.round_trip), echo += milliseconds(1));
    EXPECT_EQ(hall.next(t0 + milliseconds(200)), "") << "a place gave way before it fell silent";
    EXPECT_EQ(hall.next(t0 + Room::patience(milliseconds(10), false)), c.first);
  }
}

// An allocation (IPv4 /16, IPv6 /32) and a site within it (IPv6 /48) hold
// four places at most, a network (IPv4 /24, IPv6 /56) two: their next
// stranger waits though places are free, and takes one only in the place of
// its own that gives way.
TEST(UdpWaitingRoom, APrefixHoldsItsBoundOfPlacesAndMakesRoomOnlyAmongItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> waiting;
    size_t seated;
  } cases[] = {
      {"six networks of one IPv4 /16",
       {"127.90.1.1", "127.90.2.1", "127.90.3.1", "127.90.4.1", "127.90.5.1", "127.90.6.1"},
       4},
      {"three addresses of one IPv4 /24", {"127.90.1.1", "127.90.1.2", "127.90.1.3"}, 2},
      {"three /64s of one IPv6 /56",
       {"fd00:1:2:3000::/64", "fd00:1:2:3001::/64", "fd00:1:2:3002::/64"},
       2},
      {"six /48s of one IPv6 /32",
       {"fd00:1:1::/64", "fd00:1:2::/64", "fd00:1:3::/64", "fd00:1:4::/64", "fd00:1:5::/64",
        "fd00:1:6::/64"},
       4},
      {"six /56s of one IPv6 /48",
       {"fd00:1:2:100::/64", "fd00:1:2:200::/64", "fd00:1:2:300::/64", "fd00:1:2:400::/64",
        "fd00:1:2:500::/64", "fd00:1:2:600::/64"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hall hall;
    std::vector<Room::Id> seated;
    for (const std::string& key : c.waiting) hall.wait(stranger(key), t0);
    while (auto taken = hall.room.next(t0)) seated.push_back(taken->id);
    EXPECT_EQ(seated.size(), c.seated);
    EXPECT_EQ(hall.room.waiting(), c.waiting.size() - c.seated);
    // Another's stranger takes a free place at once.
    hall.wait(stranger("127.110.0.1"), t0);
    EXPECT_EQ(hall.next(t0), "127.110.0.1");
    // One of its own falls silent: the next of its own takes that place.
    const auto silent = t0 + Room::patience(milliseconds(10), false);
    for (size_t i = 1; i < seated.size(); ++i) hall.room.step(seated[i], silent, false);
    auto taken = hall.room.next(silent);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->gave_way, seated[0]);
  }
}

// The silences of an allocation's places count half as much every half
// life and are forgotten in the end: an allocation is not barred for good.
TEST(UdpWaitingRoom, SilencesCountLessWithTimeAndAreForgotten) {
  struct Case {
    seconds later;
    std::string first;
  } cases[] = {
      {seconds(60), "127.91.1.1"},
      {seconds(180), "127.90.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.later.count()) + " s later");
    Hall hall;
    hall.fell_silent({"127.90.0.1", "127.90.0.2"}, t0);
    hall.wait(stranger("127.90.1.1"), t0 + c.later);
    hall.wait(stranger("127.91.1.1"), t0 + c.later + milliseconds(1));
    EXPECT_EQ(hall.next(t0 + c.later + milliseconds(2)), c.first);
  }
}

// A handshake that ends with its connection only after it held its place
// far longer than its path needs counts against its allocation as one that
// fell silent; one that ends in time does not.
TEST(UdpWaitingRoom, AHandshakeThatDawdledCountsAsOneThatFellSilent) {
  Hall hall;
  auto dawdler = hall.take(stranger("127.90.0.1"), t0);
  auto prompt = hall.take(stranger("127.91.0.1"), t0);
  ASSERT_TRUE(dawdler && prompt);
  hall.room.end(prompt->id, t0 + milliseconds(100), true);
  hall.room.end(dawdler->id, t0 + seconds(2), true);
  hall.wait(stranger("127.90.1.1"), t0 + seconds(3));
  hall.wait(stranger("127.91.1.1"), t0 + seconds(3) + milliseconds(1));
  EXPECT_EQ(hall.next(t0 + seconds(4)), "127.91.1.1");
}

// A stranger's session that ended without a logon (a wrong password, gone
// before it) counts against its allocation as a place that fell silent: its
// next peer goes behind one of another allocation that came later. One that
// logged on (nothing told) keeps its turn.
TEST(UdpWaitingRoom, AStrangersSessionThatEndedWithoutALogonCountsAsOneThatFellSilent) {
  for (const bool logged_on : {true, false}) {
    SCOPED_TRACE(logged_on ? "logged on" : "ended without a logon");
    Hall hall;
    for (const char* key : {"127.90.0.1", "127.91.0.1"}) {
      auto taken = hall.take(stranger(key), t0);
      ASSERT_TRUE(taken) << key;
      hall.room.end(taken->id, t0 + milliseconds(100), true);
    }
    if (!logged_on) hall.room.ended_without_logon("127.90.0.1", t0 + seconds(2));
    hall.wait(stranger("127.90.1.1"), t0 + seconds(3));
    hall.wait(stranger("127.91.1.1"), t0 + seconds(3) + milliseconds(1));
    EXPECT_EQ(hall.next(t0 + seconds(4)), logged_on ? "127.90.1.1" : "127.91.1.1");
  }
}

// Known peers go before strangers while their account holds fewer than its
// share of the places at its other addresses; beyond it they wait as
// strangers, behind one that came first.
TEST(UdpWaitingRoom, KnownPeersGoFirstWithinTheirAccountsShare) {
  struct Case {
    const char* what;
    int alice_holds;  // places of alice at other addresses
    std::string first;
  } cases[] = {
      {"alice holds no place", 0, "127.30.0.1"},
      {"alice holds her share at other addresses", 2, "127.110.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hall hall;
    for (int i = 1; i <= c.alice_holds; ++i)
      ASSERT_TRUE(hall.take(known("127.30.1." + std::to_string(i), "alice"), t0));
    hall.wait(stranger("127.110.0.1"), t0 + milliseconds(1));
    hall.wait(known("127.30.0.1", "alice"), t0 + milliseconds(2));
    EXPECT_EQ(hall.next(t0 + milliseconds(3)), c.first);
  }
}

// Which place gives way to a newcomer when all are held: a silent one to a
// stranger whose address holds none, an outlived one to anybody, and a
// stranger's to a known peer within its share (of the crowd holding the
// most, not the latest let in); none to a stranger whose address holds as
// many as the silent one's.
TEST(UdpWaitingRoom, APlaceGivesWayOnlyWhenSilentOrOutlivedButAKnownPeerTakesAStrangers) {
  const auto stepping = [](Hall& hall, std::vector<Room::Id>& ids, Room::Clock::time_point at) {
    for (Room::Id id : ids) hall.room.step(id, at, true);
  };
  struct Case {
    const char* what;
    Room::Peer newcomer;
    milliseconds after;  // since the places were taken; all but the first step all along
    bool first_steps;
    std::optional<size_t> gives_way;  // index of the holder; none: nobody
  } cases[] = {
      {"all stepping: a stranger", stranger("127.110.0.1"), milliseconds(500), true, std::nullopt},
      {"all stepping: a known peer takes the latest of the allocation holding the most",
       known("127.30.0.1", "alice"), milliseconds(500), true, 1},
      {"one silent: a stranger whose address holds none", stranger("127.110.0.1"),
       milliseconds(500), false, 0},
      {"one silent: a stranger whose address holds one", stranger("127.90.1.2"), milliseconds(500),
       false, std::nullopt},
      {"one outlived: a stranger whose address holds one", stranger("127.90.1.2"), seconds(3),
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hall hall;
    std::vector<Room::Id> holders;
    // Each of an allocation of its own; the newcomer's address holds one of them.
    for (int i = 0; i < Room::kMaxPlaces; ++i) {
      const std::string key = i == 0   ? "127.90.1.1"
                              : i == 1 ? "127.90.1.2"
                                       : "127.9" + std::to_string(i) + ".1.1";
      auto taken = hall.take(stranger(key), t0 + milliseconds(i));
      ASSERT_TRUE(taken);
      holders.push_back(taken->id);
    }
    std::vector<Room::Id> steppers(holders.begin() + (c.first_steps ? 0 : 1), holders.end());
    for (auto at = t0; at < t0 + c.after; at += milliseconds(100)) stepping(hall, steppers, at);
    auto taken = hall.take(c.newcomer, t0 + c.after);
    if (!c.gives_way) {
      EXPECT_FALSE(taken);
      continue;
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->gave_way, holders[*c.gives_way]);
  }
}

}  // namespace
}  // namespace brevanto::server
