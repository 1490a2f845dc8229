#include "server/udp_listener.h"

#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "engine/transport/udptrans.h"
#include "engine/wire/udptrans_packet.h"
#include "foundation/logging/logger.h"
#include "server/address_limits.h"
#include "server/listen_address.h"
#include "server/next_stage.h"
#include "server/password_checks.h"
#include "server/peer_channel.h"
#include "server/process_controller.h"
#include "server/refusal_log.h"
#include "server/server_settings.h"
#include "server/startups.h"
#include "server/udp_relay.h"
#include "server/udp_send_settings.h"

namespace brevanto::server {

namespace {

constexpr int kPollMs = 1000;
// Datagrams the listening thread takes before it looks at its sessions and
// the stop descriptor again.
constexpr int kDatagramsPerWake = 64;
// Receive buffer of the listening socket: about a thousand connects.
constexpr int kListenBuffer = 1 << 20;
// Where a transport connect holds its attempt number (cnct_sq), which its repeats change.
constexpr size_t kAttemptAt = 16;
constexpr char kLoggerName[] = "UdpListener";
constexpr char kBusyLine[] = "xvq_pc: the server is busy; try again later\n";
constexpr int kBridgeBuffer = 65536;
// The transport waits this long for a lost probe's echo before its final
// probe: the path probes' step may take it on top of its round trips.
constexpr std::chrono::milliseconds kProbeEchoWait{200};
constexpr int kLingerMs = 2000;
// Receive buffer of a session's socket to start with, before its receive
// window shows the rate: the transport grows it with the window, so that
// the datagrams the peer may have on the way fit while the session's thread
// is off the processor. The kernel caps it at net.core.rmem_max unless the
// server is privileged.
constexpr int32_t kReceiveBuffer = 8 << 20;
// Data the transport holds for the agent once it has arrived, in MB: the
// transport's default (500) let a fast link fill the server's memory whenever
// the agent wrote more slowly than the link delivered. A full queue closes
// the receive window and the peer waits.
constexpr int32_t kReceiveQueueMb = 16;

// Says once per process when a session's rate needed a larger receive
// buffer than the kernel granted: datagrams were then lost at the socket
// whenever the session fell behind, and the peer took that for congestion.
void report_receive_buffer(udptrans_session* udp) {
  static std::atomic<bool> reported{false};
  udptrans_stats stats{};
  if (udptrans_get_session_stats(udp, &stats) != 0) return;
  if (stats.recv_buffer_granted >= stats.recv_buffer_needed || reported.exchange(true)) return;
  logger::getLogger("UdpListener")
      ->warn("UDP sessions get a socket receive buffer of ", stats.recv_buffer_granted,
             " bytes where their rate needs ", stats.recv_buffer_needed,
             "; raise net.core.rmem_max, or datagrams are lost whenever a session falls behind");
}

bool write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// UDP connection -> local socket, until the connection ends.
void copy_to_local(udptrans_session* session, int cid, int fd) {
  std::vector<char> buffer(kBridgeBuffer);
  for (;;) {
    int n = udptrans_recv(session, cid, buffer.data(), kBridgeBuffer);
    if (n <= 0 || !write_all(fd, buffer.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// A decoded connect's own bytes, without what may trail them.
size_t whole_connect(const uint8_t* connect, size_t length) {
  const size_t whole =
      connect[1] < UDPTRANS_VERSION_CONNECT_TAG ? UDPTRANS_CONNECT_SIZE_V6 : UDPTRANS_CONNECT_SIZE;
  return std::min(whole, length);
}

// Whether the peer's handshake ack will bring this connect back, so that its
// answer needs no memory here. Its ack names our initial sequence as it is
// (protocol version 5 on).
bool brings_connect_back(const udptrans_connect_packet& packet) {
  return (packet.flags & UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK) &&
         packet.protocol_vers >= UDPTRANS_VERSION_ACK_BANDWIDTH;
}

// Datagrams that only a running session sends: a peer sending them to the
// listening socket has a session this server does not know.
bool is_session_traffic(uint8_t type) {
  return type <= 0x3F || type == UDPTRANS_TP_ACK || type == UDPTRANS_TP_NAK ||
         type == UDPTRANS_TP_ACK2 || type == UDPTRANS_TP_KEEPALIVE;
}

bool stopping(int stop_fd) {
  pollfd p = {stop_fd, POLLIN, 0};
  return stop_fd >= 0 && ::poll(&p, 1, 0) == 1;
}

// Local socket -> UDP connection, until the local side closes.
void copy_to_peer(udptrans_session* session, int cid, int fd) {
  std::vector<char> buffer(kBridgeBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (udptrans_send(session, cid, buffer.data(), static_cast<int>(n)) != n) break;
  }
}

}  // namespace

struct UdpListener::Session {
  enum class Kind { control, data, relay };
  std::vector<uint8_t> connect;
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
  std::string peer_text;
  std::string key;
  Kind kind = Kind::control;
  int data_port = 0;
  std::string tag;  // a data channel's connect tag
  const RelayTarget* relay = nullptr;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::thread thread;
  std::atomic<bool> done{false};
  udptrans_session* udp = nullptr;  // guarded by the listener's mutex while in the handshake
  bool in_handshake = true;         // likewise
  bool pushed_out = false;          // likewise: its handshake place went to a newcomer
  // The listening socket answered the connect with this initial sequence, and
  // the peer proved it with this handshake ack; empty: the session answers.
  uint32_t initial_sq = 0;
  std::vector<uint8_t> proof;
  // The peer's round trip as this server measured it: from our answer to
  // the peer's proof.
  std::chrono::microseconds round_trip{0};
  // The handshake's last step (the proof, then the end of the path probes)
  // and whether the probes have ended; guarded by the listener's mutex.
  std::chrono::steady_clock::time_point stepped;
  bool probed = false;
  // Known peers go before strangers for handshake places (and places before
  // the logon); `account` is the user that made the address known.
  bool known = false;
  std::string account;
};

struct UdpListener::HalfOpen {
  std::unique_ptr<Session> session;  // not started yet
  uint32_t initial_sq = 0;
  std::chrono::steady_clock::time_point answered;
};

UdpListener::UdpListener(const ServerSettings& settings, AddressLimits& limits, Startups& startups,
                         RefusalLog& refusals, const ListenAddress& self,
                         ProcessController& controller, NextStage& next_stage, int stop_fd)
    : settings_(settings),
      limits_(limits),
      startups_(startups),
      refusals_(refusals),
      self_(self),
      controller_(controller),
      next_stage_(next_stage),
      stop_fd_(stop_fd),
      cookies_(settings.connect_timeout) {}

UdpListener::~UdpListener() {
  if (thread_.joinable()) thread_.join();
  {
    // Handshakes wait on the transport, which does not watch the stop descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    for (auto& s : sessions_)
      if (s->in_handshake && s->udp) udptrans_session_abort_accept(s->udp);
  }
  for (auto& s : sessions_) s->thread.join();
  if (fd_ >= 0) ::close(fd_);
}

bool UdpListener::bind(const sockaddr_storage& address, socklen_t length) {
  int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Every session socket shares the port; SO_REUSEPORT admits only sockets of our own user.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return false;
  }
  local_length_ = sizeof local_;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &local_length_);
  port_ = static_cast<uint16_t>(ntohs(reinterpret_cast<const sockaddr_in&>(local_).sin_port));
  // Looked up once: finding it reads the resolver's configuration, too much
  // for every connect of a flood.
  get_local_host_name(host_);
  // Room for a burst of connects while the listening thread is off the
  // processor, so that a flood's share of the queue does not push a real
  // peer's datagrams out; capped at net.core.rmem_max unless privileged.
  int size = kListenBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  fd_ = fd;
  return true;
}

void UdpListener::start() { thread_ = std::thread([this] { run(); }); }

void UdpListener::run() {
  std::vector<uint8_t> buffer(UDPTRANS_MAX_PACKET);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, kPollMs);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    reap();
    refusals_.tick();
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    // What waits is taken in a batch: under a flood each datagram costs its
    // own handling and no more.
    for (int taken = 0; taken < kDatagramsPerWake; ++taken) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      if (got > 0) on_datagram(buffer.data(), static_cast<size_t>(got), from, from_length);
    }
  }
}

