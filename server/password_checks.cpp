#include "server/password_checks.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "server/address_limits.h"

namespace brevanto::server {

namespace {

// The name counted the most in `counts` (null when none) and its count.
template <typename Counts>
std::pair<const std::string*, int> fullest_of(const Counts& counts) {
  const std::string* fullest = nullptr;
  int most = 0;
  for (const auto& [name, count] : counts) {
    if (count > most) {
      most = count;
      fullest = &name;
    }
  }
  return {fullest, most};
}

}  // namespace

int PasswordChecks::default_slots() {
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

PasswordChecks::PasswordChecks(int slots) : slots_(std::max(1, slots)) {}

PasswordChecks::Turn::~Turn() {
  if (owner_) owner_->give_back();
}

bool PasswordChecks::knows_locked(const std::string& key, Clock::time_point now) {
  if (key.empty()) return false;
  auto found = known_.find(key);
  if (found == known_.end()) return false;
  if (found->second > now) return true;
  known_.erase(found);
  return false;
}

// A user name holds no line feed (UserStore::is_valid_name).
std::string PasswordChecks::pair_key(const std::string& address_key, const std::string& user) {
  return user + "\n" + address_key;
}

bool PasswordChecks::knows(const std::string& address_key, const std::string& user) {
  if (address_key.empty() || user.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return knows_locked(pair_key(address_key, user), Clock::now());
}

bool PasswordChecks::knows_address(const std::string& address_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return knows_locked(address_key, Clock::now());
}

std::string PasswordChecks::account_of(const std::string& address_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = accounts_.find(address_key);
  if (found == accounts_.end()) return std::string();
  if (knows_locked(address_key, Clock::now())) return found->second;
  accounts_.erase(found);
  return std::string();
}

void PasswordChecks::bound_known(Clock::time_point now) {
  if (known_.size() + 2 <= kMaxKnown) return;
  std::erase_if(known_, [&](const auto& entry) { return entry.second <= now; });
  if (known_.size() + 2 <= kMaxKnown) return;
  // The user holding the most pairs forgets a quarter of them, the oldest.
  std::unordered_map<std::string, std::vector<std::pair<Clock::time_point, std::string>>> per_user;
  for (const auto& [key, until] : known_) {
    const auto split = key.find('\n');
    if (split != std::string::npos)
      per_user[key.substr(0, split)].emplace_back(until, key.substr(split + 1));
  }
  auto fullest = std::max_element(per_user.begin(), per_user.end(), [](auto& a, auto& b) {
    return a.second.size() < b.second.size();
  });
  if (fullest == per_user.end()) {
    known_.clear();
    return;
  }
  auto& pairs = fullest->second;
  const size_t forgotten = std::max<size_t>(1, pairs.size() / 4);
  std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(forgotten - 1),
                   pairs.end());
  for (size_t k = 0; k < forgotten; ++k) forget_pair(pairs[k].second, fullest->first, now);
}

void PasswordChecks::forget_pair(const std::string& address_key, const std::string& user,
                                 Clock::time_point now) {
  const std::string pair = pair_key(address_key, user);
  forgiven_.erase(pair);
  known_.erase(pair);
  const std::string suffix = "\n" + address_key;
  std::string other;
  for (const auto& [key, until] : known_) {
    if (until > now && key.size() > suffix.size() && key.ends_with(suffix)) {
      other = key.substr(0, key.size() - suffix.size());
      break;
    }
  }
  if (other.empty()) {
    known_.erase(address_key);
    accounts_.erase(address_key);
  } else if (accounts_[address_key] == user) {
    accounts_[address_key] = other;
  }
}

bool PasswordChecks::failing_locked(const std::string& user, Clock::time_point now) {
  auto found = failing_.find(user);
  if (found == failing_.end()) return false;
  if (found->second > now) return true;
  failing_.erase(found);
  return false;
}

bool PasswordChecks::failing(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return failing_locked(user, Clock::now());
}

void PasswordChecks::logged_on(const std::string& address_key, const std::string& user) {
  if (address_key.empty() || user.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Clock::now();
  const std::string pair = pair_key(address_key, user);
  if (!known_.count(pair) || !known_.count(address_key)) bound_known(now);
  if (accounts_.size() >= kMaxKnown)
    std::erase_if(accounts_, [&](const auto& entry) { return !known_.count(entry.first); });
  known_[address_key] = now + kKnownFor;
  known_[pair] = now + kKnownFor;
  accounts_[address_key] = user;
  forgiven_.erase(pair);
}

void PasswordChecks::failed(const std::string& address_key, const std::string& user,
                            bool deciphered) {
  // No client of the user's sends a password that cannot be deciphered.
  if (!deciphered) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  const std::string pair = pair_key(address_key, user);
  if (!knows_locked(pair, now)) return;
  // Failing where it is known: its tries give way to returning users'.
  if (failing_.size() >= kMaxKnown && !failing_.count(user)) {
    std::erase_if(failing_, [&](const auto& entry) { return entry.second <= now; });
    if (failing_.size() >= kMaxKnown)
      failing_.erase(std::min_element(failing_.begin(), failing_.end(),
                                      [](auto& a, auto& b) { return a.second < b.second; }));
  }
  failing_[user] = now + kFailingFor;
  if (forgiven_.size() >= kMaxKnown)
    std::erase_if(forgiven_, [&](const auto& entry) { return !known_.count(entry.first); });
  if (++forgiven_[pair] <= kFailuresForgiven) return;
  // Not forgiven: the user is known there no longer, and the address only
  // through another user that logged on there.
  forget_pair(address_key, user, now);
}

PasswordChecks::Clock::time_point PasswordChecks::stamp_of(const Stamps& stamps,
                                                           const std::string& network) {
  auto found = stamps.find(network);
  return found == stamps.end() ? Clock::time_point() : found->second;
}

void PasswordChecks::stamp(Stamps& stamps, const std::string& network) {
  if (stamps.size() >= kMaxKnown && !stamps.count(network)) {
    // The networks seen longest ago are forgotten: they count as never seen.
    std::vector<Clock::time_point> times;
    for (const auto& [key, at] : stamps) times.push_back(at);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    const auto median = times[times.size() / 2];
    std::erase_if(stamps, [&](const auto& entry) { return entry.second <= median; });
  }
  stamps[network] = Clock::now();
}

std::unordered_map<std::string, int> PasswordChecks::known_per_user() const {
  std::unordered_map<std::string, int> per_user;
  for (const Waiter& w : line_)
    if (w.known && !w.pushed_out) ++per_user[w.user];
  return per_user;
}

// Known peers first, those of users not failing first, of the user with the
// fewest waiting, then in order of arrival, but every kKnownTurnsInRow-th
// turn goes to a waiting stranger; of
// strangers, the one of the network with the fewest waiters, so that a lone
// user is not served after every guess of a crowded network, and of networks
// waiting alike the one served longest ago.
std::list<PasswordChecks::Waiter>::iterator PasswordChecks::next() {
  const auto per_user = known_per_user();
  auto known = line_.end();
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (!it->known || it->pushed_out) continue;
    if (known == line_.end() || std::make_pair(it->failing, per_user.at(it->user)) <
                                    std::make_pair(known->failing, per_user.at(known->user)))
      known = it;
  }
  std::map<std::string, int> per_network;
  for (const Waiter& w : line_)
    if (!w.known && !w.pushed_out) ++per_network[w.network];
  auto stranger = line_.end();
  int fewest = 0;
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it->known || it->pushed_out) continue;
    const int count = per_network[it->network];
    if (stranger == line_.end() || count < fewest ||
        (count == fewest &&
         stamp_of(served_, it->network) < stamp_of(served_, stranger->network))) {
      stranger = it;
      fewest = count;
    }
  }
  if (known == line_.end()) return stranger;
  if (stranger == line_.end() || known_run_ < kKnownTurnsInRow) return known;
  return stranger;
}

