#include "server/udp_waiting_room.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

namespace brevanto::server {

namespace {

// Prefixes remembered at each level (their silences and turns) at most;
// beyond them the half of those without places or waiters that was active
// longest ago is forgotten. Each level forgets only its own: a flood of
// fresh /48s pushes out other /48s, never the /32 they come from.
constexpr size_t kMaxNodes = 4096;
// A prefix's silences below this count for nothing (a lone silence after
// four half-lives) and are forgotten.
constexpr double kSilenceForgotten = 1.0 / 16;

// A known peer's account holds places at an address under this key (an
// account holds no line feed).
std::string account_at(const std::string& account, const std::string& key) {
  return account + "\n" + key;
}

int count_of(const std::unordered_map<std::string, int>& counts, const std::string& name) {
  auto found = counts.find(name);
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

// The places held now, as a waiter's chances are judged.
struct UdpWaitingRoom::Census {
  struct Held {
    Id id;
    const Place* place;
    bool silent;
    bool outlived;
  };
  Clock::time_point now;
  std::vector<Held> held;
  // Places by address (all), by account and by account and address (known ones).
  std::unordered_map<std::string, int> per_address, per_account, per_account_at;
  bool gives_way = false;  // some place is silent or outlived itself
};

UdpWaitingRoom::UdpWaitingRoom(int known_share) : known_share_(known_share) {}

UdpWaitingRoom::Prefixes UdpWaitingRoom::prefixes_of(const std::string& key) {
  char text[INET6_ADDRSTRLEN] = "";
  in_addr v4{};
  if (inet_pton(AF_INET, key.c_str(), &v4) == 1) {
    auto prefix = [&](int bits) {
      in_addr masked{};
      masked.s_addr = htonl(ntohl(v4.s_addr) & ~((1u << (32 - bits)) - 1));
      inet_ntop(AF_INET, &masked, text, sizeof text);
      return std::string(text) + "/" + std::to_string(bits);
    };
    return {prefix(16), prefix(16), prefix(24), key};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, key.substr(0, key.find('/')).c_str(), &v6) == 1) {
    auto prefix = [&](int bits) {
      in6_addr masked = v6;
      std::memset(&masked.s6_addr[bits / 8], 0, 16 - bits / 8);
      inet_ntop(AF_INET6, &masked, text, sizeof text);
      return std::string(text) + "/" + std::to_string(bits);
    };
    return {prefix(32), prefix(48), prefix(56), key};
  }
  return {key, key, key, key};
}

std::chrono::milliseconds UdpWaitingRoom::patience(std::chrono::microseconds round_trip,
                                                   bool probed) {
  const auto trip = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip);
  const auto patience = std::clamp(trip * kSilentRoundTrips, kMinSilence, kMaxSilence);
  return probed ? patience : patience + kProbeEchoWait;
}

std::chrono::milliseconds UdpWaitingRoom::life(std::chrono::microseconds round_trip) {
  const auto trip = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip);
  return std::clamp(trip * kLifeRoundTrips, kMinLife, kMaxLife);
}

UdpWaitingRoom::Node& UdpWaitingRoom::node(int level, const std::string& name) {
  auto& nodes = nodes_[level];
  auto found = nodes.find(name);
  if (found != nodes.end()) return found->second;
  forget_idle(level);
  return nodes[name];
}

void UdpWaitingRoom::forget_idle(int level) {
  auto& nodes = nodes_[level];
  if (nodes.size() < kMaxNodes) return;
  auto active = [](const Node& n) { return std::max(n.silenced, n.served); };
  std::vector<Clock::time_point> times;
  for (const auto& [name, n] : nodes)
    if (n.places == 0 && n.waiting == 0) times.push_back(active(n));
  if (times.empty()) return;
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  const auto median = times[times.size() / 2];
  std::erase_if(nodes, [&](const auto& entry) {
    const Node& n = entry.second;
    return n.places == 0 && n.waiting == 0 && active(n) <= median;
  });
}

double UdpWaitingRoom::silences(const Node& n, Clock::time_point now) const {
  if (n.silences <= 0) return 0;
  const double halves = std::chrono::duration<double>(now - n.silenced) / kSilenceHalfLife;
  const double left = n.silences * std::exp2(-halves);
  return left < kSilenceForgotten ? 0 : left;
}

