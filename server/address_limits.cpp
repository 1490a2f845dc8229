/*
 * Counts connections, log-on tries and sessions by address key, a text that key_of makes from a
 * socket address. Connections and tries share one entry per key, while sessions are counted apart,
 * by user and by key. Tries return with time, worked out when an entry is looked up or swept
 * rather than by a timer. The counting methods hold mutex_ throughout, and find, refill and
 * forget_idle rely on that. Each successful open needs one matching close.
 */
#include "server/address_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace brevanto::server {

// Five tries in a window of 60000 ms give 5 / 60 tries per second, so one comes back every 12
// seconds.
AddressLimits::AddressLimits(int max_connections, int max_failed_logons,
                             std::chrono::milliseconds failed_logon_window,
                             int max_connections_per_user)
    : max_connections_(max_connections),
      max_sessions_per_user_(max_connections_per_user),
      max_tries_(max_failed_logons),
      tries_per_second_(max_failed_logons /
                        std::chrono::duration<double>(failed_logon_window).count()) {}

std::string AddressLimits::key_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return text;
  }
  if (address.ss_family != AF_INET6) return "?";
  in6_addr v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  // An IPv4 client on an IPv6 socket gets the key it would have on an IPv4 one. Without this, all
  // such clients would share one key, as their first eight bytes are zero.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  // One host can usually choose freely among the addresses of its /64, so the lower eight bytes
  // are cleared to count them as one.
  std::memset(&v6.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

std::string AddressLimits::network_of(const std::string& key) {
  char text[INET6_ADDRSTRLEN] = "?";
  in_addr v4{};
  if (inet_pton(AF_INET, key.c_str(), &v4) == 1) {
    v4.s_addr &= htonl(0xFFFFFF00u);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/24";
  }
  in6_addr v6{};
  const auto slash = key.find('/');
  if (inet_pton(AF_INET6, key.substr(0, slash).c_str(), &v6) == 1) {
    std::memset(&v6.s6_addr[7], 0, 9);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/56";
  }
  return key;
}

void AddressLimits::refill(Entry& entry, Clock::time_point now) const {
  double seconds = std::chrono::duration<double>(now - entry.updated).count();
  // With 5 tries per 60 seconds, an empty entry holds 2.5 after 30 seconds; the cap keeps a long
  // pause from saving up more than the maximum.
  entry.tries = std::min(max_tries_, entry.tries + seconds * tries_per_second_);
  entry.updated = now;
}

AddressLimits::Entry* AddressLimits::find(const std::string& key, Clock::time_point now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  refill(found->second, now);
  return &found->second;
}

// An entry with no connection and every try back tells nothing: drop it.
void AddressLimits::forget_idle(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    refill(it->second, now);
    if (it->second.connections == 0 && it->second.tries >= max_tries_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // With 3000 entries left, the next sweep waits for 6000, so a table of busy addresses is not
  // walked for each new one.
  prune_at_ = std::max<size_t>(1024, 2 * entries_.size());
}

bool AddressLimits::open_connection(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Clock::now();
  Entry* entry = find(key, now);
  if (entry == nullptr) {
    if (entries_.size() >= prune_at_) forget_idle(now);
    if (entries_.size() >= kMaxAddresses) return false;
    entry = &entries_[key];
    entry->tries = max_tries_;
    entry->updated = now;
  }
  // A refusal counts nothing, so a close_connection after it would take off another connection of
  // the same key.
  if (entry->connections >= max_connections_) return false;
  ++entry->connections;
  return true;
}

void AddressLimits::close_connection(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Clock::now();
  Entry* entry = find(key, now);
  if (entry == nullptr) return;
  if (entry->connections > 0) --entry->connections;
  // An entry with tries missing outlives its last connection; erasing it would give a client all
  // its tries back by reconnecting.
  if (entry->connections == 0 && entry->tries >= max_tries_) entries_.erase(key);
}

bool AddressLimits::open_session(const std::string& user, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& held = sessions_per_user_[user];
  if (max_sessions_per_user_ > 0 && held >= max_sessions_per_user_) {
    if (held == 0) sessions_per_user_.erase(user);
    return false;
  }
  ++held;
  ++sessions_per_address_[key];
  return true;
}

void AddressLimits::close_session(const std::string& user, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto drop = [](std::unordered_map<std::string, int>& counts, const std::string& name) {
    auto found = counts.find(name);
    // Erased at zero, because holds_session only asks whether the key is there.
    if (found != counts.end() && --found->second <= 0) counts.erase(found);
  };
  drop(sessions_per_user_, user);
  drop(sessions_per_address_, key);
}

bool AddressLimits::holds_session(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_per_address_.count(key) > 0;
}

bool AddressLimits::may_log_on(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = find(key, Clock::now());
  return entry == nullptr || entry->tries >= 1;
}

bool AddressLimits::take_logon_try(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Clock::now();
  Entry* entry = find(key, now);
  if (entry == nullptr) {
    // Only a connection that is no longer counted gets here; count its try.
    if (entries_.size() >= kMaxAddresses) return false;
    entry = &entries_[key];
    entry->tries = max_tries_;
    entry->updated = now;
  }
  // Checked and taken under one lock, so two log-ons at once cannot both use the last try. A
  // refilling 0.9 is not yet a try.
  if (entry->tries < 1) return false;
  entry->tries -= 1;
  return true;
}

void AddressLimits::return_logon_try(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = find(key, Clock::now());
  if (entry != nullptr) entry->tries = std::min(max_tries_, entry->tries + 1);
}

}  // namespace brevanto::server