void UdpListener::reset_peer(const sockaddr_storage& to, socklen_t length) {
  uint8_t reset = UDPTRANS_TP_RESET;
  ::sendto(fd_, &reset, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           length);
}

void UdpListener::answer_stray(const uint8_t* bytes, size_t length, const sockaddr_storage& from,
                               socklen_t from_length) {
  // A peer whose session ended here asks a reset it got to prove itself:
  // echoing its challenge is the proof.
  uint8_t challenge[UDPTRANS_PROOF_SIZE];
  const bool challenged =
      bytes[0] == UDPTRANS_TP_CHALLENGE && udptrans_proven_decode(bytes, length, challenge);
  if (!challenged && !is_session_traffic(bytes[0])) return;
  auto now = std::chrono::steady_clock::now();
  if (now - stray_second_ >= std::chrono::seconds(1)) {
    stray_second_ = now;
    stray_resets_ = kStrayResetsPerSecond;
  }
  if (stray_resets_ <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Its session is being set up: the peer's datagrams go to that soon.
    if (peers_.count(address_text(from))) return;
  }
  --stray_resets_;
  if (!challenged) {
    reset_peer(from, from_length);
    return;
  }
  uint8_t reset[UDPTRANS_PROVEN_SIZE];
  const size_t n = udptrans_proven_encode(UDPTRANS_TP_RESET, challenge, reset);
  ::sendto(fd_, reset, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
           from_length);
}