void UdpWaitingRoom::fell_silent(const Prefixes& prefixes, Clock::time_point now) {
  for (int level = 0; level < kLevels; ++level) {
    Node& n = node(level, prefixes[level]);
    n.silences = silences(n, now) + 1;
    n.silenced = now;
  }
}

void UdpWaitingRoom::ended_without_logon(const std::string& key, Clock::time_point now) {
  fell_silent(prefixes_of(key), now);
  changed_ = true;
}

void UdpWaitingRoom::wait(Id id, const Peer& peer, Clock::time_point echoed) {
  leave(id);
  Waiter w{peer, prefixes_of(peer.key), echoed, patience(peer.round_trip, false)};
  if (peer.known) known_[peer.account].insert({echoed, id});
  for (int level = 0; level < kLevels; ++level) {
    Node& n = node(level, w.prefixes[level]);
    n.known_waiting += peer.known;
    n.patience.insert(w.patience);
    if (n.waiting++ > 0) continue;
    n.waiting_since = echoed;
    if (level == 0)
      roots_.insert(w.prefixes[0]);
    else
      nodes_[level - 1][w.prefixes[level - 1]].children.insert(w.prefixes[level]);
  }
  nodes_[kLevels - 1][w.prefixes.back()].waiters.insert({echoed, id});
  waiters_.emplace(id, std::move(w));
  changed_ = true;
}

void UdpWaitingRoom::leave(Id id) {
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return;
  const Waiter& w = found->second;
  if (w.peer.known) {
    auto queue = known_.find(w.peer.account);
    queue->second.erase({w.echoed, id});
    if (queue->second.empty()) known_.erase(queue);
  }
  nodes_[kLevels - 1][w.prefixes.back()].waiters.erase({w.echoed, id});
  for (int level = kLevels - 1; level >= 0; --level) {
    Node& n = nodes_[level][w.prefixes[level]];
    n.known_waiting -= w.peer.known;
    n.patience.erase(n.patience.find(w.patience));
    if (--n.waiting > 0) continue;
    if (level == 0)
      roots_.erase(w.prefixes[0]);
    else
      nodes_[level - 1][w.prefixes[level - 1]].children.erase(w.prefixes[level]);
  }
  waiters_.erase(found);
}

void UdpWaitingRoom::hold(Id id, const Peer& peer, const Prefixes& prefixes,
                          Clock::time_point now) {
  places_[id] = Place{peer, prefixes, now, now, false};
  if (!peer.known) {
    for (int level = 0; level < kLevels; ++level) {
      Node& n = node(level, prefixes[level]);
      ++n.places;
      n.served = now;
    }
  }
  changed_ = true;
}

void UdpWaitingRoom::give_up(Id id, Clock::time_point now, bool fell) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  const Place& p = found->second;
  if (!p.peer.known) {
    for (int level = 0; level < kLevels; ++level) --nodes_[level][p.prefixes[level]].places;
    if (fell) fell_silent(p.prefixes, now);
  }
  places_.erase(found);
  changed_ = true;
}

void UdpWaitingRoom::give_way(Id id, Clock::time_point now) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  // A place that goes silent or outlived marks its prefixes; one a known
  // newcomer took while it still stepped does not.
  const Place& p = found->second;
  give_up(id, now,
          now - p.stepped >= patience(p.peer.round_trip, p.probed) ||
              now - p.started >= life(p.peer.round_trip));
}

void UdpWaitingRoom::step(Id id, Clock::time_point now, bool probed) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  found->second.stepped = now;
  found->second.probed = found->second.probed || probed;
  // Its silence comes later now, or sooner without the probes' allowance.
  changed_ = true;
}

void UdpWaitingRoom::end(Id id, Clock::time_point now, bool established) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  const Place& p = found->second;
  const auto trip = std::chrono::duration_cast<std::chrono::milliseconds>(p.peer.round_trip);
  const bool dawdled = now - p.started > std::max(trip * kDawdleRoundTrips, kMinDawdle);
  give_up(id, now, !established || dawdled);
}

