#pragma once
// Limits per peer address, checked before any expensive work: how many
// connections one address may hold at once, and how many failed logons it may
// have before it must wait (a token bucket: max_failed_logons tries, one more
// every failed_logon_window / max_failed_logons). IPv6 peers count by their
// /64 network, which one host usually holds whole; IPv4-mapped IPv6 addresses
// count as IPv4. Also how many logged-on connections one user may hold at
// once, so that one account (an attacker's own) cannot hold every place of
// the server. Safe to use from every connection's thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brevanto::server {

class AddressLimits {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses tracked at once; a new one beyond them is refused.
  static constexpr size_t kMaxAddresses = 100000;

  // `max_connections_per_user`: 0 for no bound.
  AddressLimits(int max_connections, int max_failed_logons,
                std::chrono::milliseconds failed_logon_window, int max_connections_per_user = 0);

  // The key under which a peer address counts.
  static std::string key_of(const sockaddr_storage& address);
  // The network of a key of key_of: "a.b.c.0/24" for IPv4, the /56 for IPv6
  // ("2001:db8:0:ab00::/56"), which one site usually holds whole; the key
  // itself when it is neither.
  static std::string network_of(const std::string& key);

  // Counts a new connection of the address; false, and nothing counted, when
  // the address holds its maximum already.
  bool open_connection(const std::string& key);
  void close_connection(const std::string& key);

  // Counts a logged-on connection of `user` from the address; false, and
  // nothing counted, when the user holds its maximum already.
  bool open_session(const std::string& user, const std::string& key);
  void close_session(const std::string& user, const std::string& key);
  // Whether the address holds a logged-on connection now.
  bool holds_session(const std::string& key);

  // Whether the address has a logon try left, without taking it.
  bool may_log_on(const std::string& key);
  // Takes a try before a password is checked; false when none is left.
  bool take_logon_try(const std::string& key);
  // Gives a try back: the logon succeeded or its check could not run.
  void return_logon_try(const std::string& key);

 private:
  struct Entry {
    int connections = 0;
    double tries = 0;
    Clock::time_point updated;
  };
  Entry* find(const std::string& key, Clock::time_point now);
  void refill(Entry& entry, Clock::time_point now) const;
  void forget_idle(Clock::time_point now);

  const int max_connections_;
  const int max_sessions_per_user_;
  const double max_tries_;
  const double tries_per_second_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, int> sessions_per_user_;
  std::unordered_map<std::string, int> sessions_per_address_;
  size_t prune_at_ = 1024;
};

}  // namespace brevanto::server