std::chrono::milliseconds UdpListener::handshake_patience(const Session& s) {
  const auto round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(s.round_trip);
  const auto patience = std::clamp(round_trip * kHandshakeSilentRoundTrips, kMinHandshakeSilence,
                                   kMaxHandshakeSilence);
  return s.probed ? patience : patience + kProbeEchoWait;
}

std::chrono::milliseconds UdpListener::handshake_life(const Session& s) {
  const auto round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(s.round_trip);
  return std::clamp(round_trip * kHandshakeLifeRoundTrips, kMinHandshakeLife, kMaxHandshakeLife);
}

bool UdpListener::push_out_handshake(const Session& newcomer) {
  const auto now = std::chrono::steady_clock::now();
  auto holds_place = [](const Session& s) { return s.in_handshake && !s.pushed_out; };
  // Places held by each address, and by each account its known ones.
  std::unordered_map<std::string, int> per_address, per_account;
  for (auto& s : sessions_) {
    if (!holds_place(*s)) continue;
    ++per_address[s->key];
    if (s->known) ++per_account[s->account];
  }
  const int own = newcomer.known ? per_account[newcomer.account] : per_address[newcomer.key];
  using Rank = std::tuple<bool, bool, int, std::chrono::steady_clock::rep>;  // larger goes first
  Session* giving_way = nullptr;
  Rank giving_way_rank{};
  Session* latest_stranger = nullptr;
  for (auto& s : sessions_) {
    if (!holds_place(*s) || !s->udp) continue;
    const bool both_known = newcomer.known && s->known;
    const int count = both_known ? per_account[s->account] : per_address[s->key];
    const bool silent = now - s->stepped >= handshake_patience(*s);
    if (now - s->started < handshake_life(*s)) {
      // Within its life a place goes only when silent, and not to a newcomer
      // whose account (or address) holds about as many: one account's flood
      // never pushes out another's peer.
      if (both_known && (s->account == newcomer.account || count < own + 2)) continue;
      if (!newcomer.known && own > 0 && count < own + 2) continue;
      if (newcomer.known && !s->known && own < PasswordChecks::known_share(kMaxHandshakes) &&
          (!latest_stranger || s->started > latest_stranger->started))
        latest_stranger = s.get();
      if (!silent) continue;
    }
    // Strangers' places go first, the silent ones, those of the account or
    // address holding the most, the longest without a step.
    const Rank rank{!s->known, silent, count, -s->stepped.time_since_epoch().count()};
    if (!giving_way || rank > giving_way_rank) {
      giving_way = s.get();
      giving_way_rank = rank;
    }
  }
  if (!giving_way) giving_way = latest_stranger;
  if (!giving_way) return false;
  giving_way->pushed_out = true;
  --handshakes_;
  udptrans_session_abort_accept(giving_way->udp);
  return true;
}