UdpWaitingRoom::Census UdpWaitingRoom::census(Clock::time_point now) const {
  Census c;
  c.now = now;
  for (const auto& [id, p] : places_) {
    const bool silent = now - p.stepped >= patience(p.peer.round_trip, p.probed);
    const bool outlived = now - p.started >= life(p.peer.round_trip);
    c.held.push_back({id, &p, silent, outlived});
    c.gives_way = c.gives_way || silent || outlived;
    ++c.per_address[p.peer.key];
    if (!p.peer.known) continue;
    ++c.per_account[p.peer.account];
    ++c.per_account_at[account_at(p.peer.account, p.peer.key)];
  }
  return c;
}

bool UdpWaitingRoom::precedence(const Peer& peer, const Census& c) const {
  return peer.known && count_of(c.per_account, peer.account) -
                               count_of(c.per_account_at, account_at(peer.account, peer.key)) <
                           known_share_;
}

std::optional<std::optional<UdpWaitingRoom::Id>> UdpWaitingRoom::place_for(const Peer& peer,
                                                                           const Prefixes& prefixes,
                                                                           const Census& c) const {
  // A stranger whose prefix holds as many places as it may makes room only
  // among its own, in the narrowest such prefix.
  int full = -1;
  for (int level = 0; level < kLevels && !peer.known; ++level) {
    if (kPlacesPerPrefix[level] == 0) continue;
    auto found = nodes_[level].find(prefixes[level]);
    if (found != nodes_[level].end() && found->second.places >= kPlacesPerPrefix[level])
      full = level;
  }
  if (full < 0 && held() < kMaxPlaces) return std::optional<Id>();
  const int own =
      peer.known ? count_of(c.per_account, peer.account) : count_of(c.per_address, peer.key);
  // An account's share counts its places at its other addresses: what its
  // address holds counts against the address.
  const int elsewhere =
      peer.known ? own - count_of(c.per_account_at, account_at(peer.account, peer.key)) : 0;
  using Rank = std::tuple<bool, bool, int, Clock::rep>;  // larger goes first
  const Census::Held* giving_way = nullptr;
  Rank giving_way_rank{};
  // A known newcomer's fallback: the stranger of the crowd that holds the
  // most and fell silent the most, widest prefix first, the latest of it.
  // Not simply the latest stranger: that is the one the ranking just let in.
  using Crowd = std::array<std::pair<int, double>, kLevels>;
  auto crowd = [&](const Place& s) {
    Crowd ranks{};
    for (int level = 0; level < kLevels; ++level) {
      const Node& n = nodes_[level].at(s.prefixes[level]);
      ranks[level] = {n.places, silences(n, c.now)};
    }
    return std::make_pair(ranks, s.started);
  };
  const Census::Held* crowded_stranger = nullptr;
  for (const Census::Held& h : c.held) {
    const Place& s = *h.place;
    if (full >= 0 && (s.peer.known || s.prefixes[full] != prefixes[full])) continue;
    const bool both_known = peer.known && s.peer.known;
    const int count =
        both_known ? count_of(c.per_account, s.peer.account) : count_of(c.per_address, s.peer.key);
    if (!h.outlived) {
      // Within its life a place goes only when silent, and not to a newcomer
      // whose account (or address) holds about as many: one account's flood
      // never pushes out another's peer.
      if (both_known && (s.peer.account == peer.account || count < own + 2)) continue;
      if (!peer.known && own > 0 && count < own + 2) continue;
      if (peer.known && !s.peer.known && elsewhere < known_share_ &&
          (!crowded_stranger || crowd(s) > crowd(*crowded_stranger->place)))
        crowded_stranger = &h;
      if (!h.silent) continue;
    }
    const Rank rank{!s.peer.known, h.silent, count, -s.stepped.time_since_epoch().count()};
    if (!giving_way || rank > giving_way_rank) {
      giving_way = &h;
      giving_way_rank = rank;
    }
  }
  if (!giving_way) giving_way = crowded_stranger;
  if (!giving_way) return std::nullopt;
  return std::optional<Id>(giving_way->id);
}

UdpWaitingRoom::Taken UdpWaitingRoom::seat(Id id, std::optional<Id> gave_way,
                                           Clock::time_point now) {
  const Waiter w = waiters_.at(id);
  leave(id);
  if (gave_way) give_way(*gave_way, now);
  hold(id, w.peer, w.prefixes, now);
  return {id, gave_way};
}

