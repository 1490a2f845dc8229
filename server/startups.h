#pragma once
// The places of the whole server for connections that have not logged on
// yet ("startups"): TCP connections, the channels inside HTTP tunnels and UDP
// control sessions, from their acceptance to their logon. Per-address caps
// alone do not bound them: a peer with many addresses (a botnet, or the
// 16 million of 127.0.0.0/8 on one host) holds as many places as it likes.
//
// Under pressure, from `start` places on:
// - like sshd's MaxStartups, a newcomer from an address that already holds
//   a place would be refused with a probability that rises from `rate`
//   percent at `start` to 100 at `full`; at `full` every newcomer would be.
//   An address without a place is only refused at `full`;
// - such a newcomer instead takes the place of a connection that has made no
//   progress for a while, which is shut down. Progress is a completed
//   protocol step (a whole line, a whole TLS flight: whatever the server
//   answers), not a byte, so that a peer sending a byte now and then makes
//   none. "A while" is measured in round trips of the peer (its latest reply
//   time, at least the path's: kSilentRoundTrips of them, kMinSilence at
//   least, for the peer's own part of a step, kMaxSilence at most; its
//   first step, which costs it nothing, two of the path's round trips,
//   kFirstStepGrace at least), and
//   counts from the server's last answer, only while the server waits for
//   the peer: a peer whose step the server is still working on (a TLS flight
//   on a busy machine, its password check), or that waits for the answer to
//   cross a long path, is not silent; nor is one whose bytes wait unread in
//   its socket. Connections that sent nothing at all go first, then those of
//   the address holding the most places, then those longest without a step;
//   a newcomer whose address holds places takes one only from an address
//   holding at least two more, so that a flood from a few addresses never
//   pushes out a peer whose address holds one. Nobody is pushed out for a
//   newcomer that would have been admitted anyway;
// - a connection's whole life before its logon is bounded by its path: the
//   time the server spent waiting for it (until its reply reached this host,
//   not until a busy server read it), summed over every step, beyond
//   kLifeRoundTrips of the path's round trip (kMinLife at least) makes it
//   give way like a silent one, so that a peer finishing each step just in
//   time holds its place no longer than a real logon across that path takes;
// - a known newcomer (its address logged on lately, or holds a logged-on
//   connection: an engine's data channel) is never refused for places that
//   strangers hold: it takes a silent stranger's place first, else the
//   latest stranger's that the server is not working for. Known places give
//   way to strangers only when silent. Being known is shared by account (the
//   user whose logon made the address known), not by address: a known
//   newcomer also takes the silent place of another account that holds at
//   least two more known places than its own, so that one account holding
//   silent connections from many addresses (an attacker's own) never keeps
//   a returning user out. One account holds PasswordChecks::known_share()
//   of the places as known at its other addresses at most; its newcomers
//   beyond that come as strangers, so that it never keeps a new user out
//   either. Before its logon a connection shows its address, not its user:
//   the places of one address count against that address (its connection
//   limit), never against the account's share, so that a neighbour behind
//   the user's address (a shared NAT) holding connections there does not
//   make the user's own connections strangers.
// Safe to use from every thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace brevanto::server {

class Startups {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinSilence{250};
  static constexpr std::chrono::milliseconds kMaxSilence{3000};
  // Patience for the first step: twice the path's round trip, at least this
  // (and at most the patience of a later step).
  static constexpr std::chrono::milliseconds kFirstStepGrace{100};
  static constexpr int kSilentRoundTrips = 4;
  // The whole logon takes about five of the path's round trips; the floor
  // leaves room for the peer's own work on a busy machine.
  static constexpr int kLifeRoundTrips = 12;
  static constexpr std::chrono::milliseconds kMinLife{3000};
  static constexpr std::chrono::milliseconds kMaxLife{20000};

  // Who asks for a place (value-initialised: neither).
  struct Newcomer {
    // Its address logged on lately or holds a logged-on connection.
    bool known;
    // Every connection the server serves at once is taken: admitted only
    // in the place of one that gives way.
    bool make_room;
    // The user whose logon made it known; empty: its address stands for it.
    // Set without `known` for a known peer beyond its account's share: no
    // precedence, yet that account's places stay its own.
    std::string account;
  };
  // Why admit() refused.
  enum class Refusal {
    none,
    by_chance,  // the early refusal of an address holding places: refuse it now
    no_room,    // nobody may give way yet: the newcomer may wait for one who will
  };