void UdpListener::on_datagram(const uint8_t* bytes, size_t length, const sockaddr_storage& from,
                              socklen_t from_length) {
  // Only a new peer's transport connect and its handshake ack reach this
  // socket; stray packets are dropped, or answered with a reset when they
  // belong to a session this server does not know.
  if (length >= 1 && bytes[0] != UDPTRANS_TP_CONNECT) {
    if (bytes[0] == UDPTRANS_TP_ACK && (take_cookie(bytes, length, from, from_length) ||
                                        take_proof(bytes, length, address_text(from))))
      return;
    answer_stray(bytes, length, from, from_length);
    return;
  }
  if (length < 2) return;
  if (bytes[1] < UDPTRANS_VERSION_MIN) {
    reset_peer(from, from_length);
    return;
  }
  udptrans_connect_packet packet;
  if (!udptrans_connect_decode(bytes, length, &packet)) return;
  // The engine's connect for this server's own port, what a flood aims at:
  // answered with nothing kept, nothing allocated and no lock taken.
  if (brings_connect_back(packet) && packet.tgt_port == port_ && !relay_of(packet)) {
    answer_with_cookie(bytes, length, from, from_length);
    return;
  }
  std::unique_ptr<Session> session = route(packet, bytes, length, from, from_length);
  if (!session) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (peers_.count(session->peer_text)) return;  // its session answers it
  if (session->kind == Session::Kind::relay) {
    // The server behind a relay answers: the flow starts at once.
    if (admit_session(*session) == Admission::admitted) start_session(std::move(session));
    return;
  }
  lock.unlock();
  if (brings_connect_back(packet))
    answer_with_cookie(bytes, length, from, from_length);
  else
    answer_half_open(std::move(session));
}

const RelayTarget* UdpListener::relay_of(const udptrans_connect_packet& packet) const {
  const RelayTarget* found = nullptr;
  for (const RelayTarget& relay : settings_.relays)
    if (::strcasecmp(relay.server.c_str(), packet.tgt_host) == 0) found = &relay;
  return found;
}

std::unique_ptr<UdpListener::Session> UdpListener::route(const udptrans_connect_packet& packet,
                                                         const uint8_t* bytes, size_t length,
                                                         const sockaddr_storage& from,
                                                         socklen_t from_length) {
  std::string peer_text = address_text(from);
  std::string key = AddressLimits::key_of(from);
  int target_port = packet.tgt_port;
  auto session = std::make_unique<Session>();
  session->relay = relay_of(packet);
  if (session->relay) {
    session->kind = Session::Kind::relay;
  } else if (target_port == port_) {
    session->kind = Session::Kind::control;
  } else if (next_stage_.admits_udp_data_channel(target_port, key, packet.connect_tag)) {
    session->kind = Session::Kind::data;
    session->data_port = target_port;
    session->tag = packet.connect_tag;
  } else {
    // An announced port without its tag or from another address is refused
    // like one nobody announced: the answer tells nothing.
    refusals_.refused(kLoggerName, key, "UDP connect for a port nothing listens on",
                      peer_text + ": UDP connect for port " + std::to_string(target_port) +
                          " refused: nothing listens there");
    reset_peer(from, from_length);
    return nullptr;
  }
  session->connect.assign(bytes, bytes + length);
  session->peer = from;
  session->peer_length = from_length;
  session->peer_text = std::move(peer_text);
  const Startups::Newcomer newcomer = controller_.newcomer(key);
  // A data channel's peer showed the tag of a logged-on user's agent.
  session->known = newcomer.known || session->kind == Session::Kind::data;
  session->account = newcomer.account.empty() ? key : newcomer.account;
  session->key = std::move(key);
  return session;
}

