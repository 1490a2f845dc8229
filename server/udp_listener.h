#pragma once
// The transfer server's UDP side: one socket on the server's port that hears
// the transport connects of the reliable UDP transport, and one session per
// peer that answers it. A session's socket is bound to the same port with
// SO_REUSEPORT and connected to its peer, so the kernel hands it that peer's
// datagrams and the listening socket only ever sees new peers.
//
// A transport connect is served as
// - a control channel (the process controller, as over TCP) when it names this
//   server's port;
// - a data channel when it names a UDP data port an agent announced to the
//   same peer address and carries the tag of that data channel's key;
// - a relayed flow when it names a server of a `relay` setting (udp_relay.h);
// and otherwise answered with a transport reset, as are peers over their
// limits: an announced port without its tag is answered like one nobody
// announced. The listening socket answers a control or data channel's
// connect itself, and a session, and its place, are made only once the
// peer's handshake ack names the answer's initial sequence, which a peer
// spoofing its address never sees. A peer whose ack brings its connect back
// (UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK, as the engine's does) is answered
// with a cookie for its initial sequence (udp_cookies.h) and nothing is kept
// until its ack proves it, so no rate of spoofed connects displaces it. For
// an older peer the socket keeps the connect and the sequence (a "half-open"
// handshake, kMaxHalfOpen of them, the oldest going first). Checks and
// limits come before a session is made: its address's connection count
// (shared with TCP), the sessions of the whole server and the handshakes
// under way; a control session that has not logged on holds a place among
// the connections before their logon (startups.h).
//
// A proven peer gets no session at once: the listening socket holds its
// handshake in a small record and sends it a path probe of its own, which a
// live transport echoes at once (a probe completes the connecting side's
// handshake as its ack2 would). Only the echo makes the session, and the
// time from the probe to its echo is the server's own measure of the peer's
// round trip. A peer that proves its address and then answers nothing holds
// such a record, a few hundred bytes and no thread, of which there are
// many, and never a session's handshake place.
//
// Other datagrams reach the listening socket only from peers without a
// session here (the server restarted, or their session ended): the ones a
// running session sends are answered with a transport reset, so that the
// peer ends that session at once instead of waiting for its time-out; a
// peer that only honours proven resets challenges that one, and the echo of
// its challenge ends the session. Those resets are rate-limited.
//
// Each session's connection is joined to a local stream socket pair by two
// copying threads, so the process controller and the agent's data channel run
// on it unchanged.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/runtime/resolver.h"
#include "server/udp_cookies.h"
#include "server/udp_waiting_room.h"

struct udptrans_connect_packet;

namespace brevanto::server {

class AddressLimits;
class ListenAddress;
class NextStage;
class ProcessController;
class RefusalLog;
class Startups;
struct RelayTarget;
struct ServerSettings;

class UdpListener {
 public:
  // Sessions served at once (each takes engine threads from a fixed pool).
  // Strangers before their logon hold half of them at most, and beyond it
  // wait for one as for a handshake place; a known peer (a returning user,
  // a logged-on user's data channel) takes a stranger's session when every
  // one is taken, a silent one first, else the latest stranger's.
  static constexpr int kMaxSessions = 32;
  // Sessions still in their handshake at once (from the echo of the
  // listener's probe to the first connection): a new peer takes a free
  // place or one that gives way, or waits for one. Who takes a place, and
  // which gives way, is the waiting room's (udp_waiting_room.h): counted
  // over the prefixes of each address, widest first, so that the networks
  // of one allocation are one crowd; never won by a short path or by a
  // network never seen before.
  static constexpr int kMaxHandshakes = UdpWaitingRoom::kMaxPlaces;
  // Transport resets a second for datagrams of sessions this server does not know.
  static constexpr int kStrayResetsPerSecond = 100;
  // Connects of older peers (whose acks do not bring the connect back)
  // answered and not yet proven by the peer's ack (about 500 bytes each);
  // beyond them the oldest is forgotten. At 400 spoofed connects a second a
  // real peer's answer is remembered for some ten seconds.
  static constexpr size_t kMaxHalfOpen = 4096;
  // Cookies remembered as taken at most (handshakes taken up within two slots).
  static constexpr size_t kMaxTakenCookies = 4096;
  // Proven handshakes the listening socket holds until their probe's echo
  // and while they wait for a place (about a kilobyte each), one per
  // address and port (a new proof from it ends the one it held): a
  // stranger's prefixes hold kProvingPerPrefix of them at most (its
  // address, its IPv4 /24 or IPv6 /56, its IPv4 /16 or IPv6 /48, its IPv6
  // /32), so that neither a pool of a few hundred addresses nor the
  // networks and sites of one allocation take them all, and one site takes
  // a quarter of its /32's at most: it cannot shut out the other sites of
  // its provider. A known peer, within its account's share at its other
  // addresses, is bounded by its address's connections alone. When every
  // one is taken, a stranger takes the latest of the prefix
  // holding the most, when that holds at least two more than its own
  // (widest first), else the one whose probe has gone unechoed longest, for
  // kProvingSilence at least; a known peer the latest stranger's. The probe
  // is sent again after kProbeResend, twice as long each time, and the
  // record goes after connect_timeout.
  static constexpr size_t kMaxProving = 1024;
  // By the waiting room's prefixes, widest first.
  static constexpr std::array<int, UdpWaitingRoom::kLevels> kProvingPerPrefix = {512, 128, 16, 2};
  static constexpr std::chrono::milliseconds kProvingSilence{3000};
  static constexpr std::chrono::milliseconds kProbeResend{250};

