#pragma once
// Who gets a UDP handshake place, and which place gives way for it: the
// policy behind the listening socket (udp_listener.h), apart from its
// sockets. A place is held from the echo of the listener's probe to the
// session's first connection; kMaxPlaces are held at once. Proven peers
// whose probe was echoed wait here for one, and whenever a place is free or
// gives way it goes to the waiter that comes first, never to whoever
// repeats itself the fastest.
//
// A stranger counts under the prefixes of its address, a hierarchy (IPv6:
// the /32 a registry allocates, the /48 of a site, the /56, the /64; IPv4:
// the /16 at both upper levels, the /24, the address), so that the many
// networks and sites of one allocation are one crowd: their places, the
// places of theirs that fell silent, and their turns count at every level.
// Waiting strangers are ranked level by level, widest first: the prefix
// holding the fewest places, then the one whose places fell silent (or
// dawdled, below) the fewest times lately, each silence counting half as
// much every kSilenceHalfLife, then the one with a waiter that would keep a
// place the shortest were it to fall silent (by this server's measure of
// its path), then the one whose turn is oldest (served longest ago, or
// waiting since longest when it was not served since it came); within an
// address, the earliest echo. So neither a short path nor a network never
// seen before wins a place by itself: the networks of one allocation take
// their turns as one crowd, and an allocation whose places fell silent goes
// behind one whose places did not. A stranger prefix holds
// kPlacesPerPrefix places at most: its next peer takes one only in the
// place of its own that gives way.
//
// Known peers (their address logged on lately, holds a logged-on
// connection, or shows its agent's tag) go first while their account holds
// fewer than its share of the places at its other addresses, the account
// holding the fewest first; beyond the share they wait as strangers.
//
// A handshake keeps its place only as long as a real peer needs, by this
// server's measure of its round trip: it is silent kSilentRoundTrips of
// them after its last step (kMinSilence at least, kMaxSilence at most; the
// path probes may take kProbeEchoWait on top) and outlives its place
// kLifeRoundTrips of them after it began (kMinLife at least, kMaxLife at
// most). A place that outlived itself gives way to any newcomer. Before,
// only a silent one gives way, and only to a newcomer whose address holds
// none or at least two fewer; a known one to a known newcomer only of
// another account holding at least two fewer. A known newcomer within its
// share also takes a stranger's place when none gives way: the latest of
// the crowd holding the most places and fallen silent the most (by
// allocation, then site, network and address), never simply the latest, whom
// the ranking has just let in.
// Strangers' places go first, then silent ones, then those of the account
// or address holding the most, then the longest without a step.
//
// Not safe for concurrent use: the listener guards it. Work is bounded by
// what changed: nothing is looked at again until a waiter comes, a place
// changes hands, or the next place falls silent or outlives itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace brevanto::server {

class UdpWaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  static constexpr int kMaxPlaces = 8;
  // The prefixes of an address, widest first, and the places a stranger
  // prefix holds at most at each level (0: no bound but the address rule).
  // An allocation (IPv6 /32, IPv4 /16) holds half the places at most, no
  // more than one of its sites may: a hoster's thousands of /48s together
  // hold what one would, and the other half stays for everybody else.
  static constexpr int kLevels = 4;
  using Prefixes = std::array<std::string, kLevels>;
  static constexpr std::array<int, kLevels> kPlacesPerPrefix = {4, 4, 2, 0};
  static constexpr std::chrono::seconds kSilenceHalfLife{30};

  static constexpr int kSilentRoundTrips = 4;
  static constexpr std::chrono::milliseconds kMinSilence{250};
  static constexpr std::chrono::milliseconds kMaxSilence{3000};
  static constexpr std::chrono::milliseconds kProbeEchoWait{200};
  static constexpr int kLifeRoundTrips = 12;
  static constexpr std::chrono::milliseconds kMinLife{2000};
  static constexpr std::chrono::milliseconds kMaxLife{20000};
  // A handshake that ends with its connection but held its place longer
  // than kDawdleRoundTrips of its round trips (kMinDawdle at least) counts
  // as one that fell silent: a real peer needs a few.
  static constexpr int kDawdleRoundTrips = 6;
  static constexpr std::chrono::milliseconds kMinDawdle{500};

  // An address key (AddressLimits::key_of): the IPv4 /16 twice, the /24
  // and the address; the IPv6 /32, /48, /56 and the /64 (the key). A key
  // that is neither stands for itself at every level.
  static Prefixes prefixes_of(const std::string& key);

  struct Peer {
    std::string key;  // AddressLimits::key_of
    bool known = false;
    std::string account;  // of a known peer
    // This server's measure of its round trip; 0: unknown.
    std::chrono::microseconds round_trip{0};
  };
  // A place taken, and the place that gave way for it (none: a free one).
  struct Taken {
    Id id;
    std::optional<Id> gave_way;
  };

  // `known_share`: the places one account holds with precedence at its
  // other addresses.
  explicit UdpWaitingRoom(int known_share);

  // A proven peer whose echo came waits for a place.
  void wait(Id id, const Peer& peer, Clock::time_point echoed);
  // It stopped waiting without one (its time ran out, it was refused).
  void leave(Id id);
  bool waits(Id id) const { return waiters_.count(id) > 0; }
  size_t waiting() const { return waiters_.size(); }

  // The waiter that takes a place now, taken; none when nobody can. With
  // `strangers` false (the server's sessions are all taken) only known
  // peers may.
  std::optional<Taken> next(Clock::time_point now, bool strangers = true);
  // A newcomer that does not wait (a relay, a peer without path probes)
  // takes a place now, or none.
  std::optional<Taken> take(Id id, const Peer& peer, Clock::time_point now);

  // A step of a place's handshake; `probed`: its path probes have ended.
  void step(Id id, Clock::time_point now, bool probed);
  // Its handshake ended, with a connection (`established`) or not; a
  // place that gave way is gone already.
  void end(Id id, Clock::time_point now, bool established);
  // A stranger's session of `key` ended without a logon: its prefixes
  // count it as a place that fell silent.
  void ended_without_logon(const std::string& key, Clock::time_point now);
  // Whether a known peer waits (within its share or beyond).
  bool known_waiting() const { return !known_.empty(); }
  int held() const { return static_cast<int>(places_.size()); }
  bool holds(Id id) const { return places_.count(id) > 0; }

  // How long a place may go without a step, and how long it is held in all.
  static std::chrono::milliseconds patience(std::chrono::microseconds round_trip, bool probed);
  static std::chrono::milliseconds life(std::chrono::microseconds round_trip);

 private:
  using Queue = std::set<std::pair<Clock::time_point, Id>>;
  struct Place {
    Peer peer;
    Prefixes prefixes;
    Clock::time_point started, stepped;
    bool probed = false;
  };
  struct Waiter {
    Peer peer;
    Prefixes prefixes;
    Clock::time_point echoed;
    std::chrono::milliseconds patience;
  };
  // A prefix at one level: what it holds, its silences and its turn.
  struct Node {
    int places = 0;         // strangers' places held under it
    int waiting = 0;        // waiters under it
    int known_waiting = 0;  // of them known, whom no prefix's bound holds back
    double silences = 0;    // as of `silenced`
    Clock::time_point silenced{};
    Clock::time_point served{};         // got a place last; never: the epoch
    Clock::time_point waiting_since{};  // its first waiter of now came
    std::set<std::string> children;     // of the next level, with waiters
    Queue waiters;                      // at the last level, by echo
    // What its waiters would take at most were they to fall silent.
    std::multiset<std::chrono::milliseconds> patience;
  };
  struct Census;

  Census census(Clock::time_point now) const;
  // The place that gives way for `peer` (an empty Taken id), or none.
  std::optional<std::optional<Id>> place_for(const Peer& peer, const Prefixes& prefixes,
                                             const Census& census) const;
  std::optional<Taken> known_first(const Census& census, bool all_known);
  // The stranger (or known peer beyond its share) that comes first among
  // the prefixes `names` of `level` and takes a place, or none.
  std::optional<Taken> first_stranger(int level, const std::set<std::string>& names,
                                      const Census& census, Clock::time_point now);
  bool precedence(const Peer& peer, const Census& census) const;
  // The waiter takes the place; the one that gives way goes.
  Taken seat(Id waiter, std::optional<Id> gave_way, Clock::time_point now);
  void hold(Id id, const Peer& peer, const Prefixes& prefixes, Clock::time_point now);
  void give_up(Id id, Clock::time_point now, bool fell_silent);
  void give_way(Id id, Clock::time_point now);
  void fell_silent(const Prefixes& prefixes, Clock::time_point now);
  double silences(const Node& node, Clock::time_point now) const;
  Node& node(int level, const std::string& name);
  void forget_idle(int level);

  const int known_share_;
  std::map<Id, Place> places_;
  std::unordered_map<Id, Waiter> waiters_;
  // Known waiters by account, by echo; strangers' nodes by level and prefix,
  // and the widest prefixes with waiters.
  std::unordered_map<std::string, Queue> known_;
  std::array<std::unordered_map<std::string, Node>, kLevels> nodes_;
  std::set<std::string> roots_;
  // Nothing that lets a waiter in changed since `next` found nobody, until then.
  bool changed_ = true;
  bool strangers_ = true;
  Clock::time_point next_change_{};
};

}  // namespace brevanto::server