UdpListener::Admission UdpListener::admit_session(const Session& session) {
  int most = std::min(kMaxSessions, settings_.max_connections);
  if (static_cast<int>(sessions_.size()) >= most) {
    // A silent control session that has not logged on gives way; this peer
    // finds its place when it repeats its connect or its ack, a known one
    // at once (the one pushed out ends soon).
    if (!startups_.push_out_silent_udp()) {
      refusals_.refused(kLoggerName, session.key, "UDP connect over the session limit",
                        session.peer_text + ": UDP connect refused: too many sessions");
      reset_peer(session.peer, session.peer_length);
      return Admission::refused;
    }
    if (!session.known) return Admission::later;
  }
  if (!limits_.open_connection(session.key)) {
    refusals_.refused(
        kLoggerName, session.key, "UDP connect over the connections of its address",
        session.peer_text + ": UDP connect refused: too many connections from " + session.key);
    reset_peer(session.peer, session.peer_length);
    return Admission::refused;
  }
  if (handshakes_ >= kMaxHandshakes && !push_out_handshake(session)) {
    limits_.close_connection(session.key);
    return Admission::later;
  }
  return Admission::admitted;
}

void UdpListener::start_session(std::unique_ptr<Session> session) {
  peers_.insert(session->peer_text);
  handshakes_++;
  session->started = session->stepped = std::chrono::steady_clock::now();
  Session& s = *session;
  sessions_.push_back(std::move(session));
  s.thread = std::thread([this, &s] { serve(s); });
}

void UdpListener::answer_half_open(std::unique_ptr<Session> session) {
  const auto now = std::chrono::steady_clock::now();
  auto found = half_open_by_peer_.find(session->peer_text);
  if (found != half_open_by_peer_.end()) {
    // A repeated connect (only its attempt number differs): our answer was
    // lost. Another connect from that address and port is dropped while the
    // first waits for its proof, so that one spoofed "from" a real peer's
    // port cannot take that peer's handshake over.
    std::vector<uint8_t> first = found->second->session->connect, again = session->connect;
    for (auto* connect : {&first, &again})
      if (connect->size() > kAttemptAt + 1) (*connect)[kAttemptAt] = (*connect)[kAttemptAt + 1] = 0;
    if (first != again) return;
    session = std::move(found->second->session);
    half_open_.erase(found->second);
    half_open_by_peer_.erase(found);
  }
  while (!half_open_.empty() && (half_open_.size() >= kMaxHalfOpen ||
                                 now - half_open_.front().answered > settings_.connect_timeout)) {
    half_open_by_peer_.erase(half_open_.front().session->peer_text);
    half_open_.pop_front();
  }
  uint32_t initial_sq = session->initial_sq;
  while ((initial_sq & 0x3FFFFFFFu) == 0) {
    if (::getrandom(&initial_sq, sizeof initial_sq, 0) != static_cast<ssize_t>(sizeof initial_sq))
      return;
  }
  initial_sq &= 0x3FFFFFFFu;
  session->initial_sq = initial_sq;
  uint8_t answer[UDPTRANS_MAX_PACKET];
  const size_t n = udptrans_answer_connect(session->connect.data(), session->connect.size(),
                                           initial_sq, host_, port_, answer);
  if (n == 0) {
    reset_peer(session->peer, session->peer_length);
    return;
  }
  ::sendto(fd_, answer, n, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&session->peer), session->peer_length);
  const std::string peer_text = session->peer_text;
  half_open_.push_back({std::move(session), initial_sq, now});
  half_open_by_peer_[peer_text] = std::prev(half_open_.end());
}

void UdpListener::answer_with_cookie(const uint8_t* connect, size_t length,
                                     const sockaddr_storage& peer, socklen_t peer_length) {
  const uint32_t initial_sq = cookies_.make(peer, connect, whole_connect(connect, length),
                                            std::chrono::steady_clock::now());
  uint8_t answer[UDPTRANS_MAX_PACKET];
  const size_t n = udptrans_answer_connect(connect, length, initial_sq, host_, port_, answer);
  if (n == 0) {
    reset_peer(peer, peer_length);
    return;
  }
  ::sendto(fd_, answer, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer),
           peer_length);
}

