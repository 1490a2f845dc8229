#include "server/transfer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "foundation/logging/logger.h"
#include "server/config_error.h"
#include "server/peer_channel.h"

namespace brevanto::server {

struct TransferServer::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 128;
constexpr std::chrono::seconds kLinger{2};
// Refused connections lingering at once; beyond them one is closed at once.
constexpr size_t kMaxFarewells = 64;
constexpr size_t kMaxFarewellBytes = 64 * 1024;
// Connections waiting at the door at once, and how long each waits at most.
constexpr size_t kDoorPlaces = 128;
constexpr std::chrono::seconds kMaxDoorWait{5};
// How often the door looks for a connection that has given way since.
constexpr std::chrono::milliseconds kDoorRecheck{10};
constexpr char kBusyLine[] = "xvq_pc: the server is busy; try again later\n";
constexpr char kAddressBusyLine[] =
    "xvq_pc: too many connections from your address; try again later\n";

}  // namespace

TransferServer::TransferServer(const ServerSettings& settings, const ServerIdentity& identity,
                               const UserStore& users, const UserFolders& folders,
                               NextStage& next_stage)
    : settings_(settings),
      startups_(settings.startups_start, settings.startups_rate, settings.startups_full),
      checks_(settings.max_password_checks > 0 ? settings.max_password_checks
                                               : PasswordChecks::default_slots()),
      limits_(settings.max_connections_per_address, settings.max_failed_logons,
              settings.failed_logon_window, settings.max_connections_per_user),
      controller_(settings, identity, users, folders, next_stage, limits_, self_, checks_,
                  refusals_),
      next_stage_(next_stage) {
  // Lines about an address that logged on lately are not bounded.
  refusals_.set_known([this](const std::string& key) { return checks_.knows_address(key); });
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  tunnels_ = std::make_unique<TunnelEndpoint>(settings, controller_, limits_, startups_, refusals_,
                                              stop_fd_);
  controller_.set_tunnel_endpoint(tunnels_.get());
}

TransferServer::~TransferServer() {
  stop();
  udp_.reset();
  for (auto& worker : workers_) worker->thread.join();
  // Tunnel threads wait on stop_fd_ too.
  tunnels_.reset();
  close_farewells();
  for (const auto& waiting : door_) ::close(waiting.fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
}

void TransferServer::listen() {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, settings_.listen_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(settings_.port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, settings_.listen_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(settings_.port);
    length = sizeof *v6;
  } else {
    throw ConfigError("listen address '" + settings_.listen_address +
                      "' is not a numeric IPv4 or IPv6 address");
  }
  std::string where = address_text(address);
  // UDP takes the same port; a port the system chooses is tried again when
  // its UDP twin is taken.
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    sockaddr_storage bound = address;
    fd = bind_tcp(bound, length);
    if (fd < 0) {
      int error = errno;
      throw ConfigError("cannot listen on " + where + ": " + std::strerror(error));
    }
    socklen_t bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    auto udp = std::make_unique<UdpListener>(settings_, limits_, startups_, refusals_, self_,
                                             controller_, next_stage_, stop_fd_);
    if (udp->bind(bound, bound_length)) {
      udp_ = std::move(udp);
      address = bound;
      break;
    }
    int error = errno;
    ::close(fd);
    if (settings_.port != 0 || attempt >= 20)
      throw ConfigError("cannot listen for UDP on " + address_text(bound) + ": " +
                        std::strerror(error));
  }
  int v6_only = 0;
  socklen_t option_length = sizeof v6_only;
  if (address.ss_family == AF_INET6) {
    ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &option_length);
  }
  self_.set(address, v6_only != 0);
  port_ = self_.port();
  listen_fd_ = fd;
  logger::getLogger("TransferServer")->info("listening on ", address_text(address));
}

