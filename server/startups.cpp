#include "server/startups.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <tuple>

#include "server/password_checks.h"

namespace brevanto::server {

namespace {

// An account holds places at an address under this key (an account, a user
// name, holds no line feed; an address key is its own account when it has
// none).
std::string account_at(const std::string& account, const std::string& address_key) {
  return account + "\n" + address_key;
}

}  // namespace

Startups::Place::Place(Startups& owner, int socket, std::string address_key, bool udp, bool known,
                       std::string account)
    : owner_(owner),
      socket_(socket),
      key_(std::move(address_key)),
      udp_(udp),
      known_(known),
      account_(known ? (account.empty() ? key_ : std::move(account)) : std::string()),
      arrived_(now()),
      last_step_(arrived_),
      awaiting_since_(arrived_) {
  // A TCP peer's round trip as the kernel measured it on the handshake.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_rtt > 0)
    round_trip_ = path_round_trip_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(info.tcpi_rtt))
            .count();
}

// Bytes the peer sent that the server has not read yet: its step is done and
// the server owes the answer (its thread has not come round to it yet).
bool Startups::Place::has_unread() const {
  int unread = 0;
  return ::ioctl(socket_, FIONREAD, &unread) == 0 && unread > 0;
}

void Startups::Place::heard() {
  heard_anything_ = true;
  // The first reply to an answer tells the round trip (an upper bound). It
  // is no step: the server works on it meanwhile (not awaiting), and a reply
  // it cannot answer yet (a part of a line) leaves the silence running.
  Clock::rep since = answered_at_.exchange(0);
  if (since == 0) return;
  // The peer's latest reply time, never below the path's own round trip: a
  // slow peer (its machine busy with its step) earns the patience it needs.
  const Clock::rep sample = now() - since;
  round_trip_ = std::max(sample, path_round_trip_);
}

void Startups::Place::answered() {
  heard_anything_ = true;
  stepped_once_ = true;
  last_step_ = now();
  Clock::rep none = 0;
  answered_at_.compare_exchange_strong(none, last_step_.load());
}

void Startups::Place::set_awaiting(bool awaiting) {
  const Clock::rep at = now();
  if (awaiting) {
    if (!awaiting_) awaiting_since_ = at;
  } else if (awaiting_) {
    awaited_ += replied_at(at) - awaiting_since_.load();
  }
  awaiting_ = awaiting;
}

// When the peer's reply reached this host: a TCP peer's bytes waiting unread
// arrived when the kernel last took data, and the time the server's thread
// took to come round to them (a busy machine) is the server's, not the
// peer's. Otherwise now.
Startups::Clock::rep Startups::Place::replied_at(Clock::rep at) const {
  if (udp_ || !has_unread()) return at;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
    return at;
  const Clock::rep since =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(info.tcpi_last_data_recv))
          .count();
  return std::clamp(at - since, awaiting_since_.load(), at);
}

bool Startups::Place::outlived(Clock::rep at, Clock::duration min_life) const {
  Clock::rep awaited = awaited_;
  if (awaiting_) awaited += at - awaiting_since_.load();
  // The kernel's round trip where there is one; else the peer's replies,
  // which a slow peer stretches, hence the ceiling.
  const Clock::rep path = path_round_trip_ > 0 ? path_round_trip_ : round_trip_.load();
  const auto life = std::clamp<Clock::duration>(Clock::duration(path) * kLifeRoundTrips, min_life,
                                                std::max<Clock::duration>(min_life, kMaxLife));
  return Clock::duration(awaited) > life;
}

void Startups::Place::set_busy(bool busy) {
  busy_ = busy;
  // Silence counts again from the end of the server's work.
  if (!busy) last_step_ = now();
}