  UdpListener(const ServerSettings& settings, AddressLimits& limits, Startups& startups,
              RefusalLog& refusals, const ListenAddress& self, ProcessController& controller,
              NextStage& next_stage, int stop_fd);
  // Stops (through stop_fd, which the owner makes readable) and waits for every session.
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Binds the UDP socket to `address` (port included): false with errno when it cannot.
  bool bind(const sockaddr_storage& address, socklen_t length);
  // Serves on a thread of its own until stop_fd becomes readable.
  void start();

  // What the listening thread does with one datagram it received from
  // `from`: routes a new peer's connect or handshake ack, answers a stray one.
  // Called only by that thread, or by a caller that never started it.
  void on_datagram(const uint8_t* bytes, size_t length, const sockaddr_storage& from,
                   socklen_t from_length);

 private:
  struct Session;
  struct HalfOpen;
  struct Proving;
  using Clock = std::chrono::steady_clock;
  void run();
  void serve(Session& session);
  void serve_session(Session& session, int fd);
  void serve_control(Session& session, int fd);
  // The session's handshake ended, with its first connection or not.
  void end_handshake(Session& session, bool established);
  // What a connect asks for, from whom: null when it is malformed or refused
  // (refused ones are answered with a reset).
  std::unique_ptr<Session> route(const udptrans_connect_packet& packet, const uint8_t* bytes,
                                 size_t length, const sockaddr_storage& from,
                                 socklen_t from_length);
  // The relay setting of the server a connect names, or null.
  const RelayTarget* relay_of(const udptrans_connect_packet& packet) const;
  // Answers a control or data channel's connect from the listening socket:
  // with a cookie and nothing kept, or for an older peer as a half-open one.
  void answer_with_cookie(const uint8_t* connect, size_t length, const sockaddr_storage& peer,
                          socklen_t peer_length);
  void answer_half_open(std::unique_ptr<Session> session);
  // A handshake ack that brings its connect back: true when it was one (and
  // its session is made when its cookie holds).
  bool take_cookie(const uint8_t* bytes, size_t length, const sockaddr_storage& from,
                   socklen_t from_length);
  void forget_taken_cookies(std::chrono::steady_clock::time_point now);
  // A handshake ack from a peer without a session: true when it was that of
  // a half-open handshake (and its session is made when it proves it).
  bool take_proof(const uint8_t* bytes, size_t length, const std::string& peer_text);
  // A proven peer's handshake: held until its probe's echo (a peer of a
  // protocol without path probes gets its session at once); the session is
  // taken then. Later when it finds no place (the peer's next ack tries
  // again), refused when it is told so.
  enum class Proven { taken, later, refused };
  Proven start_proving(std::unique_ptr<Session>& session);
  // Sends the probe again for a peer that repeats itself, not too often.
  void probe_again(Proving& proving, Clock::time_point now);
  // Room among the proving handshakes for `newcomer` when every one is
  // taken; `stranger`: it counts as one, under `prefixes`.
  bool make_proving_room(bool stranger, const UdpWaitingRoom::Prefixes& prefixes);
  void send_probe(Proving& proving, Clock::time_point now);
  // The echo of a proving handshake's probe: true when it was one.
  bool take_echo(const uint8_t* bytes, size_t length, const std::string& peer_text);
  // A proving handshake leaves (and the waiting room): its peer's
  // connection is given back, and with `reset` the peer is told at once.
  // mutex_ not held.
  void end_proving(std::list<Proving>::iterator proving, bool reset);
  // A proving handshake leaves the table; its session is the caller's, and
  // the waiting room the caller's to tell.
  std::unique_ptr<Session> take_out(std::list<Proving>::iterator proving);
  // Probes due sent again, handshakes past their time dropped, and handshake
  // places given to the echoed ones that wait.
  void tend_proving(Clock::time_point now);
  // Whoever comes first takes a place that is free or gives way, as long as
  // one does; mutex_ not held.
  void serve_waiters();
  // Whether the peer has a session here.
  bool peers_with_session(const std::string& peer_text);
  // Makes the session and its thread; mutex_ held, its place taken.
  void start_session(std::unique_ptr<Session> session);
  // Limits before a session is made for `session`'s peer, mutex_ held:
  // admitted (its address's connection opened and its handshake place
  // taken), refused (told with a reset) or later (room is being made, or no
  // handshake place: the peer tries again).
  enum class Admission { admitted, refused, later };
  Admission admit_session(const Session& session);
  // The server's sessions bound, mutex_ held: room for a `known` peer's
  // session, later (a stranger waits while strangers before their logon
  // hold half the sessions, or every one is taken; a known peer while a
  // stranger's session is about to give way) or refused (a known peer,
  // when logged-on sessions hold them all; anybody when the settings allow
  // no session).
  Admission session_room(bool known);
  // Whether a stranger's session counts among those outside the places
  // before the logon; mutex_ not held.
  void set_outside_place(Session& session, bool outside);
  // The session of the handshake place `id` gives way: its handshake is
  // ended. mutex_ held.
  void give_way(UdpWaitingRoom::Id id);
  static UdpWaitingRoom::Peer room_peer(const Session& session);
  void answer_stray(const uint8_t* bytes, size_t length, const sockaddr_storage& from,
                    socklen_t from_length);
  // A socket on this server's port connected to the session's peer, or -1.
  int peer_socket(const Session& session) const;
  void reset_peer(const sockaddr_storage& to, socklen_t length);
  void reap();

