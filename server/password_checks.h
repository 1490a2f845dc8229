#pragma once
// How many password checks the whole server runs at once. Each costs a full
// key derivation (about a fifth of a processor second at the default count);
// a peer that brings a new address to every try is not slowed by the failed
// logons of its addresses, and unbounded it would take every processor and
// keep real users waiting. So at most `slots` checks run at once, at most
// kWaitingPerSlot times as many wait for their turn, and a check beyond those
// is refused at once, before any work is done for it.
//
// The line is fair rather than first come: a user that logged on lately
// from the same address (a "known" peer: its own successful logon, not a
// neighbour's nor another account's from there) goes before strangers, and
// when the line is full a known newcomer takes the place of the latest
// stranger. Strangers keep a share all the same: every kKnownTurnsInRow-th
// turn goes to a stranger when one waits, and a quarter of the waiting
// places stays theirs. Strangers share their turns and places out by network
// (IPv4 /24, IPv6 /56): a newcomer takes the place of the latest waiter of
// the network holding the most places, when that holds at least two more
// than the newcomer's own, and the network with the fewest waiters is served
// first, so that guesses from many addresses of a few networks cannot keep
// everyone else out. Networks take turns: among networks waiting alike, the
// one served longest ago goes first, and a newcomer of a network that came
// to the line longer ago than a waiter's takes that waiter's place (a try the
// full line refused counts only as a network's first coming), so that
// guesses from many networks of one waiter each cannot keep a user of
// another network out either.
//
// Known peers share their precedence by user, not by address: an account
// that logged on from many addresses (an attacker's own) counts as one peer.
// Of the known waiters, the user with the fewest waiting goes first, and a
// known newcomer takes the latest place of the user waiting with the most,
// when that holds at least two more than the newcomer's own user, so that
// one account's logons never take a returning user's place. One account
// holds known_share() of the places at most: its waiters beyond that wait as
// strangers, so that logons from many addresses, cheap once its password is
// remembered, cannot keep new users out either.
//
// A failure costs precedence only where it may be the user's own doing: at
// the address it came from, not at the user's other addresses, and not for a
// password that could not even be deciphered (no client of the user's sends
// one). The first failure there since the user's latest right logon is
// forgiven (a mistyped password, or one guess of a neighbour behind the same
// address); the next ends the user's precedence there until its next right
// logon from there, so that a guesser behind a user's address cannot spend
// the user's precedence on its guesses. The address stays known only through
// the other users that logged on there.
//
// An account whose password failed lately where it is known (a wrong one
// from an address it logged on from: its own doing, or a neighbour's guess
// there) is failing for kFailingFor. Its tries wait behind those of known
// users that are not failing, a returning user who is not failing takes
// the latest of its places when the line is full, and whoever makes room
// takes a failing account's place while one waits, never a returning
// user's, so that an account that fails for itself, however many addresses
// it logged on from, never keeps a returning user out of the line. Being
// known is remembered for kMaxKnown user and address pairs; when they are
// all taken, the account holding the most forgets its oldest first, so that
// one account's logons from ever new addresses never make returning users
// strangers.
// Safe to use from every thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brevanto::server {

