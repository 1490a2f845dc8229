#pragma once
// How many password checks the whole server runs at once. Each costs a full
// key derivation (about a fifth of a processor second at the default count);
// a peer that brings a new address to every try is not slowed by the failed
// logons of its addresses, and unbounded it would take every processor and
// keep real users waiting. So at most `slots` checks run at once, at most
// kWaitingPerSlot times as many wait for their turn, and a check beyond those
// is refused at once, before any work is done for it.
//
// The line is fair rather than first come: a peer whose address or network
// logged on lately (a "known" peer) goes before strangers, and when the line
// is full a known newcomer takes the place of the latest stranger. Strangers
// share the waiting places out by network (IPv4 /24, IPv6 /56): a newcomer
// takes the place of the latest waiter of the network holding the most
// places, when that holds at least two more than the newcomer's own, and the
// network with the fewest waiters is served first, so that guesses from many
// addresses of a few networks cannot keep everyone else out.
// Safe to use from every thread.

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
  // How long a successful logon makes its address and network known.
  static constexpr std::chrono::hours kKnownFor{24};
  // Addresses and networks remembered as known at most.
  static constexpr size_t kMaxKnown = 4096;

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

  // A slot for a peer of `address_key` (AddressLimits::key_of), after
  // waiting in line until `deadline` at most; an empty turn when the line is
  // full, the deadline passed or a peer with a better claim took the waiting
  // place: refuse the logon as busy.
  Turn take(Clock::time_point deadline, const std::string& address_key = std::string());
  // A peer of `address_key` logged on: its address and network are known.
  void logged_on(const std::string& address_key);
  // Whether a peer of `address_key` is known.
  bool knows(const std::string& address_key);
  // Whether that very address (not only its network) logged on lately.
  bool knows_address(const std::string& address_key);
  // Checks waiting for their turn now.
  int waiting();

 private:
  struct Waiter {
    std::string network;
    bool known = false;
    bool pushed_out = false;
  };
  void give_back();
  bool knows_locked(const std::string& key, Clock::time_point now);  // mutex_ held
  // Makes room in the full line for a newcomer: whether it may wait.
  bool make_room(const Waiter& newcomer);  // mutex_ held
  // The waiter whose turn comes next, or end().
  std::list<Waiter>::iterator next();  // mutex_ held

  const int slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  std::list<Waiter> line_;                                    // in order of arrival
  std::unordered_map<std::string, Clock::time_point> known_;  // address or network: until
};

}  // namespace brevanto::server