bool PasswordChecks::make_room(const Waiter& newcomer) {
  auto latest = [&](bool known, const std::string* network) {
    for (auto it = line_.rbegin(); it != line_.rend(); ++it)
      if (it->known == known && !it->pushed_out && (!network || it->network == *network))
        return std::prev(it.base());
    return line_.end();
  };
  // The latest known waiter of the user waiting with the most, when that
  // holds at least `beyond` more than `own`; of a failing user first.
  auto latest_known = [&](int own, int beyond) {
    std::unordered_map<std::string, int> per_user, per_failing_user;
    for (const Waiter& w : line_) {
      if (!w.known || w.pushed_out) continue;
      ++per_user[w.user];
      if (w.failing) ++per_failing_user[w.user];
    }
    for (const auto* counts : {&per_failing_user, &per_user}) {
      const auto [fullest, most] = fullest_of(*counts);
      if (!fullest || most < own + beyond) continue;
      for (auto it = line_.rbegin(); it != line_.rend(); ++it)
        if (it->known && !it->pushed_out && it->user == *fullest) return std::prev(it.base());
    }
    return line_.end();
  };
  // The latest waiter of a failing user.
  auto latest_failing = [&] {
    for (auto it = line_.rbegin(); it != line_.rend(); ++it)
      if (it->failing && !it->pushed_out) return std::prev(it.base());
    return line_.end();
  };
  std::map<std::string, int> per_network;
  size_t strangers = 0;
  for (const Waiter& w : line_) {
    if (w.known || w.pushed_out) continue;
    ++per_network[w.network];
    ++strangers;
  }
  // The strangers' share of the waiting places.
  const size_t kept = std::max<size_t>(1, static_cast<size_t>(slots_ * kWaitingPerSlot) / 4);
  // A returning user never waits outside while a failing account's try
  // waits inside.
  std::list<Waiter>::iterator victim =
      newcomer.known && !newcomer.failing ? latest_failing() : line_.end();
  if (victim != line_.end()) {
    // Taken.
  } else if (newcomer.known) {
    if (strangers > kept) {
      victim = latest(false, nullptr);
    } else {
      // One account's waiters give way to another user's.
      const auto per_user = known_per_user();
      auto own = per_user.find(newcomer.user);
      victim = latest_known(own == per_user.end() ? 0 : own->second, 2);
    }
  } else if (strangers < kept) {
    victim = latest_known(0, 1);
  } else {
    const int own = per_network.count(newcomer.network) ? per_network[newcomer.network] : 0;
    const auto [fullest, most] = fullest_of(per_network);
    if (fullest && most >= own + 2) {
      victim = latest(false, fullest);
    } else if (own == 0) {
      // Networks take turns: the waiter of the network that came most
      // lately gives way to one that came longer ago.
      for (auto it = line_.rbegin(); it != line_.rend(); ++it) {
        if (it->known || it->pushed_out || it->came_before <= newcomer.came_before) continue;
        if (victim == line_.end() || it->came_before > victim->came_before)
          victim = std::prev(it.base());
      }
    }
  }
  if (victim == line_.end()) return false;
  // Whoever makes room, a returning user's try gives way only when no
  // failing account's waits.
  if (victim->known && !victim->failing) {
    if (auto failing = latest_failing(); failing != line_.end()) victim = failing;
  }
  // Its thread sees it at once and gives up; the entry goes when it does.
  victim->pushed_out = true;
  changed_.notify_all();
  return true;
}