class PasswordChecks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWaitingPerSlot = 4;
  // Known turns given in a row while a stranger waits.
  static constexpr int kKnownTurnsInRow = 3;
  // How long a successful logon makes its user and address known.
  static constexpr std::chrono::hours kKnownFor{24};
  // Users and addresses remembered as known at most.
  static constexpr size_t kMaxKnown = 4096;
  // Failures of a user at an address, since its latest right logon there,
  // that leave it known there.
  static constexpr int kFailuresForgiven = 1;
  // How long a failure where it is known marks an account as failing.
  static constexpr std::chrono::seconds kFailingFor{60};

  // Of `places` (at the door, before the logon, in this line), how many one
  // account's known peers may take with precedence; beyond them its peers
  // count as strangers.
  static int known_share(int places) { return std::max(2, places / 8); }

  // Half the processors, at least 2: what the server uses without a setting.
  static int default_slots();

  explicit PasswordChecks(int slots);
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // A running check; its slot is given back when it goes.
  class Turn {
   public:
    explicit Turn(PasswordChecks* owner = nullptr) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    PasswordChecks* owner_;
  };

  // A slot for `user`'s logon from `address_key` (AddressLimits::key_of),
  // after waiting in line until `deadline` at most; an empty turn when the
  // line is full, the deadline passed or a peer with a better claim took the
  // waiting place: refuse the logon as busy.
  Turn take(Clock::time_point deadline, const std::string& address_key = std::string(),
            const std::string& user = std::string());
  // `user` logged on from `address_key`: that user is known there, and the
  // address has logged on lately.
  void logged_on(const std::string& address_key, const std::string& user);
  // `user`'s logon from `address_key` failed; `deciphered`: its password
  // could be deciphered (a wrong one). Where it was known there, it may no
  // longer be (above).
  void failed(const std::string& address_key, const std::string& user, bool deciphered = true);
  // Whether `user` logged on from `address_key` lately.
  bool knows(const std::string& address_key, const std::string& user);
  // Whether any user logged on from that address lately.
  bool knows_address(const std::string& address_key);
  // The user whose logon made the address known (the latest), or empty.
  std::string account_of(const std::string& address_key);
  // Whether `user`'s password failed lately where the user is known.
  bool failing(const std::string& user);
  // Checks waiting for their turn now.
  int waiting();
  // The server stops: every waiter is refused, and so is every later take.
  void stop();

 private:
  using Stamps = std::unordered_map<std::string, Clock::time_point>;
  struct Waiter {
    std::string network;
    std::string user;  // of a known waiter
    // When its network came to the line before (the epoch: never).
    Clock::time_point came_before;
    bool known = false;
    // Its user's password failed lately where the user is known.
    bool failing = false;
    bool pushed_out = false;
  };
  void give_back();
  bool knows_locked(const std::string& key, Clock::time_point now);  // mutex_ held
  // When `stamps` last saw the network; the epoch when never.
  static Clock::time_point stamp_of(const Stamps& stamps, const std::string& network);
  static void stamp(Stamps& stamps, const std::string& network);
  static std::string pair_key(const std::string& address_key, const std::string& user);
  // Makes room in the full line for a newcomer: whether it may wait.
  bool make_room(const Waiter& newcomer);  // mutex_ held
  // The waiter whose turn comes next, or end().
  std::list<Waiter>::iterator next();  // mutex_ held
  // Known waiters of each user now.
  std::unordered_map<std::string, int> known_per_user() const;  // mutex_ held
  // Makes room in known_ for an address and a pair: the expired go, then
  // the oldest pairs of the user holding the most. mutex_ held.
  void bound_known(Clock::time_point now);
  // `user` is known at `address_key` no longer; the address stays known
  // through another user known there. mutex_ held.
  void forget_pair(const std::string& address_key, const std::string& user, Clock::time_point now);
  bool failing_locked(const std::string& user, Clock::time_point now);  // mutex_ held

  const int slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int known_run_ = 0;  // known turns given in a row
  bool stopped_ = false;
  // When each network last had a turn, and last came to the line (kMaxKnown
  // networks at most each).
  Stamps served_;
  Stamps came_;
  std::list<Waiter> line_;                                    // in order of arrival
  std::unordered_map<std::string, Clock::time_point> known_;  // address or user and address: until
  // The user that made each known address known, its latest logon there.
  std::unordered_map<std::string, std::string> accounts_;
  // Failures forgiven to known user and address pairs since their latest right logon.
  std::unordered_map<std::string, int> forgiven_;
  // Users whose password failed where they are known: until when they count as failing.
  std::unordered_map<std::string, Clock::time_point> failing_;
};

}  // namespace brevanto::server
