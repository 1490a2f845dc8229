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
  static constexpr int kMaxSessions = 32;
  // Sessions still in their handshake at once (from the echo of the
  // listener's probe to the first connection); a new peer takes the place
  // of one that gives way, or else waits for one (below).
  // A handshake costs its place only as long as its peer's path takes, by
  // this server's measure of its round trip (from the listener's probe to
  // its echo; what a peer claims counts for nothing). Progress is a step of
  // the handshake (the echo, the end of the path probes, the first
  // connection), not a datagram, so a keep-alive now and then makes none: a
  // handshake is silent kHandshakeSilentRoundTrips of its round trips after
  // its last step (kMinHandshakeSilence at least, kMaxHandshakeSilence at
  // most; the path probes may take the transport's wait for a lost echo on
  // top), and outlives its place kHandshakeLifeRoundTrips of them after it
  // began (kMinHandshakeLife at least, kMaxHandshakeLife at most).
  // A handshake that outlived its place gives way to any newcomer, known or
  // not. Before, only a silent one gives way, and only to a newcomer whose
  // address holds no handshake or at least two fewer; a known one (its
  // address logged on lately, holds a logged-on connection, or takes its data
  // channel) to a known newcomer only of another account holding at least
  // two fewer, as the places before the logon do (startups.h). A known
  // newcomer whose account holds fewer than its share of the places (the
  // share the door and the password line give one account,
  // PasswordChecks::known_share) takes the latest stranger's place when none
  // gives way. Strangers' places go first, then silent ones, then those of
  // the account or address holding the most, then the longest without a step.
  // A freed handshake place goes to the proven peer that waits for one (its
  // probe echoed), not to whoever repeats itself the fastest: known peers,
  // within their account's share, before strangers; of strangers, those of
  // a network whose handshake fell silent within kSilentRemembered last, then
  // of the network holding the fewest places, then the one that would keep a
  // place the shortest were it to fall silent (by the server's measure of
  // its round trip), then of the network that got one longest ago (a
  // network never seen first). So peers that come back for every place, from
  // however many networks, wait behind a new user once they fell silent, or
  // keep each place only briefly. A stranger network (an IPv4 /24, an IPv6
  // /64) holds kHandshakesPerNetwork places at most: its next peer takes one
  // only in the place of one of its own that gives way.
  static constexpr int kMaxHandshakes = 8;
  static constexpr int kHandshakesPerNetwork = 2;
  static constexpr std::chrono::seconds kSilentRemembered{120};
  static constexpr int kHandshakeSilentRoundTrips = 4;
  static constexpr std::chrono::milliseconds kMinHandshakeSilence{250};
  static constexpr std::chrono::milliseconds kMaxHandshakeSilence{3000};
  static constexpr int kHandshakeLifeRoundTrips = 12;
  static constexpr std::chrono::milliseconds kMinHandshakeLife{2000};
  static constexpr std::chrono::milliseconds kMaxHandshakeLife{20000};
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
  // (about a kilobyte each), one per address and port (a new proof from it
  // ends the one it held): a stranger's address holds kProvingPerAddress
  // of them at most, its network kProvingPerNetwork, so that a pool of a few
  // hundred addresses cannot take them all. A known peer, within its
  // account's share at its other addresses, is bounded by its address's
  // connections alone. When every one is taken, a stranger takes the latest
  // of the stranger network holding the most, when that holds at least two
  // more than its own, else the one whose probe has gone unechoed longest,
  // for kProvingSilence at least; a known peer the latest stranger's. The
  // probe is sent again after kProbeResend, twice as long each time, and
  // the record goes after connect_timeout.
  static constexpr size_t kMaxProving = 1024;
  static constexpr int kProvingPerAddress = 2;
  static constexpr int kProvingPerNetwork = 16;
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
  void end_handshake(Session& session);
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
  // taken; `stranger`: it counts as one.
  bool make_proving_room(const Session& newcomer, bool stranger);
  void send_probe(Proving& proving, Clock::time_point now);
  // The echo of a proving handshake's probe: true when it was one.
  bool take_echo(const uint8_t* bytes, size_t length, const std::string& peer_text);
  // A proving handshake leaves: its peer's connection is given back, and
  // with `reset` the peer is told at once.
  void end_proving(std::list<Proving>::iterator proving, bool reset);
  // A proving handshake leaves the table; its session is the caller's.
  std::unique_ptr<Session> take_out(std::list<Proving>::iterator proving);
  // Probes sent again, handshakes past their time dropped, and handshake
  // places given to the echoed ones that wait, best first.
  void tend_proving(Clock::time_point now);
  void serve_waiters();
  // Whether the peer has a session here.
  bool peers_with_session(const std::string& peer_text);
  // Makes the session and its thread; mutex_ held, limits checked.
  void start_session(std::unique_ptr<Session> session);
  // Limits before a session is made for `session`'s peer, mutex_ held:
  // admitted (its address's connection opened, or `counted` already),
  // refused (told with a reset) or later (room is being made, or a
  // handshake beyond the limit: the peer waits).
  enum class Admission { admitted, refused, later };
  Admission admit_session(const Session& session, bool counted = false);
  // Frees a handshake place for `newcomer` (see kMaxHandshakes); with
  // `own_network`, only one of its own network's gives way. mutex_ held.
  bool push_out_handshake(const Session& newcomer, bool own_network = false);
  // Whether `session`'s network holds as many strangers' handshake places
  // as one network may; mutex_ held.
  bool network_full(const Session& session) const;
  // How long a handshake may go without a step, and how long it keeps its
  // place in all; mutex_ held.
  static std::chrono::milliseconds handshake_patience(const Session& s);
  static std::chrono::milliseconds handshake_life(const Session& s);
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
  int handshakes_ = 0;                            // guarded by mutex_
  // Sessions that gave way for a new one and have not ended yet; guarded by mutex_.
  int room_coming_ = 0;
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
  // Proving handshakes, oldest first, and by peer; what strangers hold of
  // them by address and by network, and known ones by account and by
  // account and address. The listening thread's alone.
  std::list<Proving> proving_;
  std::unordered_map<std::string, std::list<Proving>::iterator> proving_by_peer_;
  std::unordered_map<std::string, int> proving_per_address_, proving_per_network_;
  std::unordered_map<std::string, int> proving_per_account_, proving_per_account_at_;
  Clock::time_point tended_{};
  // When each stranger network last got a handshake place, and last fell
  // silent in one (bounded); guarded by mutex_.
  std::unordered_map<std::string, Clock::time_point> network_served_, network_silent_;
  // Stray resets still allowed this second; touched by the listening thread only.
  int stray_resets_ = kStrayResetsPerSecond;
  std::chrono::steady_clock::time_point stray_second_{};
};

}  // namespace brevanto::server