  // One connection's place. It is given back by leave() (idempotent), at the
  // latest when the last reference goes; after either, it is no longer shut
  // down for a newcomer, so the socket may be closed.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // The peer sent something (not yet a step).
    void heard();
    // The peer completed a protocol step.
    void stepped() {
      stepped_once_ = true;
      last_step_ = now();
    }
    // The server sent the peer something: the peer completed the step it
    // answers, and now needs a round trip for its next one.
    void answered();
    // Whether the server waits for the peer's bytes (else it works on what
    // came): only while it waits can the peer be silent.
    void set_awaiting(bool awaiting);
    // The server is working for the peer (its password check): not silent meanwhile.
    void set_busy(bool busy);
    void leave();
    // Given back: logged on (or ended) rather than pushed out.
    bool left() const { return left_; }
    // Pushed out for a known newcomer while it was not silent: no fault of its own.
    bool made_room() const { return made_room_; }

   private:
    friend class Startups;
    Place(Startups& owner, int socket, std::string address_key, bool udp, bool known,
          std::string account);
    static Clock::rep now() { return Clock::now().time_since_epoch().count(); }
    // How long the peer may go without a step before it counts as silent.
    Clock::duration patience(Clock::duration min_silence) const;
    // Whether the server has waited for the peer longer than its path allows
    // for the whole logon.
    bool outlived(Clock::rep at, Clock::duration min_life) const;
    bool has_unread() const;
    Clock::rep replied_at(Clock::rep at) const;
    Startups& owner_;
    const int socket_;
    const std::string key_;
    const bool udp_;
    const bool known_;
    const std::string account_;  // a known place's
    const Clock::rep arrived_;
    std::atomic<Clock::rep> last_step_;
    std::atomic<Clock::rep> answered_at_{0};  // awaiting the peer's reply since; 0: not
    // The peer's latest reply time, at least the path's; 0: unknown.
    std::atomic<Clock::rep> round_trip_{0};
    Clock::rep path_round_trip_ = 0;  // the kernel's (TCP); 0: unknown
    std::atomic<bool> heard_anything_{false};
    std::atomic<bool> stepped_once_{false};
    std::atomic<bool> awaiting_{true};  // a new connection waits for its first line
    // Time waited for the peer in earlier waits, and since when in this one.
    std::atomic<Clock::rep> awaited_{0};
    std::atomic<Clock::rep> awaiting_since_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> left_{false};
    std::atomic<bool> made_room_{false};
    bool listed_ = true;  // guarded by the owner's mutex
  };

  // `min_silence`: how long a peer must have been silent to give its place
  // up; `min_life`: the least time before its logon the server waits for a peer.
  Startups(int start, int rate, int full, std::chrono::milliseconds min_silence = kMinSilence,
           std::chrono::milliseconds min_life = kMinLife);
  Startups(const Startups&) = delete;
  Startups& operator=(const Startups&) = delete;

  // A place for a new connection of `address_key` on `socket` (which is shut
  // down should a newcomer take the place), or null: refuse it as busy.
  // *pushed_out tells whether a silent connection gave its place up for it,
  // *refusal why it was refused.
  std::shared_ptr<Place> admit(int socket, const std::string& address_key, bool udp,
                               bool* pushed_out = nullptr, Newcomer newcomer = Newcomer{},
                               Refusal* refusal = nullptr);
  // Shuts down a connection of a UDP session so that a new UDP session finds
  // room: whether one went. A silent one, under pressure; for a `known`
  // newcomer, when none is silent, the latest stranger's, even one whose
  // password the server checks (a known peer is never refused for
  // strangers' sessions).
  bool push_out_udp(bool known);
  // UDP places of strangers (and of known peers beyond their share) now.
  int udp_strangers();
  // Places taken now.
  int count();
  // How many more known places `account` may take at `address_key` (none
  // when at most 0): its share less what it holds at its other addresses.
  int known_room(const std::string& account, const std::string& address_key);

 private:
  void remove(Place& place);  // mutex_ held
  // `outlived_too`: a connection whose life outran its path gives way as well.
  Place* victim(const std::string& newcomer, bool udp_only, bool known, const std::string& account,
                bool outlived_too);                         // mutex_ held
  void push_out(Place& place);                              // mutex_ held
  int known_room_locked(const std::string& account,
                        const std::string& address_key) const;  // mutex_ held

  const int start_, rate_, full_;
  const std::chrono::milliseconds min_silence_;
  const std::chrono::milliseconds min_life_;
  const int known_share_;  // known places of one account at most
  std::mutex mutex_;
  std::vector<Place*> places_;
  std::unordered_map<std::string, int> per_address_;
  int udp_strangers_ = 0;
  std::unordered_map<std::string, int> per_account_;  // known places
  // Known places of each account at each address ("<account>\n<address>").
  std::unordered_map<std::string, int> per_account_address_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace brevanto::server
