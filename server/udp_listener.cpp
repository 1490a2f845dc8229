#include "server/udp_listener.h"

#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
// How often the listening thread looks at its proving handshakes at least,
// while there are any.
constexpr int kProvingTickMs = 20;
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
constexpr int kLingerMs = 2000;
// With every session taken and nothing silent, a waiting stranger looks for
// a silent session again after this (each look walks the places before the
// logon), not on every tick.
constexpr std::chrono::milliseconds kSilentLookEvery{50};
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

// An account holds places at an address under this key (an account holds
// no line feed).
std::string account_at(const std::string& account, const std::string& key) {
  return account + "\n" + key;
}

// Counts in `counts` under `name` up or down; an entry that reaches 0 goes.
void count(std::unordered_map<std::string, int>& counts, const std::string& name, int by) {
  auto& n = counts[name];
  n += by;
  if (n <= 0) counts.erase(name);
}

int count_of(const std::unordered_map<std::string, int>& counts, const std::string& name) {
  auto found = counts.find(name);
  return found == counts.end() ? 0 : found->second;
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
  UdpWaitingRoom::Id id = 0;  // its handshake place's and its wait's
  std::thread thread;
  std::atomic<bool> done{false};
  udptrans_session* udp = nullptr;  // guarded by the listener's mutex while in the handshake
  bool in_handshake = true;         // likewise
  bool pushed_out = false;          // likewise: its handshake place went to a newcomer
  // A stranger's control session that holds no place before the logon (it
  // has not taken one yet, or ended without a logon and is closing): the
  // listener counts it among strangers' sessions, the places count the
  // others. Guarded by the listener's mutex.
  bool outside_place = false;
  // The listening socket answered the connect with this initial sequence, and
  // the peer proved it with this handshake ack; empty: the session answers.
  uint32_t initial_sq = 0;
  std::vector<uint8_t> proof;
  // The peer's round trip as this server measured it: from the listener's
  // probe to its echo (from our answer to the proof for a peer without path
  // probes that the listening socket remembered; else unknown, 0).
  std::chrono::microseconds round_trip{0};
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

struct UdpListener::Proving {
  static constexpr int kMaxProbes = 6;
  std::unique_ptr<Session> session;  // not started yet; its proof taken
  UdpWaitingRoom::Prefixes prefixes;
  // Counted among strangers' places (a stranger, or a known peer beyond its
  // account's share), else among its account's.
  bool stranger = true;
  Clock::time_point proven;
  // The probes sent, numbered from `first_sq` (the top bit set, so that they
  // are never the session's own), and when each went.
  uint16_t first_sq = 0;
  int probes = 0;
  std::array<Clock::time_point, kMaxProbes> sent{};
  Clock::time_point next_probe;
  // The echo came: the handshake waits for a place since.
  bool echoed = false;
  Clock::time_point echoed_at;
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
      room_(PasswordChecks::known_share(kMaxHandshakes)),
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
  for (const Proving& p : proving_) limits_.close_connection(p.session->key);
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
    // Proving handshakes have probes to send again and may wait for a place.
    int n = ::poll(fds, 2, proving_.empty() ? kPollMs : kProvingTickMs);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    reap();
    refusals_.tick();
    tend_proving(Clock::now());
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

UdpWaitingRoom::Peer UdpListener::room_peer(const Session& s) {
  return {s.key, s.known, s.account, s.round_trip};
}

void UdpListener::give_way(UdpWaitingRoom::Id id) {
  for (auto& s : sessions_) {
    if (s->id != id || !s->in_handshake) continue;
    s->pushed_out = true;
    // A session whose transport is not made yet ends its handshake once it is.
    if (s->udp) udptrans_session_abort_accept(s->udp);
    return;
  }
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
    if (!proving_.empty()) {
      const std::string peer_text = address_text(from);
      if (take_echo(bytes, length, peer_text)) return;
      // What else a proving peer sends waits for its session; an ack
      // repeated says our probe was lost.
      auto proving = proving_by_peer_.find(peer_text);
      if (proving != proving_by_peer_.end()) {
        if (bytes[0] == UDPTRANS_TP_ACK) probe_again(*proving->second, Clock::now());
        return;
      }
    }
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
  session->id = ++next_id_;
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

UdpListener::Admission UdpListener::session_room(bool known) {
  const int most = std::min(kMaxSessions, settings_.max_connections);
  if (most <= 0) return Admission::refused;  // no session ever: waiting is hopeless
  // Strangers before their logon hold half the sessions at most: the other
  // half stays for returning users and transfers. Beyond it they wait.
  if (!known && strangers_outside_places_ + startups_.udp_strangers() >= std::max(1, most / 2))
    return Admission::later;
  if (static_cast<int>(sessions_.size()) < most) return Admission::admitted;
  // A silent control session that has not logged on gives way; for a known
  // peer, when none is silent, the latest stranger's before its logon. A
  // stranger finds its place when it tries again or waits for it, a known
  // one at once (the one pushed out ends soon). One that gave way already
  // and is still ending makes that room. A known peer also waits for a
  // stranger's session that has no place to give (in its handshake, or
  // closing after its logon failed): it soon has one, or ends. Refused
  // only when logged-on sessions hold them all.
  if (static_cast<int>(sessions_.size()) - room_coming_ >= most) {
    const auto now = Clock::now();
    if (!known && now < next_silent_look_) return Admission::later;
    if (!startups_.push_out_udp(known)) {
      if (!known) next_silent_look_ = now + kSilentLookEvery;
      return known && strangers_outside_places_ == 0 ? Admission::refused : Admission::later;
    }
    ++room_coming_;
  }
  return known ? Admission::admitted : Admission::later;
}

UdpListener::Admission UdpListener::admit_session(const Session& session) {
  const Admission room = session_room(session.known);
  if (room == Admission::refused) {
    refusals_.refused(kLoggerName, session.key, "UDP connect over the session limit",
                      session.peer_text + ": UDP connect refused: too many sessions");
    reset_peer(session.peer, session.peer_length);
    return room;
  }
  if (room == Admission::later) return room;
  if (!limits_.open_connection(session.key)) {
    refusals_.refused(
        kLoggerName, session.key, "UDP connect over the connections of its address",
        session.peer_text + ": UDP connect refused: too many connections from " + session.key);
    reset_peer(session.peer, session.peer_length);
    return Admission::refused;
  }
  auto taken = room_.take(session.id, room_peer(session), Clock::now());
  if (!taken) {
    limits_.close_connection(session.key);
    return Admission::later;
  }
  if (taken->gave_way) give_way(*taken->gave_way);
  return Admission::admitted;
}

void UdpListener::start_session(std::unique_ptr<Session> session) {
  peers_.insert(session->peer_text);
  Session& s = *session;
  s.outside_place = s.kind == Session::Kind::control && !s.known;
  strangers_outside_places_ += s.outside_place;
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
  if (!cookies_.holds(ack.data_sq, from, connect, carried, now)) return true;
  std::string peer_text = address_text(from);
  auto proving = proving_by_peer_.find(peer_text);
  if (proving != proving_by_peer_.end() && proving->second->session->initial_sq == ack.data_sq) {
    // It repeats its ack: our probe was lost.
    probe_again(*proving->second, now);
    return true;
  }
  // A late or replayed copy of an ack that was taken up makes no second handshake.
  forget_taken_cookies(now);
  std::string taken = peer_text + " " + std::to_string(ack.data_sq);
  if (taken_cookies_.count(taken)) return true;
  std::unique_ptr<Session> session = route(packet, connect, carried, from, from_length);
  if (!session || session->kind == Session::Kind::relay) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.count(session->peer_text)) return true;
  }
  session->initial_sq = ack.data_sq;
  session->proof.assign(bytes, bytes + UDPTRANS_ACK_SIZE);
  // Later: nothing is kept, and the peer's next ack tries again.
  if (start_proving(session) == Proven::later) return true;
  taken_cookies_.insert(taken);
  taken_order_.emplace_back(now, std::move(taken));
  return true;
}

bool UdpListener::peers_with_session(const std::string& peer_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.count(peer_text) > 0;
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
  if (peers_with_session(peer_text)) return true;
  // Measured here: from our answer to its proof (a probe measures it again).
  proven.round_trip = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - half_open.answered);
  proven.proof.assign(bytes, bytes + length);
  // Later: the handshake stays half-open and the peer's next ack tries again.
  if (start_proving(half_open.session) == Proven::later) return true;
  half_open_.erase(found->second);
  half_open_by_peer_.erase(found);
  return true;
}