Startups::Clock::duration Startups::Place::patience(Clock::duration min_silence) const {
  // The first step (a connect line) costs the peer nothing: it comes with
  // the connection, within a round trip.
  if (!stepped_once_) {
    const auto path = Clock::duration(path_round_trip_) * 2;
    return std::min(min_silence, std::max<Clock::duration>(path, kFirstStepGrace));
  }
  Clock::duration patience = Clock::duration(round_trip_.load()) * kSilentRoundTrips;
  return std::clamp<Clock::duration>(patience, min_silence,
                                     std::max<Clock::duration>(min_silence, kMaxSilence));
}

Startups::Place::~Place() { leave(); }

void Startups::Place::leave() {
  std::lock_guard<std::mutex> lock(owner_.mutex_);
  if (!listed_) return;
  left_ = true;
  owner_.remove(*this);
}

Startups::Startups(int start, int rate, int full, std::chrono::milliseconds min_silence,
                   std::chrono::milliseconds min_life)
    : start_(std::max(0, start)),
      rate_(std::clamp(rate, 0, 100)),
      full_(std::max(start_, full)),
      min_silence_(min_silence),
      min_life_(std::max(min_life, min_silence)),
      known_share_(PasswordChecks::known_share(full_)) {}

void Startups::remove(Place& place) {
  place.listed_ = false;
  std::erase(places_, &place);
  auto found = per_address_.find(place.key_);
  if (found != per_address_.end() && --found->second <= 0) per_address_.erase(found);
  if (!place.known_) {
    udp_strangers_ -= place.udp_;
    return;
  }
  auto account = per_account_.find(place.account_);
  if (account != per_account_.end() && --account->second <= 0) per_account_.erase(account);
  auto at = per_account_address_.find(account_at(place.account_, place.key_));
  if (at != per_account_address_.end() && --at->second <= 0) per_account_address_.erase(at);
}

// The place a newcomer from `newcomer` takes under pressure, or null: one
// without progress for longer than its patience, or whose life before its
// logon outran its path, whose server waits for it and has nothing of it
// unread; of those, first one that sent nothing at all, then a silent one,
// then one of the address holding the most places, then the one longest
// without a step. A stranger whose address holds places takes one only from
// an address holding at least two more, so that equal flooders do not push
// each other out round and round. Strangers' places go before known ones,
// which a stranger takes only once they outlived their path. A
// newcomer of an account (known, or beyond its account's share) takes a
// known place only from another account holding at least two more known
// places than its own; a known one, when none gives way, takes the latest
// stranger's the server is not working for.
Startups::Place* Startups::victim(const std::string& newcomer, bool udp_only, bool known,
                                  const std::string& account, bool outlived_too) {
  const auto now = Clock::now();
  const Clock::rep at = now.time_since_epoch().count();
  auto found = per_address_.find(newcomer);
  const int own = found == per_address_.end() || known ? 0 : found->second;
  auto own_account = account.empty() ? per_account_.end() : per_account_.find(account);
  const int own_known = own_account == per_account_.end() ? 0 : own_account->second;
  using Rank = std::tuple<bool, bool, bool, int, Clock::rep>;  // larger goes first
  std::vector<std::pair<Rank, Place*>> giving_way;
  Place* latest_stranger = nullptr;
  for (Place* p : places_) {
    if (p->busy_ || !p->awaiting_ || (udp_only && !p->udp_)) continue;
    if (!account.empty() && p->known_ &&
        (p->account_ == account || per_account_[p->account_] < own_known + 2))
      continue;
    if (known && !p->known_ && (!latest_stranger || p->arrived_ > latest_stranger->arrived_))
      latest_stranger = p;
    const Clock::rep last_step = p->last_step_;
    const bool silent =
        now - Clock::time_point(Clock::duration(last_step)) >= p->patience(min_silence_);
    const bool outlived = outlived_too && p->outlived(at, min_life_);
    if (!silent && !outlived) continue;
    // A stranger takes a known place only once its life before the logon
    // outran its path, never for a moment's silence: a returning user whose
    // machine is slow for one step keeps her place. (A full table of UDP
    // sessions still frees a silent one, whoever's: they are few.)
    if (!udp_only && !known && p->known_ && !outlived) continue;
    const int count =
        !account.empty() && p->known_ ? per_account_[p->account_] : per_address_[p->key_];
    if (own > 0 && count < own + 2) continue;
    giving_way.push_back({Rank{!p->known_, !p->heard_anything_, silent, count, -last_step}, p});
  }
  std::sort(giving_way.begin(), giving_way.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [rank, p] : giving_way)
    if (!p->has_unread()) return p;
  return latest_stranger;
}