  const ServerSettings& settings_;
  AddressLimits& limits_;
  Startups& startups_;
  RefusalLog& refusals_;
  const ListenAddress& self_;
  ProcessController& controller_;
  NextStage& next_stage_;
  int stop_fd_;
  int fd_ = -1;
  sockaddr_storage local_{};
  socklen_t local_length_ = 0;
  uint16_t port_ = 0;
  char host_[RESOLVER_NAME_SIZE] = "";  // the name our answers give for this server
  std::thread thread_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Session>> sessions_;  // guarded by mutex_
  std::set<std::string> peers_;                   // peers with a session; guarded by mutex_
  UdpWaitingRoom room_;                           // guarded by mutex_
  // Sessions that gave way for a new one and have not ended yet; guarded by mutex_.
  int room_coming_ = 0;
  // Strangers' control sessions before their logon, or closing after it
  // failed, that hold no place before the logon; guarded by mutex_.
  int strangers_outside_places_ = 0;
  // No silent session was found for a stranger; none is looked for before then.
  Clock::time_point next_silent_look_{};  // guarded by mutex_
  bool ending_ = false;  // handshakes are aborted: those to come too; guarded by mutex_
  UdpCookies cookies_;                            // the listening thread's alone
  // Cookies (peer and sequence) whose ack made a session, oldest first, kept
  // while an ack of theirs could still hold; only proven peers add to them.
  // The listening thread's alone.
  std::unordered_set<std::string> taken_cookies_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> taken_order_;
  // Half-open handshakes, oldest first, and by peer; the listening thread's alone.
  std::list<HalfOpen> half_open_;
  std::unordered_map<std::string, std::list<HalfOpen>::iterator> half_open_by_peer_;
  // Proving handshakes, oldest first (by their proof), by peer and by id;
  // their probes to send again, by when; what strangers hold of them by
  // prefix, and known ones by account and by account and address. The
  // listening thread's alone.
  std::list<Proving> proving_;
  std::unordered_map<std::string, std::list<Proving>::iterator> proving_by_peer_;
  std::unordered_map<uint64_t, std::list<Proving>::iterator> proving_by_id_;
  std::set<std::pair<Clock::time_point, uint64_t>> probes_due_;
  std::array<std::unordered_map<std::string, int>, UdpWaitingRoom::kLevels> proving_per_prefix_;
  std::unordered_map<std::string, int> proving_per_account_, proving_per_account_at_;
  Clock::time_point tended_{};
  uint64_t next_id_ = 0;  // of the sessions routed; the listening thread's alone
  // Stray resets still allowed this second; touched by the listening thread only.
  int stray_resets_ = kStrayResetsPerSecond;
  std::chrono::steady_clock::time_point stray_second_{};
};

}  // namespace brevanto::server