UdpListener::Proven UdpListener::start_proving(std::unique_ptr<Session>& session) {
  const auto now = Clock::now();
  // A peer that proved a new handshake gave up the one it had waiting: one
  // address and port never holds two places.
  auto earlier = proving_by_peer_.find(session->peer_text);
  if (earlier != proving_by_peer_.end()) end_proving(earlier->second, false);
  if (session->connect.size() < 2 || session->connect[1] < UDPTRANS_VERSION_PMTU) {
    // A peer without path probes is connected at its ack: its session
    // takes its place at once, or its next ack tries again.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (admit_session(*session)) {
      case Admission::admitted: start_session(std::move(session)); return Proven::taken;
      case Admission::refused: return Proven::refused;
      case Admission::later: return Proven::later;
    }
  }
  // Strangers, and known peers beyond their account's share at its other
  // addresses, count by the prefixes of their address.
  const std::string account = account_at(session->account, session->key);
  const int elsewhere =
      count_of(proving_per_account_, session->account) - count_of(proving_per_account_at_, account);
  const bool stranger =
      !session->known || elsewhere >= PasswordChecks::known_share(static_cast<int>(kMaxProving));
  const UdpWaitingRoom::Prefixes prefixes = UdpWaitingRoom::prefixes_of(session->key);
  for (int level = 0; stranger && level < UdpWaitingRoom::kLevels; ++level) {
    if (count_of(proving_per_prefix_[level], prefixes[level]) < kProvingPerPrefix[level]) continue;
    refusals_.refused(kLoggerName, session->key, "UDP handshake beyond its address's or network's",
                      session->peer_text +
                          ": UDP handshake not taken up: its address or network "
                          "holds as many as it may");
    return Proven::later;
  }
  if (proving_.size() >= kMaxProving && !make_proving_room(stranger, prefixes)) {
    refusals_.refused(kLoggerName, session->key, "UDP handshake without room",
                      session->peer_text + ": UDP handshake not taken up: no room");
    return Proven::later;
  }
  if (!limits_.open_connection(session->key)) {
    refusals_.refused(
        kLoggerName, session->key, "UDP connect over the connections of its address",
        session->peer_text + ": UDP connect refused: too many connections from " + session->key);
    reset_peer(session->peer, session->peer_length);
    return Proven::refused;
  }
  Proving p;
  p.prefixes = prefixes;
  p.stranger = stranger;
  p.proven = now;
  uint16_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    random = static_cast<uint16_t>(now.time_since_epoch().count());
  p.first_sq = static_cast<uint16_t>(0x8000u | (random & 0x7FF8u));
  const std::string peer_text = session->peer_text;
  const UdpWaitingRoom::Id id = session->id;
  p.session = std::move(session);
  if (stranger) {
    for (int level = 0; level < UdpWaitingRoom::kLevels; ++level)
      count(proving_per_prefix_[level], prefixes[level], 1);
  } else {
    count(proving_per_account_, p.session->account, 1);
    count(proving_per_account_at_, account, 1);
  }
  proving_.push_back(std::move(p));
  proving_by_peer_[peer_text] = std::prev(proving_.end());
  proving_by_id_[id] = std::prev(proving_.end());
  send_probe(proving_.back(), now);
  return Proven::taken;
}

