#include "server/password_checks.h"

#include <algorithm>
#include <map>
#include <thread>

#include "server/address_limits.h"

namespace brevanto::server {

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

bool PasswordChecks::knows(const std::string& address_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Clock::now();
  return knows_locked(address_key, now) ||
         knows_locked(AddressLimits::network_of(address_key), now);
}

bool PasswordChecks::knows_address(const std::string& address_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return knows_locked(address_key, Clock::now());
}

void PasswordChecks::logged_on(const std::string& address_key) {
  if (address_key.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = Clock::now();
  if (known_.size() + 2 > kMaxKnown) {
    std::erase_if(known_, [&](const auto& entry) { return entry.second <= now; });
    // Still full: the ones closest to their end make room.
    while (known_.size() + 2 > kMaxKnown) {
      known_.erase(std::min_element(known_.begin(), known_.end(),
                                    [](auto& a, auto& b) { return a.second < b.second; }));
    }
  }
  known_[address_key] = now + kKnownFor;
  known_[AddressLimits::network_of(address_key)] = now + kKnownFor;
}

// Known peers first, in order of arrival; then the stranger of the network
// with the fewest waiters, so that a lone user is not served after every
// guess of a crowded network.
std::list<PasswordChecks::Waiter>::iterator PasswordChecks::next() {
  auto known = std::find_if(line_.begin(), line_.end(),
                            [](const Waiter& w) { return w.known && !w.pushed_out; });
  if (known != line_.end()) return known;
  std::map<std::string, int> per_network;
  for (const Waiter& w : line_)
    if (!w.pushed_out) ++per_network[w.network];
  auto best = line_.end();
  int fewest = 0;
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it->pushed_out) continue;
    const int count = per_network[it->network];
    if (best == line_.end() || count < fewest) {
      best = it;
      fewest = count;
    }
  }
  return best;
}

bool PasswordChecks::make_room(const Waiter& newcomer) {
  auto latest_stranger = [&](const std::string* network) {
    for (auto it = line_.rbegin(); it != line_.rend(); ++it)
      if (!it->known && !it->pushed_out && (!network || it->network == *network))
        return std::prev(it.base());
    return line_.end();
  };
  std::list<Waiter>::iterator victim = line_.end();
  if (newcomer.known) {
    victim = latest_stranger(nullptr);
  } else {
    std::map<std::string, int> per_network;
    for (const Waiter& w : line_)
      if (!w.known && !w.pushed_out) ++per_network[w.network];
    const int own = per_network.count(newcomer.network) ? per_network[newcomer.network] : 0;
    const std::string* fullest = nullptr;
    int most = 0;
    for (const auto& [network, count] : per_network) {
      if (count > most) {
        most = count;
        fullest = &network;
      }
    }
    if (fullest && most >= own + 2) victim = latest_stranger(fullest);
  }
  if (victim == line_.end()) return false;
  // Its thread sees it at once and gives up; the entry goes when it does.
  victim->pushed_out = true;
  changed_.notify_all();
  return true;
}

PasswordChecks::Turn PasswordChecks::take(Clock::time_point deadline,
                                          const std::string& address_key) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (line_.empty() && running_ < slots_) {
    ++running_;
    return Turn(this);
  }
  Waiter newcomer;
  newcomer.network = AddressLimits::network_of(address_key);
  newcomer.known =
      knows_locked(address_key, Clock::now()) || knows_locked(newcomer.network, Clock::now());
  const auto places = static_cast<size_t>(slots_ * kWaitingPerSlot);
  const size_t waiting = static_cast<size_t>(
      std::count_if(line_.begin(), line_.end(), [](const Waiter& w) { return !w.pushed_out; }));
  if (waiting >= places && !make_room(newcomer)) return Turn();
  auto self = line_.insert(line_.end(), newcomer);
  bool turn = changed_.wait_until(
      lock, deadline, [&] { return self->pushed_out || (running_ < slots_ && next() == self); });
  turn = turn && !self->pushed_out;
  line_.erase(self);
  // Whoever is next now may find the slot this waiter leaves unused.
  changed_.notify_all();
  if (!turn) return Turn();
  ++running_;
  return Turn(this);
}

int PasswordChecks::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(line_.begin(), line_.end(), [](const Waiter& w) { return !w.pushed_out; }));
}

void PasswordChecks::give_back() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  changed_.notify_all();
}

}  // namespace brevanto::server