bool UdpListener::take_cookie(const uint8_t* bytes, size_t length, const sockaddr_storage& from,
                              socklen_t from_length) {
  const size_t carried = udptrans_ack_carried_connect(bytes, length);
  if (carried == 0) return false;
  const uint8_t* connect = bytes + UDPTRANS_ACK_SIZE;
  udptrans_ack_packet ack;
  udptrans_connect_packet packet;
  const auto now = std::chrono::steady_clock::now();
  if (!udptrans_ack_decode(bytes, length, &ack) ||
      !udptrans_connect_decode(connect, carried, &packet) || !brings_connect_back(packet))
    return true;
  // A guess, an ack of an answer from an earlier slot or for another
  // address: dropped quietly.
  const auto made = cookies_.made_at(ack.data_sq, from, connect, carried, now);
  if (!made) return true;
  // A late or replayed copy of an ack that made a session makes no second one.
  forget_taken_cookies(now);
  std::string taken = address_text(from) + " " + std::to_string(ack.data_sq);
  if (taken_cookies_.count(taken)) return true;
  std::unique_ptr<Session> session = route(packet, connect, carried, from, from_length);
  if (!session || session->kind == Session::Kind::relay) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (peers_.count(session->peer_text)) return true;
  // Later: nothing is kept, and the peer's next ack tries again.
  if (admit_session(*session) != Admission::admitted) return true;
  session->initial_sq = ack.data_sq;
  session->proof.assign(bytes, bytes + UDPTRANS_ACK_SIZE);
  // Measured here, from our answer to its return; what the ack claims counts for nothing.
  session->round_trip = std::chrono::duration_cast<std::chrono::microseconds>(now - *made);
  start_session(std::move(session));
  taken_cookies_.insert(taken);
  taken_order_.emplace_back(now, std::move(taken));
  return true;
}

void UdpListener::forget_taken_cookies(std::chrono::steady_clock::time_point now) {
  // A cookie holds for two slots of connect_timeout at most.
  const auto held = 2 * settings_.connect_timeout;
  while (!taken_order_.empty() &&
         (now - taken_order_.front().first > held || taken_order_.size() > kMaxTakenCookies)) {
    taken_cookies_.erase(taken_order_.front().second);
    taken_order_.pop_front();
  }
}

bool UdpListener::take_proof(const uint8_t* bytes, size_t length, const std::string& peer_text) {
  auto found = half_open_by_peer_.find(peer_text);
  if (found == half_open_by_peer_.end()) return false;
  HalfOpen& half_open = *found->second;
  Session& proven = *half_open.session;
  // Another ack (a guess, or one of an earlier answer) is dropped quietly.
  if (!udptrans_ack_proves_answer(proven.connect.data(), proven.connect.size(),
                                  half_open.initial_sq, bytes, length))
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (peers_.count(peer_text)) return true;
  const Admission admission = admit_session(proven);
  // Later: the handshake stays half-open and the peer's next ack tries again.
  if (admission == Admission::later) return true;
  std::unique_ptr<Session> session = std::move(half_open.session);
  // Measured here: from our answer to its proof.
  session->round_trip = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - half_open.answered);
  half_open_.erase(found->second);
  half_open_by_peer_.erase(found);
  if (admission == Admission::refused) return true;
  session->proof.assign(bytes, bytes + length);
  start_session(std::move(session));
  return true;
}

void UdpListener::end_handshake(Session& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!s.in_handshake) return;
  s.in_handshake = false;
  if (!s.pushed_out) --handshakes_;
}