void UdpListener::probe_again(Proving& p, Clock::time_point now) {
  if (!p.echoed && p.probes < Proving::kMaxProbes && now - p.sent[p.probes - 1] >= kProbeResend / 8)
    send_probe(p, now);
}

bool UdpListener::make_proving_room(bool stranger, const UdpWaitingRoom::Prefixes& prefixes) {
  const auto now = Clock::now();
  auto victim = proving_.end();
  auto latest_of = [&](int level, const std::string& prefix) {
    for (auto it = proving_.rbegin(); it != proving_.rend(); ++it)
      if (it->stranger && (level < 0 || it->prefixes[level] == prefix)) return std::prev(it.base());
    return proving_.end();
  };
  if (!stranger) {
    // A known peer takes the latest stranger's place.
    victim = latest_of(-1, "");
  } else {
    // The latest of the prefix holding the most, when it holds two more
    // than the newcomer's own, widest first; else the longest unechoed.
    for (int level = 0; level < UdpWaitingRoom::kLevels && victim == proving_.end(); ++level) {
      const std::string* fullest = nullptr;
      int most = 0;
      for (const auto& [name, held] : proving_per_prefix_[level])
        if (held > most) {
          most = held;
          fullest = &name;
        }
      if (fullest && most >= count_of(proving_per_prefix_[level], prefixes[level]) + 2)
        victim = latest_of(level, *fullest);
    }
    for (auto it = proving_.begin(); it != proving_.end() && victim == proving_.end(); ++it)
      if (it->stranger && !it->echoed && now - it->sent[0] >= kProvingSilence) victim = it;
  }
  if (victim == proving_.end()) return false;
  refusals_.refused(kLoggerName, victim->session->key, "UDP handshake gave its place up",
                    victim->session->peer_text + ": UDP handshake gave its place to a newcomer");
  end_proving(victim, true);
  return true;
}