std::optional<UdpWaitingRoom::Taken> UdpWaitingRoom::take(Id id, const Peer& peer,
                                                          Clock::time_point now) {
  const Prefixes prefixes = prefixes_of(peer.key);
  const auto place = place_for(peer, prefixes, census(now));
  if (!place) return std::nullopt;
  if (*place) give_way(**place, now);
  hold(id, peer, prefixes, now);
  return Taken{id, *place};
}

std::optional<UdpWaitingRoom::Taken> UdpWaitingRoom::next(Clock::time_point now, bool strangers) {
  if (waiters_.empty()) return std::nullopt;
  if (!changed_ && strangers == strangers_ && now < next_change_) return std::nullopt;
  changed_ = false;
  strangers_ = strangers;
  const Census c = census(now);
  // Until a place falls silent or outlives itself nothing opens by itself.
  next_change_ = Clock::time_point::max();
  for (const Census::Held& h : c.held) {
    const Place& p = *h.place;
    for (auto at :
         {p.stepped + patience(p.peer.round_trip, p.probed), p.started + life(p.peer.round_trip)})
      if (at > now) next_change_ = std::min(next_change_, at);
  }
  if (auto taken = known_first(c, !strangers)) return taken;
  if (!strangers || (held() >= kMaxPlaces && !c.gives_way)) return std::nullopt;
  return first_stranger(0, roots_, c, now);
}

std::optional<UdpWaitingRoom::Taken> UdpWaitingRoom::known_first(const Census& c, bool all_known) {
  // Known peers within their account's share, of the account holding the
  // fewest places, by echo; with `all_known` the others after them.
  std::vector<std::tuple<bool, int, Clock::time_point, Id>> order;
  for (const auto& [account, queue] : known_) {
    const int holds = count_of(c.per_account, account);
    for (const auto& [echoed, id] : queue) {
      const bool first = precedence(waiters_.at(id).peer, c);
      if (first || all_known) order.emplace_back(!first, first ? holds : 0, echoed, id);
    }
  }
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) {
    const Id id = std::get<3>(entry);
    const Waiter& w = waiters_.at(id);
    if (auto place = place_for(w.peer, w.prefixes, c)) return seat(id, *place, c.now);
  }
  return std::nullopt;
}

std::optional<UdpWaitingRoom::Taken> UdpWaitingRoom::first_stranger(
    int level, const std::set<std::string>& names, const Census& c, Clock::time_point now) {
  // Smaller goes first: the places it holds, its silences lately, the
  // shortest patience of its waiters, its turn.
  using Rank =
      std::tuple<int, double, std::chrono::milliseconds, Clock::time_point, const std::string*>;
  std::vector<Rank> order;
  order.reserve(names.size());
  for (const std::string& name : names) {
    const Node& n = nodes_[level].at(name);
    order.emplace_back(n.places, silences(n, now), *n.patience.begin(),
                       std::max(n.served, n.waiting_since), &name);
  }
  std::sort(order.begin(), order.end(), [](const Rank& a, const Rank& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a),
                    *std::get<4>(a)) < std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b),
                                                std::get<3>(b), *std::get<4>(b));
  });
  const int bound = kPlacesPerPrefix[level];
  for (const Rank& rank : order) {
    const std::string& name = *std::get<4>(rank);
    const Node& n = nodes_[level].at(name);
    if (bound > 0 && n.places >= bound && n.known_waiting == 0) {
      // Its strangers take places only of their own that give way.
      const bool own_gives_way = std::any_of(c.held.begin(), c.held.end(), [&](const auto& h) {
        return !h.place->peer.known && h.place->prefixes[level] == name && (h.silent || h.outlived);
      });
      if (!own_gives_way) continue;
    }
    if (level + 1 < kLevels) {
      if (auto taken = first_stranger(level + 1, n.children, c, now)) return taken;
      continue;
    }
    // An address: its strangers stand alike, the earliest echo first.
    bool strangers_tried = false;
    for (const auto& [echoed, id] : n.waiters) {
      const Waiter& w = waiters_.at(id);
      if (!w.peer.known && strangers_tried) continue;
      strangers_tried = strangers_tried || !w.peer.known;
      if (auto place = place_for(w.peer, w.prefixes, c)) return seat(id, *place, now);
    }
  }
  return std::nullopt;
}

}  // namespace brevanto::server