void Startups::push_out(Place& place) {
  remove(place);
  // The connection's own thread sees its end at once and gives up.
  ::shutdown(place.socket_, SHUT_RDWR);
}

std::shared_ptr<Startups::Place> Startups::admit(int socket, const std::string& address_key,
                                                 bool udp, bool* pushed_out, Newcomer newcomer,
                                                 Refusal* refusal) {
  if (pushed_out) *pushed_out = false;
  if (refusal) *refusal = Refusal::none;
  const std::string account =
      newcomer.known && newcomer.account.empty() ? address_key : newcomer.account;
  std::lock_guard<std::mutex> lock(mutex_);
  // Beyond its share of the places at its other addresses, one account
  // comes as a stranger.
  const bool known = newcomer.known && known_room_locked(account, address_key) > 0;
  const int taken = static_cast<int>(places_.size());
  // A silent connection gives its place up only for a newcomer that would be
  // refused otherwise: at full_ or when every connection the server serves
  // is taken, or (from start_ on) a stranger whose address holds places
  // already, refused by a chance that rises from rate_ at start_ to 100 at
  // full_.
  bool no_room = taken >= full_ || newcomer.make_room;
  bool by_chance = false;
  if (!no_room && !known && taken >= start_ && per_address_.count(address_key)) {
    int chance = rate_ + (100 - rate_) * (taken - start_) / std::max(1, full_ - start_);
    by_chance = static_cast<int>(random_() % 100) < chance;
  }
  if (no_room || by_chance) {
    // An early refusal by chance is spared only for a silent place.
    Place* giving_way = victim(address_key, false, known, account, no_room);
    if (!giving_way) {
      if (refusal) *refusal = no_room ? Refusal::no_room : Refusal::by_chance;
      return nullptr;
    }
    push_out(*giving_way);
    if (pushed_out) *pushed_out = true;
  }
  std::shared_ptr<Place> place(
      new Place(*this, socket, address_key, udp, known, known ? account : std::string()));
  places_.push_back(place.get());
  ++per_address_[address_key];
  if (!known) udp_strangers_ += udp;
  if (known) {
    ++per_account_[account];
    ++per_account_address_[account_at(account, address_key)];
  }
  return place;
}

bool Startups::push_out_udp(bool known) {
  std::lock_guard<std::mutex> lock(mutex_);
  Place* giving_way = nullptr;
  if (known || static_cast<int>(places_.size()) >= start_)
    giving_way = victim(std::string(), true, false, std::string(), false);
  // A stranger's guess waiting for its check, or checked, is worth less than
  // a returning user's session or a transfer's channel.
  if (known && !giving_way) {
    for (Place* p : places_)
      if (p->udp_ && !p->known_ && (!giving_way || p->arrived_ > giving_way->arrived_))
        giving_way = p;
    if (giving_way) giving_way->made_room_ = true;
  }
  if (!giving_way) return false;
  push_out(*giving_way);
  return true;
}

int Startups::udp_strangers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return udp_strangers_;
}

int Startups::known_room_locked(const std::string& account, const std::string& address_key) const {
  auto held = per_account_.find(account);
  auto here = per_account_address_.find(account_at(account, address_key));
  const int elsewhere = (held == per_account_.end() ? 0 : held->second) -
                        (here == per_account_address_.end() ? 0 : here->second);
  return known_share_ - elsewhere;
}

int Startups::known_room(const std::string& account, const std::string& address_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return known_room_locked(account, address_key);
}

int Startups::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(places_.size());
}

}  // namespace brevanto::server