void UdpListener::send_probe(Proving& p, Clock::time_point now) {
  // A probe without filler: the echo tells the round trip, not the path's MTU.
  const udptrans_pmtu_packet probe = {UDPTRANS_PMTU_PROBE,
                                      static_cast<uint16_t>(p.first_sq + p.probes), 0};
  uint8_t out[UDPTRANS_PMTU_HEADER_SIZE];
  const size_t n = udptrans_pmtu_encode(&probe, out);
  ::sendto(fd_, out, n, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&p.session->peer), p.session->peer_length);
  const UdpWaitingRoom::Id id = p.session->id;
  probes_due_.erase({p.next_probe, id});
  p.sent[p.probes] = now;
  p.next_probe = now + kProbeResend * (1 << p.probes);
  ++p.probes;
  if (p.probes < Proving::kMaxProbes) probes_due_.insert({p.next_probe, id});
}

bool UdpListener::take_echo(const uint8_t* bytes, size_t length, const std::string& peer_text) {
  if (bytes[0] != UDPTRANS_TP_PMTU) return false;
  auto found = proving_by_peer_.find(peer_text);
  if (found == proving_by_peer_.end()) return false;
  Proving& p = *found->second;
  udptrans_pmtu_packet echo;
  if (p.echoed || !udptrans_pmtu_decode(bytes, length, &echo) || echo.flags != UDPTRANS_PMTU_ECHO)
    return true;
  const int index = static_cast<uint16_t>(echo.pmtu_sq - p.first_sq);
  if (index >= p.probes) return true;
  const auto now = Clock::now();
  p.echoed = true;
  p.echoed_at = now;
  // The server's own measure of the peer's round trip; what its ack claimed
  // counts for nothing.
  p.session->round_trip =
      std::chrono::duration_cast<std::chrono::microseconds>(now - p.sent[index]);
  probes_due_.erase({p.next_probe, p.session->id});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    room_.wait(p.session->id, room_peer(*p.session), now);
  }
  serve_waiters();
  return true;
}

std::unique_ptr<UdpListener::Session> UdpListener::take_out(std::list<Proving>::iterator it) {
  std::unique_ptr<Session> session = std::move(it->session);
  if (it->stranger) {
    for (int level = 0; level < UdpWaitingRoom::kLevels; ++level)
      count(proving_per_prefix_[level], it->prefixes[level], -1);
  } else {
    count(proving_per_account_, session->account, -1);
    count(proving_per_account_at_, account_at(session->account, session->key), -1);
  }
  probes_due_.erase({it->next_probe, session->id});
  proving_by_peer_.erase(session->peer_text);
  proving_by_id_.erase(session->id);
  proving_.erase(it);
  return session;
}

void UdpListener::end_proving(std::list<Proving>::iterator it, bool reset) {
  if (it->echoed) {
    std::lock_guard<std::mutex> lock(mutex_);
    room_.leave(it->session->id);
  }
  std::unique_ptr<Session> session = take_out(it);
  if (reset) reset_peer(session->peer, session->peer_length);
  limits_.close_connection(session->key);
}