int TransferServer::bind_tcp(sockaddr_storage& address, socklen_t length) {
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void TransferServer::stop() {
  // Checks waiting for their turn end at once.
  checks_.stop();
  uint64_t one = 1;
  // The counter stays non-zero: every later wait on the descriptor ends at once.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

int TransferServer::poll_timeout_ms() const {
  if (farewells_.empty() && door_.empty()) return -1;
  auto first = Clock::now() + std::chrono::seconds(60);
  for (const auto& farewell : farewells_) first = std::min(first, farewell.deadline);
  if (!door_.empty()) first = std::min(first, Clock::now() + kDoorRecheck);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

void TransferServer::run() {
  auto log = logger::getLogger("TransferServer");
  std::vector<pollfd> fds;
  std::vector<short> farewell_events, door_events;
  if (udp_) udp_->start();
  for (;;) {
    fds.assign({{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}});
    for (const auto& farewell : farewells_) fds.push_back({farewell.fd, POLLIN, 0});
    // Only a peer that gives up matters at the door, not its bytes.
    for (const auto& waiting : door_) fds.push_back({waiting.fd, POLLRDHUP, 0});
    int n = ::poll(fds.data(), fds.size(), poll_timeout_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    farewell_events.clear();
    door_events.clear();
    size_t i = 2;
    for (; i < 2 + farewells_.size(); ++i) farewell_events.push_back(fds[i].revents);
    for (; i < fds.size(); ++i) door_events.push_back(fds[i].revents);
    tend_farewells(farewell_events);
    tend_door(door_events);
    serve_door();
    if (fds[0].revents & POLLIN) accept_one();
  }
  close_farewells();
  for (const auto& waiting : door_) {
    ::close(waiting.fd);
    limits_.close_connection(waiting.key);
  }
  door_.clear();
  reap_finished();
  log->info("stopping; waiting for ", workers_.size(), " connections");
  for (auto& worker : workers_) worker->thread.join();
  workers_.clear();
  log->info("stopped");
}

void TransferServer::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TransferServer::refuse(int fd, std::string_view line) {
  [[maybe_unused]] ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  if (farewells_.size() >= kMaxFarewells) {
    ::close(fd);
    return;
  }
  farewells_.push_back({fd, Clock::now() + kLinger});
}

// `events`: the poll results of the farewells, in order.
void TransferServer::tend_farewells(const std::vector<short>& events) {
  auto now = Clock::now();
  size_t i = 0;
  std::erase_if(farewells_, [&](Farewell& farewell) {
    short revents = i < events.size() ? events[i] : 0;
    ++i;
    bool ended = now >= farewell.deadline;
    if (!ended && revents != 0) {
      char scratch[4096];
      ssize_t n = ::recv(farewell.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) farewell.dropped += static_cast<size_t>(n);
      ended = n == 0 || farewell.dropped > kMaxFarewellBytes ||
              (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    if (ended) ::close(farewell.fd);
    return ended;
  });
}

void TransferServer::close_farewells() {
  for (const auto& farewell : farewells_) ::close(farewell.fd);
  farewells_.clear();
}

void TransferServer::accept_one() {
  auto log = logger::getLogger("TransferServer");
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      log->error("cannot accept a connection: ", std::strerror(errno));
      // Give the running connections a moment to free descriptors.
      pollfd stop = {stop_fd_, POLLIN, 0};
      ::poll(&stop, 1, 100);
    }
    return;
  }
  std::string peer = address_text(address);
  std::string key = AddressLimits::key_of(address);
  if (!limits_.open_connection(key)) {
    refusals_.refused("TransferServer", key, "over the connections of its address",
                      peer + ": refused, " + key + " holds " +
                          std::to_string(settings_.max_connections_per_address) + " connections");
    refuse(fd, kAddressBusyLine);
    return;
  }
  // A peer whose address holds a logged-on connection (an engine's data
  // channel) or logged on lately is known.
  Startups::Newcomer known = controller_.newcomer(key);
  if (known.known && known.account.empty()) known.account = key;
  if (known.known) {
    // One account's share of the places counts what it holds and what it
    // waits for at the door at its other addresses: beyond it, its
    // connections come as strangers. What this address holds and waits for
    // counts against the address alone.
    const auto at_door = std::count_if(door_.begin(), door_.end(), [&](const Waiting& w) {
      return w.known && w.account == known.account && w.key != key;
    });
    known.known = at_door < startups_.known_room(known.account, key);
  }
  Waiting waiting{fd,
                  key,
                  AddressLimits::network_of(key),
                  peer,
                  Clock::now() + std::min<Clock::duration>(settings_.connect_timeout, kMaxDoorWait),
                  known.known,
                  std::move(known.account)};
  // Nobody passes those who wait already.
  if (!door_.empty()) {
    wait_at_door(std::move(waiting));
    serve_door();
    return;
  }
  switch (start(waiting)) {
    case Start::started:
      return;
    case Start::refused:
      turn_away(waiting, "too many connections before their logon");
      return;
    case Start::wait:
      wait_at_door(std::move(waiting));
      return;
  }
}

TransferServer::Start TransferServer::start(const Waiting& waiting) {
  auto log = logger::getLogger("TransferServer");
  reap_finished();
  // Every connection the server serves at once is taken: a newcomer needs
  // one to give way.
  Startups::Newcomer newcomer{};
  newcomer.known = waiting.known;
  newcomer.account = waiting.account;
  newcomer.make_room = serving_ >= settings_.max_connections;
  Startups::Refusal refusal = Startups::Refusal::none;
  auto place = startups_.admit(waiting.fd, waiting.key, false, nullptr, newcomer, &refusal);
  if (!place) return refusal == Startups::Refusal::by_chance ? Start::refused : Start::wait;
  refusals_.noted("TransferServer", waiting.key, waiting.peer + ": accepted");
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  ++serving_;
  try {
    worker->thread = std::thread([this, fd = waiting.fd, peer = waiting.peer, key = waiting.key,
                                  raw, place]() mutable {
      bool logged_on = false;
      {
        PeerChannel channel(fd, stop_fd_, peer);
        logged_on = controller_.serve(channel, key, std::move(place));
        // Served: it no longer counts while its last line lingers, and the
        // lingering ones are bounded too.
        --serving_;
        limits_.close_connection(key);
        const bool linger = ++lingering_ <= settings_.max_connections;
        channel.close_gracefully(linger ? std::chrono::milliseconds(kLinger)
                                        : std::chrono::milliseconds::zero());
        --lingering_;
      }
      if (logged_on)
        logger::getLogger("TransferServer")->info(peer, ": closed");
      else
        refusals_.noted("TransferServer", key, peer + ": closed");
      raw->done = true;
    });
  } catch (const std::system_error& e) {
    --serving_;
    place.reset();
    limits_.close_connection(waiting.key);
    log->error(waiting.peer, ": cannot start a thread: ", e.what());
    ::close(waiting.fd);
    return Start::started;
  }
  workers_.push_back(std::move(worker));
  return Start::started;
}

void TransferServer::turn_away(const Waiting& waiting, const std::string& reason) {
  limits_.close_connection(waiting.key);
  refusals_.refused("TransferServer", waiting.key, reason,
                    waiting.peer + ": refused, " + std::to_string(startups_.count()) +
                        " connections have not logged on yet, " + std::to_string(serving_.load()) +
                        " are served");
  refuse(waiting.fd, kBusyLine);
}

// The latest waiter at the door of the group (a known peer's account, a
// stranger's network) waiting with the most, when that holds at least
// `own + 2`; else end().
std::vector<TransferServer::Waiting>::iterator TransferServer::latest_of_fullest(bool known,
                                                                                 int own) {
  auto group = [known](const Waiting& w) -> const std::string& {
    return known ? w.account : w.network;
  };
  std::map<std::string, int> per_group;
  for (const auto& w : door_)
    if (w.known == known) ++per_group[group(w)];
  const std::string* fullest = nullptr;
  int most = 0;
  for (const auto& [name, count] : per_group) {
    if (count > most) {
      most = count;
      fullest = &name;
    }
  }
  if (!fullest || most < own + 2) return door_.end();
  for (auto it = door_.rbegin(); it != door_.rend(); ++it)
    if (it->known == known && group(*it) == *fullest) return std::prev(it.base());
  return door_.end();
}

// A full door turns away the latest stranger of the network waiting with the
// most, for a known newcomer or one whose network waits with at least two
// fewer; for a known newcomer when no stranger waits, the latest of the
// account waiting with at least two more than its own; else the newcomer.
void TransferServer::wait_at_door(Waiting waiting) {
  if (door_.size() >= kDoorPlaces) {
    int own = -2;
    if (!waiting.known)
      own = static_cast<int>(std::count_if(door_.begin(), door_.end(), [&](const Waiting& w) {
        return !w.known && w.network == waiting.network;
      }));
    auto victim = latest_of_fullest(false, own);
    if (victim == door_.end() && waiting.known) {
      const int own_account =
          static_cast<int>(std::count_if(door_.begin(), door_.end(), [&](const Waiting& w) {
            return w.known && w.account == waiting.account;
          }));
      victim = latest_of_fullest(true, own_account);
    }
    if (victim == door_.end()) {
      turn_away(waiting, "no room at the door");
      return;
    }
    turn_away(*victim, victim->known ? "its account waits with the most"
                                     : "its network waits with the most");
    door_.erase(victim);
  }
  door_.push_back(std::move(waiting));
}

// Known peers first, of the account with the fewest waiting, in order of
// arrival; then the stranger of the network with the fewest waiting.
std::vector<TransferServer::Waiting>::iterator TransferServer::next_at_door() {
  std::map<std::string, int> per_account;
  for (const auto& w : door_)
    if (w.known) ++per_account[w.account];
  auto known = door_.end();
  for (auto it = door_.begin(); it != door_.end(); ++it)
    if (it->known &&
        (known == door_.end() || per_account[it->account] < per_account[known->account]))
      known = it;
  if (known != door_.end()) return known;
  std::map<std::string, int> per_network;
  for (const auto& w : door_) ++per_network[w.network];
  auto best = door_.begin();
  for (auto it = door_.begin(); it != door_.end(); ++it)
    if (per_network[it->network] < per_network[best->network]) best = it;
  return best;
}

void TransferServer::serve_door() {
  const auto now = Clock::now();
  std::erase_if(door_, [&](const Waiting& waiting) {
    if (now < waiting.deadline) return false;
    turn_away(waiting, "no room before its time at the door ran out");
    return true;
  });
  while (!door_.empty()) {
    auto next = next_at_door();
    Start started = start(*next);
    if (started == Start::wait) return;
    if (started == Start::refused) turn_away(*next, "too many connections before their logon");
    door_.erase(next);
  }
}

// `events`: the poll results of the door, in order. A peer that gave up
// leaves it.
void TransferServer::tend_door(const std::vector<short>& events) {
  size_t i = 0;
  std::erase_if(door_, [&](const Waiting& waiting) {
    short revents = i < events.size() ? events[i] : 0;
    ++i;
    if (!(revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    ::close(waiting.fd);
    limits_.close_connection(waiting.key);
    refusals_.noted("TransferServer", waiting.key, waiting.peer + ": gave up at the door");
    return true;
  });
}

}  // namespace brevanto::server
