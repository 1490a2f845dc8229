/*
 * Decides whether a new connection may be accepted, by the number open per key, the number open in
 * total and the rate of new ones per key. admit reduces the address or owner to a key, and
 * State::take checks and counts it in one step under the mutex. An admitted connection gets a
 * ticket whose destructor calls State::give, so the caller must hold the ticket for as long as the
 * connection counts. The rate is a token bucket: one token per admission, refilled with time.
 */
#include "framework/link/ws_connection_gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Addresses tracked at once; a new one beyond them is refused.
constexpr std::size_t kMaxAddresses = 4096;

}  // namespace

// Shared by the gate and its tickets. `connections` here is the sum over the entries, each of
// which counts its own key.
struct WSConnectionGate::State {
  struct Entry {
    std::size_t connections = 0;
    double tokens = 0;
    TimePoint updated;
  };

  explicit State(const WSConnectionLimits& limits)
      : perAddress(limits.perAddress),
        total(limits.total),
        maxTokens(static_cast<double>(limits.newPerWindow)),
        tokensPerSecond(static_cast<double>(limits.newPerWindow) /
                        std::max(std::chrono::duration<double>(limits.window).count(), 1e-3)),
        now(limits.now ? limits.now : [] { return std::chrono::steady_clock::now(); }) {}

  // Adds the tokens earned since the last update, up to the full bucket: at 2 a second, 3 tokens
  // after 1.5 seconds become 6. If the clock reads earlier than the last update, nothing is added
  // and `updated` stays, so no span is credited twice.
  void refill(Entry& entry, TimePoint at) const {
    const double seconds = std::chrono::duration<double>(at - entry.updated).count();
    if (seconds > 0) entry.tokens = std::min(maxTokens, entry.tokens + seconds * tokensPerSecond);
    entry.updated = std::max(entry.updated, at);
  }

  // An address with no connection and a full bucket tells nothing.
  bool idle(const Entry& entry) const { return entry.connections == 0 && entry.tokens >= maxTokens; }

  void forgetIdle(TimePoint at) {
    for (auto it = entries.begin(); it != entries.end();) {
      refill(it->second, at);
      it = idle(it->second) ? entries.erase(it) : std::next(it);
    }
  }

  Verdict take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    // Read under the lock, so callers update an entry in the order of their clock readings.
    const TimePoint at = now();
    auto found = entries.find(key);
    if (found == entries.end()) {
      // The full walk is made only when the table is full. If no entry proves idle, the newcomer
      // is refused rather than a tracked address forgotten, which would reset its counts.
      if (entries.size() >= kMaxAddresses) forgetIdle(at);
      if (entries.size() >= kMaxAddresses) return Verdict::tooManyAddresses;
      // A new key starts with a full bucket, so it may open a burst of up to maxTokens connections
      // at once.
      found = entries.emplace(key, Entry{0, maxTokens, at}).first;
    }
    Entry& entry = found->second;
    refill(entry, at);
    Verdict verdict = Verdict::admitted;
    // The order decides which reason is reported when several limits are reached. A refusal takes
    // no token and changes no count.
    if (entry.connections >= perAddress) {
      verdict = Verdict::addressFull;
    } else if (connections >= total) {
      verdict = Verdict::listenerFull;
    } else if (entry.tokens < 1) {
      verdict = Verdict::tooFast;
    } else {
      entry.tokens -= 1;
      ++entry.connections;
      ++connections;
    }
    // Applies to a refused newcomer: its bucket is still full and it holds no connection, so it
    // takes up no place in the table.
    if (idle(entry)) entries.erase(found);
    return verdict;
  }

  void give(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    if (connections > 0) --connections;
    auto found = entries.find(key);
    // An entry with open connections is never idle and so is not erased before their tickets are
    // gone.
    if (found == entries.end()) return;
    if (found->second.connections > 0) --found->second.connections;
    refill(found->second, now());
    // A key whose bucket is not yet full stays after its last connection closes; otherwise
    // reconnecting would bring a fresh burst.
    if (idle(found->second)) entries.erase(found);
  }

  const std::size_t perAddress;
  const std::size_t total;
  const double maxTokens;
  const double tokensPerSecond;
  const WSConnectionLimits::Clock now;
  std::mutex mutex;
  std::size_t connections = 0;
  std::unordered_map<std::string, Entry> entries;
};

WSConnectionGate::WSConnectionGate(WSConnectionLimits limits)
    : limits_(std::move(limits)), state_(std::make_shared<State>(limits_)) {}

WSConnectionGate::~WSConnectionGate() = default;

std::shared_ptr<void> WSConnectionGate::admit(const std::string& address, Verdict& verdict,
                                              std::optional<uid_t> owner) {
  std::string key = keyOf(address, owner);
  verdict = state_->take(key);
  if (verdict != Verdict::admitted) return nullptr;
  // The ticket keeps the counts alive, so it may outlive the gate.
  struct Ticket {
    Ticket(std::shared_ptr<State> state, std::string key) : state(std::move(state)), key(std::move(key)) {}
    ~Ticket() { state->give(key); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    const std::shared_ptr<State> state;
    const std::string key;
  };
  return std::make_shared<Ticket>(state_, std::move(key));
}

std::chrono::steady_clock::time_point WSConnectionGate::now() const { return state_->now(); }

const char* WSConnectionGate::describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::admitted:
      return "admitted";
    case Verdict::addressFull:
      return "the address holds its maximum of connections";
    case Verdict::listenerFull:
      return "the listener holds its maximum of connections";
    case Verdict::tooFast:
      return "too many new connections from the address";
    case Verdict::tooManyAddresses:
      return "too many addresses";
  }
  return "refused";
}

// Chooses what shares one set of limits. A known owner goes before the address, so user 1000
// becomes "user 1000" wherever it connects from. Text that is no IP address is its own key.
std::string WSConnectionGate::keyOf(const std::string& address, std::optional<uid_t> owner) {
  if (owner) return "user " + std::to_string(*owner);
  // Cuts an IPv6 zone, so "fe80::1%eth0" is read as "fe80::1"; without a '%' the whole text stays.
  const std::string bare = address.substr(0, address.find('%'));
  in_addr v4{};
  in6_addr v6{};
  const unsigned char* v4Bytes = nullptr;
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    v4Bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
  } else if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      // Clears the lower 64 bits, as one host can use many addresses within its network:
      // 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
      std::memset(&v6.s6_addr[8], 0, 8);
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &v6, text, sizeof text);
      return std::string(text) + "/64";
    }
    v4Bytes = &v6.s6_addr[12];
  } else {
    return bare;
  }
  if (v4Bytes[0] == 127) return "127.0.0.0/8";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, v4Bytes, text, sizeof text);
  return text;
}