void UdpListener::tend_proving(Clock::time_point now) {
  if (proving_.empty() || now - tended_ < std::chrono::milliseconds(kProvingTickMs / 2)) return;
  tended_ = now;
  // Oldest first: a handshake past its time would have ended by now; a live
  // peer that waited for a place is told, so that it may try again at once.
  while (!proving_.empty() && now - proving_.front().proven > settings_.connect_timeout)
    end_proving(proving_.begin(), proving_.front().echoed);
  while (!probes_due_.empty() && probes_due_.begin()->first <= now)
    send_probe(*proving_by_id_.at(probes_due_.begin()->second), now);
  serve_waiters();
}

void UdpListener::serve_waiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (room_.waiting() > 0) {
    // The sessions' bound comes first: a stranger waits while strangers
    // hold their half, or every session is taken; a known peer takes a
    // stranger's session then, and waits only while logged-on ones hold
    // all. With none to be had ever, nobody waits.
    const Admission sessions = session_room(false);
    if (sessions == Admission::refused) {
      for (auto it = proving_.begin(); it != proving_.end();) {
        auto next = std::next(it);
        if (it->echoed) {
          const Session& s = *it->session;
          refusals_.refused(kLoggerName, s.key, "UDP connect over the session limit",
                            s.peer_text + ": UDP connect refused: too many sessions");
          room_.leave(s.id);
          reset_peer(s.peer, s.peer_length);
          limits_.close_connection(s.key);
          take_out(it);
        }
        it = next;
      }
      return;
    }
    const bool strangers = sessions == Admission::admitted;
    if (!strangers && !(room_.known_waiting() && session_room(true) == Admission::admitted))
      return;
    auto taken = room_.next(Clock::now(), strangers);
    if (!taken) return;
    if (taken->gave_way) give_way(*taken->gave_way);
    start_session(take_out(proving_by_id_.at(taken->id)));
  }
}

void UdpListener::end_handshake(Session& s, bool established) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!s.in_handshake) return;
  s.in_handshake = false;
  // A place that gave way has gone already.
  if (!s.pushed_out) room_.end(s.id, Clock::now(), established);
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
    end_handshake(s, true);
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
  set_outside_place(s, false);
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
    // The listener's end, or a newcomer it gave way to, came before the
    // session could be seen: its handshake ends before it begins.
    if ((ending_ || s.pushed_out) && udp) udptrans_session_abort_accept(udp);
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
      room_.step(s.id, Clock::now(), true);
    }
    cid = udptrans_accept(udp, timeout_ms);
  }
  end_handshake(s, cid >= 0);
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
  set_outside_place(s, s.outside_place && !place);
  if (!place) {
    refusals_.refused(
        kLoggerName, s.key, "too many connections before their logon",
        s.peer_text + ": UDP session refused: too many connections before their logon");
    write_all(fd, kBusyLine, sizeof kBusyLine - 1);
    ::close(fd);
    return;
  }
  PeerChannel peer(fd, stop_fd_, s.peer_text);
  const bool stranger = !s.known;
  const std::shared_ptr<Startups::Place> held = place;
  if (controller_.serve(peer, s.key, std::move(place)) || !stranger) return;
  // A stranger that ended without a logon (a wrong password, gone before
  // it) counts among strangers' sessions until its session is closed, and
  // marks its prefixes as a place that fell silent does: guesses from many
  // networks of one allocation go behind a new user from another. One that
  // made room for a known peer while it stepped does not.
  set_outside_place(s, true);
  if (stopping(stop_fd_) || held->made_room()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  room_.ended_without_logon(s.key, Clock::now());
}

void UdpListener::set_outside_place(Session& s, bool outside) {
  std::lock_guard<std::mutex> lock(mutex_);
  strangers_outside_places_ += static_cast<int>(outside) - static_cast<int>(s.outside_place);
  s.outside_place = outside;
}

void UdpListener::reap() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = sessions_.erase(it);
      if (room_coming_ > 0) --room_coming_;
    } else {
      ++it;
    }
  }
}

}  // namespace brevanto::server