PasswordChecks::Turn PasswordChecks::take(Clock::time_point deadline,
                                          const std::string& address_key,
                                          const std::string& user) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return Turn();
  Waiter newcomer;
  newcomer.network = AddressLimits::network_of(address_key);
  newcomer.came_before = stamp_of(came_, newcomer.network);
  newcomer.known = !address_key.empty() && !user.empty() &&
                   knows_locked(pair_key(address_key, user), Clock::now());
  newcomer.failing = !user.empty() && failing_locked(user, Clock::now());
  if (newcomer.known) {
    // Beyond its share of the places, one account waits as a stranger.
    const auto per_user = known_per_user();
    auto own = per_user.find(user);
    newcomer.known = own == per_user.end() || own->second < known_share(slots_ * kWaitingPerSlot);
  }
  if (newcomer.known) newcomer.user = user;
  if (line_.empty() && running_ < slots_) {
    ++running_;
    known_run_ = newcomer.known ? known_run_ + 1 : 0;
    stamp(came_, newcomer.network);
    stamp(served_, newcomer.network);
    return Turn(this);
  }
  const auto places = static_cast<size_t>(slots_ * kWaitingPerSlot);
  const size_t waiting = static_cast<size_t>(
      std::count_if(line_.begin(), line_.end(), [](const Waiter& w) { return !w.pushed_out; }));
  if (waiting >= places && !make_room(newcomer)) {
    // A network counts as come when first seen and at each place it gets,
    // not at every refusal: else a user trying again behind networks that
    // come every few seconds would never be the one that came longer ago.
    if (!came_.count(newcomer.network)) stamp(came_, newcomer.network);
    return Turn();
  }
  stamp(came_, newcomer.network);
  auto self = line_.insert(line_.end(), newcomer);
  bool turn = changed_.wait_until(lock, deadline, [&] {
    return stopped_ || self->pushed_out || (running_ < slots_ && next() == self);
  });
  turn = turn && !self->pushed_out && !stopped_;
  line_.erase(self);
  // Whoever is next now may find the slot this waiter leaves unused.
  changed_.notify_all();
  if (!turn) return Turn();
  ++running_;
  known_run_ = newcomer.known ? known_run_ + 1 : 0;
  stamp(served_, newcomer.network);
  return Turn(this);
}

int PasswordChecks::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(line_.begin(), line_.end(), [](const Waiter& w) { return !w.pushed_out; }));
}

void PasswordChecks::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

void PasswordChecks::give_back() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  changed_.notify_all();
}

}  // namespace brevanto::server