int UdpListener::peer_socket(const Session& s) const {
  int fd = ::socket(local_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local_), local_length_) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&s.peer), s.peer_length) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void UdpListener::serve(Session& s) {
  int fd = peer_socket(s);
  if (s.kind == Session::Kind::relay) {
    end_handshake(s);
    if (fd >= 0) {
      logger::getLogger("UdpListener")
          ->info(s.peer_text, ": UDP flow relayed to server '", s.relay->server, "'");
      if (!run_udp_relay(*s.relay, self_, fd, s.connect, port_, stop_fd_, settings_.idle_timeout)) {
        uint8_t reset = UDPTRANS_TP_RESET;
        ::send(fd, &reset, 1, MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  } else {
    serve_session(s, fd);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.erase(s.peer_text);
  }
  limits_.close_connection(s.key);
  s.done = true;
}

void UdpListener::serve_session(Session& s, int fd) {
  int timeout_ms = static_cast<int>(settings_.connect_timeout.count());
  udptrans_session* udp = fd >= 0 ? udptrans_session_create(fd, 2, nullptr, nullptr, 1) : nullptr;
  if (udp) {
    int32_t size = kReceiveBuffer, queue_mb = kReceiveQueueMb;
    udptrans_cntrl(udp, UDPTRANS_OPT_SET_RECV_BUFFER, &size);
    udptrans_cntrl(udp, UDPTRANS_OPT_SET_RECV_QUEUE_LIMIT, &queue_mb);
    // A data channel sends as its transfer's client asked, within our bounds.
    if (s.kind == Session::Kind::data) {
      if (auto send = next_stage_.udp_send_settings(s.data_port, s.key, s.tag))
        apply_udp_send_settings(udp, *send);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s.udp = udp;
    // The listener's end came before the session could be seen: its
    // handshake ends before it begins.
    if (ending_ && udp) udptrans_session_abort_accept(udp);
  }
  int cid = -1;
  const auto* peer = reinterpret_cast<const sockaddr*>(&s.peer);
  const int accepted = !udp ? -1
                       : s.proof.empty()
                           ? udptrans_session_accept(udp, s.connect.data(), s.connect.size(), peer,
                                                     s.peer_length, timeout_ms)
                           : udptrans_session_accept_answered(
                                 udp, s.connect.data(), s.connect.size(), s.initial_sq,
                                 s.proof.data(), s.proof.size(), peer, s.peer_length, timeout_ms);
  if (accepted == 0) {
    {
      // The peer answered the final probe: a step; opening its connection is the next.
      std::lock_guard<std::mutex> lock(mutex_);
      s.probed = true;
      s.stepped = std::chrono::steady_clock::now();
    }
    cid = udptrans_accept(udp, timeout_ms);
  }
  end_handshake(s);
  int pair[2] = {-1, -1};
  if (cid >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    // A data channel's peer showed its agent's tag: it belongs to a logon.
    if (s.kind == Session::Kind::control)
      refusals_.noted(kLoggerName, s.key, s.peer_text + ": UDP session for the process controller");
    else
      logger::getLogger(kLoggerName)->info(s.peer_text, ": UDP session for a data channel");
    std::thread to_local(copy_to_local, udp, cid, pair[1]);
    std::thread to_peer(copy_to_peer, udp, cid, pair[1]);
    if (s.kind == Session::Kind::control) {
      serve_control(s, pair[0]);
    } else {
      PeerChannel peer(pair[0], stop_fd_, s.peer_text);
      next_stage_.run_udp_data_channel(peer, s.data_port, s.key, s.tag);
    }
    const bool server_stopping = stopping(stop_fd_);
    if (server_stopping) {
      // The server is going: what the peer has not taken yet is given up (a
      // peer that does not read would hold the writer for good), and the
      // shutdown tells the peer at once. Its end wakes the copiers.
      int32_t cancel = 1;
      udptrans_cntrl(udp, UDPTRANS_OPT_SET_CANCEL, &cancel);
      udptrans_session_disconnect(udp, kLingerMs);
    }
    // Otherwise everything written to the pair goes out before the session shuts down.
    to_peer.join();
    if (!server_stopping) udptrans_session_disconnect(udp, kLingerMs);
    to_local.join();
    ::close(pair[1]);
    report_receive_buffer(udp);
  } else if (udp) {
    refusals_.refused(kLoggerName, s.key, "UDP session not established",
                      s.peer_text + ": UDP session not established: " + std::strerror(errno));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s.udp = nullptr;
  }
  if (udp) udptrans_term(udp);
}

// The process controller on the session's end of the pair, when the session
// finds a place among the connections before their logon.
void UdpListener::serve_control(Session& s, int fd) {
  Startups::Newcomer newcomer{};
  newcomer.known = s.known;
  newcomer.account = s.account;
  auto place = startups_.admit(fd, s.key, true, nullptr, newcomer);
  if (!place) {
    refusals_.refused(
        kLoggerName, s.key, "too many connections before their logon",
        s.peer_text + ": UDP session refused: too many connections before their logon");
    write_all(fd, kBusyLine, sizeof kBusyLine - 1);
    ::close(fd);
    return;
  }
  PeerChannel peer(fd, stop_fd_, s.peer_text);
  controller_.serve(peer, s.key, std::move(place));
}

void UdpListener::reap() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brevanto::server
