// The server's UDP side as a peer sees it from outside: which transport
// connects it answers, which it refuses with a transport reset, and the UDP
// data ports that only the address of their agent's control channel may take.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/wire/udptrans_packet.h"
#include "server/data_ports.h"
#include "server/udp_listener.h"
#include "tests/server/agent_peer.h"
#include "tests/server/logon_client.h"
#include "tests/server/udp_bridge.h"
#include "tests/server/udp_connect.h"
#include "tests/server/udp_peer.h"
#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A raw UDP socket of 127.0.0.1 (or `source`) that sends one datagram to the
// server and reports the first answer (empty when none came within the bound).
Bytes first_answer(uint16_t server_port, const Bytes& datagram, int bound_ms = kAnswerBoundMs,
                   const char* source = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_port);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  Bytes answer(2048);
  pollfd p = {fd, POLLIN, 0};
  ssize_t n = poll(&p, 1, bound_ms) > 0 ? recv(fd, answer.data(), answer.size(), 0) : -1;
  close(fd);
  answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return answer;
}

TEST(UdpListener, AnswersOnlyConnectsForItsOwnPort) {
  TransferServerOptions options;
  options.relays = {"far.example=127.0.0.1:9"};
  TransferServerFixture server(options);
  const uint16_t port = server.port();
  const int other = port == 65535 ? 65534 : port + 1;
  struct Case {
    const char* what;
    Bytes datagram;
    bool answered_with_connect;  // else a one-byte transport reset
  } cases[] = {
      {"its own port: the process controller answers", transport_connect(7, port, "localhost"), true},
      {"a port no agent announced", transport_connect(7, other, "localhost"), false},
      {"a server reached through a relay", transport_connect(7, port, "far.example"), false},
      {"an unsupported protocol version", transport_connect(2, port, "localhost", 3), false},
  };
  for (const Case& c : cases) {
    Bytes answer = first_answer(port, c.datagram);
    if (c.answered_with_connect) {
      ASSERT_GE(answer.size(), 344u) << c.what;
      EXPECT_EQ(answer[0], 0x80) << c.what;
      EXPECT_EQ(answer[19] & 0x01, 0x01) << c.what << ": the accepting side's flag";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[280])), "tag") << c.what;
    } else {
      EXPECT_EQ(answer, Bytes{0x86}) << c.what;
    }
  }
}

TEST(UdpListener, AShortConnectGetsNoAnswerAtAll) {
  TransferServerFixture server;
  EXPECT_TRUE(first_answer(server.port(), transport_connect(7, server.port(), "localhost", 343), 300)
                  .empty());
}

// A restarted server, or one whose session for the peer has ended, gets the
// datagrams of a session it does not know: it answers what a running
// session sends with a reset, so that the peer ends that session at once
// instead of waiting for its time-out. A reset or shutdown is never answered.
// A peer that honours only proven resets challenges that reset: the echo of
// its challenge is the proof, which a host off the path cannot give.
TEST(UdpListener, DatagramsOfASessionTheServerDoesNotKnowAreAnsweredWithAReset) {
  TransferServerFixture server;
  Bytes ack(20, 0);
  ack[0] = 0x81;
  Bytes data = {0x00, 0x00, 0x00, 0x07, UDPTRANS_DG_DATA, 0, 1, 0, 'x'};
  const Bytes challenge = {UDPTRANS_TP_CHALLENGE, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes echo = {UDPTRANS_TP_RESET, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    Bytes datagram;
    Bytes answer;  // empty: none
  } cases[] = {
      {"a data packet", data, {0x86}},
      {"a transport ack", ack, {0x86}},
      {"a keepalive", {0x84}, {0x86}},
      {"a shutdown", {0x85}, {}},
      {"a reset", {0x86}, {}},
      {"a challenge of a reset", challenge, echo},
      {"a challenge cut short", Bytes(challenge.begin(), challenge.end() - 1), {}},
  };
  for (const Case& c : cases) {
    Bytes answer = first_answer(server.port(), c.datagram, c.answer.empty() ? 300 : kAnswerBoundMs);
    EXPECT_EQ(answer, c.answer) << c.what;
  }
}

// Spoofed transport connects never answer our connect answer: eight of them
// (a few kB/s) held every handshake place and kept every new UDP session
// out. A peer that never answered gives its place to a newcomer.
TEST(UdpListener, HandshakesThatNeverAnswerDoNotKeepANewPeerOut) {
  TransferServerFixture server;
  // Open sockets that never answer: closed ones would draw port-unreachable
  // errors, which end the server's handshakes as an answer would.
  std::vector<int> silent;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server.port());
  Bytes connect = transport_connect(7, server.port(), "localhost");
  for (int i = 1; i <= 16; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000400u + static_cast<uint32_t>(i));  // 127.0.4.i
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    silent.push_back(fd);
    if (i > server::UdpListener::kMaxHandshakes) continue;
    // The first ones take every handshake place: each is answered.
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kAnswerBoundMs), 1) << "peer " << i << " got no answer";
  }
  // The new peer repeats its connect, as the engine does, for less than
  // the connect time-out that would free the places anyway.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Bytes answer(2048);
  ssize_t got = -1;
  for (int i = 0; i < 8 && got < 0; ++i) {
    sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 500) == 1) got = recv(fd, answer.data(), answer.size(), 0);
  }
  close(fd);
  for (int s : silent) close(s);
  ASSERT_GE(got, 344) << "no answer for a new peer";
  EXPECT_EQ(answer[0], 0x80);
}

// Only the answer's own sequence, acknowledged from the peer it went to with
// the connect it answered, makes a session, which takes the handshake up
// (its ack2); the rest is dropped without a word.
TEST(UdpListener, OnlyTheAnswersOwnSequenceFromItsPeerWithItsConnectMakesASession) {
  TransferServerFixture server;
  const uint16_t port = server.port();
  UdpPeer peer("127.0.7.1", port), elsewhere("127.0.7.2", port);
  ASSERT_TRUE(peer.bound() && elsewhere.bound());
  const Bytes connect = returning_connect(port);
  peer.send(connect);
  const Bytes answer = peer.receive();
  ASSERT_GE(answer.size(), 344u);
  EXPECT_EQ(answer[19] & UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK, UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK)
      << "the answer asks for the connect back";
  const uint32_t sequence = initial_sq_of(answer);
  Bytes other_tag = connect;
  other_tag[281] = 'x';
  struct Case {
    const char* what;
    const UdpPeer& from;
    Bytes ack;
    int answered;  // the first byte of the answer; 0: none
  } cases[] = {
      {"a guess of the sequence", peer, handshake_ack(sequence + 1, connect), 0},
      {"the sequence from another address", elsewhere, handshake_ack(sequence, connect), 0},
      {"the sequence with another connect", peer, handshake_ack(sequence, other_tag), 0},
      // The listener's own probe takes the handshake up.
      {"the ack the answer asked for", peer, handshake_ack(sequence, connect), UDPTRANS_TP_PMTU},
  };
  Bytes probe;
  for (const Case& c : cases) {
    c.from.send(c.ack);
    const Bytes got = c.from.receive(c.answered ? kAnswerBoundMs : 300);
    if (c.answered) {
      EXPECT_EQ(got.empty() ? 0 : got[0], c.answered) << c.what;
      probe = got;
    } else {
      EXPECT_TRUE(got.empty()) << c.what;
    }
  }
  // Its echo makes the session (its ack2).
  ASSERT_GE(probe.size(), 8u);
  peer.send({UDPTRANS_TP_PMTU, UDPTRANS_PMTU_ECHO, probe[2], probe[3], 0, 0, 0, 0});
  ASSERT_FALSE(peer.receive_type(UDPTRANS_TP_ACK2).empty()) << "the echo made no session";
  // The peer ends that session; a late or replayed copy of its ack makes no
  // second handshake once it has ended.
  peer.send({UDPTRANS_TP_RESET});
  ASSERT_TRUE(server.wait_for_log("UDP session not established")) << server.log();
  while (!peer.receive(100).empty()) {
  }
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       std::chrono::steady_clock::now() < until;) {
    peer.send(handshake_ack(sequence, connect));
    const Bytes got = peer.receive(200);
    ASSERT_TRUE(got.empty() || (got[0] != UDPTRANS_TP_ACK2 && got[0] != UDPTRANS_TP_PMTU))
        << "a second handshake from one ack";
  }
}

// A proven peer's handshake costs the server a small record and a probe of
// its own until the echo, never a session: a stranger's address holds two
// such records, its network sixteen, so that a pool of addresses cannot take
// them all; beyond them a proven ack is dropped quietly (the peer tries
// again). An address that logged on is bounded by its connections alone.
TEST(UdpListener, ProvenHandshakesAwaitingTheirEchoAreBoundedByAddressAndNetwork) {
  TransferServerFixture server;
  const uint16_t port = server.port();
  logged_on(ServerAt(port, server.ca_file(), "127.22.0.1"), "high", "alice");
  std::vector<std::string> network;
  for (int i = 1; i <= 17; ++i) network.push_back("127.20.0." + std::to_string(i));
  const std::string lone = "127.21.0.1", known = "127.22.0.1";
  struct Case {
    const char* what;
    std::vector<std::string> sources;  // a handshake each, from a port of its own
    size_t probed;
  } cases[] = {
      {"three from one stranger's address", {lone, lone, lone}, 2},
      {"seventeen from one stranger network", network, 16},
      {"three from an address alice logged on from", {known, known, known}, 3},
  };
  const Bytes connect = returning_connect(port);
  std::vector<std::unique_ptr<UdpPeer>> peers;  // each keeps its handshake
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t n = 1; n <= c.sources.size(); ++n) {
      peers.push_back(std::make_unique<UdpPeer>(c.sources[n - 1].c_str(), port));
      UdpPeer& peer = *peers.back();
      ASSERT_TRUE(peer.bound());
      peer.send(connect);
      const Bytes answer = peer.receive();
      ASSERT_GE(answer.size(), 344u);
      peer.send(handshake_ack(initial_sq_of(answer), connect));
      // Each is taken up, or not, before the next comes.
      const Bytes probe =
          peer.receive_type(UDPTRANS_TP_PMTU, n <= c.probed ? kAnswerBoundMs : 1000);
      if (n <= c.probed) {
        ASSERT_GE(probe.size(), 8u) << "handshake " << n << " got no probe";
        EXPECT_EQ(probe[1], UDPTRANS_PMTU_PROBE);
        EXPECT_EQ(probe[2] & 0x80, 0x80) << "numbered apart from the session's own probes";
      } else {
        EXPECT_TRUE(probe.empty()) << "handshake " << n << " was taken up";
      }
    }
  }
}

// A peer that starts its handshake again from its port has given up the one
// it had waiting: it holds one place however often it starts, and its
// address keeps room for another peer (and for no more than its bound).
TEST(UdpListener, APeerThatStartsItsHandshakeAgainHoldsOnePlace) {
  TransferServerFixture server;
  const uint16_t port = server.port();
  struct Case {
    const char* what;
    const char* source;
    bool returning;  // its acks bring the connect back (a cookie answer)
  } cases[] = {
      {"acks that bring their connect back", "127.23.0.1", true},
      {"acks of handshakes the listener keeps", "127.23.0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handshake's first probe, or empty: probes sent again for an
    // earlier handshake number on from its first, which ends in three zero bits.
    auto prove = [&](UdpPeer& peer, uint8_t start, int bound_ms) {
      Bytes connect =
          c.returning ? returning_connect(port) : transport_connect(7, port, "localhost");
      connect[7] = start;  // the peer's own initial sequence: a handshake of its own
      peer.send(connect);
      const Bytes answer = peer.receive_type(UDPTRANS_TP_CONNECT);
      if (answer.size() < 344u) return Bytes{};
      peer.send(handshake_ack(initial_sq_of(answer), c.returning ? connect : Bytes{}));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Bytes{};
        Bytes probe = peer.receive_type(UDPTRANS_TP_PMTU, static_cast<int>(left.count()));
        if (probe.size() < 4 || (probe[3] & 7) == 0) return probe;
      }
    };
    UdpPeer again(c.source, port);
    ASSERT_TRUE(again.bound());
    for (uint8_t start = 1; start <= 4; ++start)
      EXPECT_FALSE(prove(again, start, kAnswerBoundMs).empty())
          << "its handshake " << int(start) << " got no probe";
    UdpPeer other(c.source, port), third(c.source, port);
    EXPECT_FALSE(prove(other, 1, kAnswerBoundMs).empty()) << "its address had no room for another";
    EXPECT_TRUE(prove(third, 1, 1000).empty()) << "its address took a place beyond its bound";
  }
}

// Handshakes keep their places only as long as the server's own measure of
// their path allows: a round trip is the time from the listener's probe to
// its echo, never what the peer's ack claims, and progress is a step of the
// handshake, never a keepalive. A new peer, the engine itself, connects as
// soon as a holder's place is due, and no sooner; no holder keeps its place
// past its life, not even against its own account or address. The holders
// come from allocations (IPv4 /16s) of their own, each holding one place.
TEST(UdpListener, CompletedHandshakesThatFallSilentGiveWayToANewPeerSoon) {
  using std::chrono::milliseconds;
  const std::chrono::microseconds ten_seconds = std::chrono::seconds(10);
  struct Case {
    const char* what;
    bool known_holders;  // alice logged on from each holder's address before
    milliseconds delay;  // from the listener's probe to the holders' echoes
    std::chrono::microseconds claimed;
    bool keep_alive;
    const char* newcomer;  // its address; alice and bob logged on from theirs before
    // After the holders' echoes went out, and after they were taken up;
    // `latest` leaves a loaded machine room and lies short of the holders'
    // patience or life by what they claim, or made ten times as long, and
    // of the ten seconds their handshakes last in any case.
    milliseconds earliest, latest;
  } cases[] = {
      {"strangers that fall silent; a stranger comes", false, milliseconds(0),
       std::chrono::microseconds(0), false, "127.0.11.1", milliseconds(0), milliseconds(2800)},
      {"strangers claiming ten seconds, sending keepalives; a stranger comes", false,
       milliseconds(0), ten_seconds, true, "127.0.11.1", milliseconds(0), milliseconds(2800)},
      {"an account's known addresses claiming ten seconds, sending keepalives; a stranger comes",
       true, milliseconds(0), ten_seconds, true, "127.0.11.1", milliseconds(0), milliseconds(2800)},
      {"an account's known addresses claiming ten seconds, sending keepalives; another "
       "account's returning user comes",
       true, milliseconds(0), ten_seconds, true, "127.0.11.2", milliseconds(0), milliseconds(2800)},
      {"an account's known addresses whose echoes come 200 ms after the probe, claiming ten "
       "seconds, sending keepalives; that account comes from another of its addresses",
       true, milliseconds(200), ten_seconds, true, "127.0.11.3", milliseconds(0),
       milliseconds(6000)},
      {"strangers whose echoes come 300 ms after the probe, claiming no round trip; a stranger "
       "comes",
       false, milliseconds(300), std::chrono::microseconds(0), false, "127.0.11.1",
       milliseconds(1300), milliseconds(5000)},
      {"strangers whose echoes come 1.5 s after the probe; a stranger comes", false,
       milliseconds(1500), std::chrono::microseconds(0), false, "127.0.11.1", milliseconds(0),
       milliseconds(7000)},
      // Silence alone frees no place for a newcomer whose address holds one
      // already: only the holders' life does, whatever they claim.
      {"strangers claiming ten seconds, sending keepalives; a stranger comes from one of "
       "their addresses",
       false, milliseconds(0), ten_seconds, true, "127.11.0.1", milliseconds(2000),
       milliseconds(7000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferServerOptions options;
    options.users = {{"alice", "alice-password"}, {"bob", "bob-password"}};
    TransferServerFixture server(options);
    const uint16_t port = server.port();
    std::vector<std::string> sources;
    for (int i = 1; i <= server::UdpListener::kMaxHandshakes; ++i)
      sources.push_back("127." + std::to_string(10 + i) + ".0.1");
    if (c.known_holders)
      for (const std::string& source : sources)
        logged_on(ServerAt(port, server.ca_file(), source), "high", "alice");
    logged_on(ServerAt(port, server.ca_file(), "127.0.11.2"), "high", "bob");
    logged_on(ServerAt(port, server.ca_file(), "127.0.11.3"), "high", "alice");

    HandshakeHolders holders;
    holders.hold(port, sources, c.delay, c.claimed, c.keep_alive);
    if (HasFatalFailure()) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, c.newcomer, &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    const auto left = c.latest - std::chrono::duration_cast<milliseconds>(
                                     std::chrono::steady_clock::now() - holders.taken_up);
    UdpBridge newcomer(fd, loopback(port), port, "", std::max(1, static_cast<int>(left.count())));
    const auto taken = std::chrono::steady_clock::now() - holders.proven;
    EXPECT_TRUE(newcomer.connected()) << "the holders kept the new peer out";
    EXPECT_GE(taken, c.earliest) << "a holder gave way before the server's measure of its path";
  }
}

// Between a peer's connect and its ack the listener answers more spoofed
// connects than the half-open handshakes it keeps for older peers (half of
// the connects are older peers', more than that table holds), each from an
// address and port of its own: the older peer's handshake is forgotten (its
// ack is answered as a stray one), the one answered with a cookie goes on.
TEST(UdpListener, AHandshakeAnsweredWithACookieOutlastsAnyNumberOfSpoofedConnects) {
  TransferServerFixture server;
  const uint16_t port = server.port();
  UdpPeer returning("127.0.8.1", port), older("127.0.8.2", port);
  ASSERT_TRUE(returning.bound() && older.bound());
  const Bytes connect = returning_connect(port),
              older_connect = transport_connect(7, port, "localhost");
  returning.send(connect);
  older.send(older_connect);
  const Bytes answer = returning.receive(), older_answer = older.receive();
  ASSERT_GE(answer.size(), 344u);
  ASSERT_GE(older_answer.size(), 344u);
  EXPECT_EQ(older_answer[19] & UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK, 0);

  const size_t spoofed = 2 * server::UdpListener::kMaxHalfOpen + 512;
  size_t answered = 0;
  for (size_t n = 0; n < spoofed; ++n) {
    const std::string source =
        "127.9." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
    UdpPeer spoofer(source.c_str(), port);
    Bytes flooded = n % 2 ? returning_connect(port) : transport_connect(7, port, "localhost");
    flooded[7] = static_cast<uint8_t>(n);
    flooded[6] = static_cast<uint8_t>(n >> 8);
    spoofer.send(flooded);
    // A spoofer never sees the answer; the test waits for it only so that
    // the listener has taken each connect before the acks come.
    if (!spoofer.receive().empty()) ++answered;
  }
  EXPECT_EQ(answered, spoofed);

  older.send(handshake_ack(initial_sq_of(older_answer)));
  EXPECT_EQ(older.receive(), Bytes{UDPTRANS_TP_RESET})
      << "the flood went beyond the half-open table";
  returning.send(handshake_ack(initial_sq_of(answer), connect));
  const Bytes taken_up = returning.receive();
  ASSERT_FALSE(taken_up.empty()) << "the handshake answered with a cookie was lost";
  EXPECT_EQ(taken_up[0], UDPTRANS_TP_PMTU) << "the listener's probe takes it up";
}

// A sweep of the 16-bit numbers from one address: every datagram refused.
// The log gets the first lines of the sweep, not one line per datagram.
TEST(UdpListener, ASweepLeavesAFewLinesInTheLogNotOneADatagram) {
  TransferServerFixture server;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server.port());
  constexpr int kSwept = 3000;
  int resets = 0;
  for (int port = 1024; port < 1024 + kSwept; ++port) {
    if (port == server.port()) continue;
    Bytes connect = transport_connect(7, port, "localhost");
    sendto(fd, connect.data(), connect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t answer[16];
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kAnswerBoundMs) > 0 && recv(fd, answer, sizeof answer, 0) == 1) ++resets;
  }
  close(fd);
  EXPECT_GE(resets, kSwept - 1);
  const std::string log = server.log();
  size_t lines = 0;
  for (size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1))
    ++lines;
  EXPECT_LE(lines, 12u) << log.substr(0, 4000);
}

// A UDP data channel never logs on: only the address of the agent's control
// channel with the data channel's key takes the port, once.
TEST(UdpDataPorts, OnlyTheControlChannelsAddressWithTheKeyTakesAPortAndOnlyOnce) {
  server::DataPorts ports(1024, 1025);
  auto ticket = std::make_shared<server::TransferTicket>("alice", "/nowhere", server::TransferProfile{});
  const std::string key = ticket->set_peer("127.0.0.1", server::EncryptionMode::high);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  const std::string tag = key.substr(0, 32), proof = key.substr(32);
  // The server's own port is never announced.
  int port = ports.announce(ticket, 1024);
  EXPECT_EQ(port, 1025);
  struct Case {
    const char* what;
    int port;
    std::string address, tag;
  } refused[] = {
      {"another address", port, "127.0.0.2", tag},
      {"no tag", port, "127.0.0.1", ""},
      {"a wrong tag", port, "127.0.0.1", proof},
      {"the tag of a number nobody announced", 1024, "127.0.0.1", tag},
  };
  std::string why;
  for (const Case& c : refused) {
    EXPECT_EQ(ports.udp_ticket(c.port, c.address, c.tag), nullptr) << c.what;
    EXPECT_EQ(ports.claim_udp(c.port, c.address, c.tag, proof, &why), nullptr) << c.what;
  }
  EXPECT_EQ(ports.udp_ticket(port, "127.0.0.1", tag), ticket);
  EXPECT_EQ(ports.claim_udp(port, "127.0.0.1", tag, tag, &why), nullptr) << "a wrong proof";
  EXPECT_EQ(ports.claim_udp(port, "127.0.0.1", tag, "", &why), nullptr) << "no proof";
  EXPECT_EQ(ports.udp_ticket(port, "127.0.0.1", tag), ticket) << "refusals must not use it up";
  EXPECT_EQ(ports.claim_udp(port, "127.0.0.1", tag, proof, &why), ticket);
  EXPECT_EQ(ports.claim_udp(port, "127.0.0.1", tag, proof, &why), nullptr) << "taken once";
  EXPECT_EQ(ports.udp_ticket(port, "127.0.0.1", tag), nullptr);
}

const std::vector<std::string> kAsksForAKey = {"XVQ_DATA_CHANNEL_KEY=REQUESTED"};

// A prober at the engine's address (another local user, a host behind the
// same NAT) sweeping the 16-bit numbers must not tell the announced one from
// the others: without the key's tag every number gets the same reset.
TEST(UdpDataChannel, AnnouncedPortWithoutItsTagIsAnsweredLikeOneNobodyAnnounced) {
  TransferServerFixture server;
  Agent agent = launch(server, "high", true, udp_upload_profile(""), "alice", kAsksForAKey);
  ASSERT_NE(agent.port, 0);
  // Neither the announced port nor the server's own, which it answers itself.
  int unknown = agent.port;
  while (unknown == agent.port || unknown == server.port())
    unknown = unknown == 65535 ? 1024 : unknown + 1;
  struct Case {
    const char* what;
    int port;
    std::string tag;
  } alike[] = {
      {"the announced port with a wrong tag", agent.port, std::string(32, '0')},
      {"the announced port with the tag of an engine that has no key", agent.port, "tag"},
      {"a port nobody announced with the announced port's tag", unknown,
       agent.data_key.substr(0, 32)},
  };
  for (const Case& c : alike) {
    Bytes connect = transport_connect(7, c.port, "localhost");
    std::memset(&connect[280], 0, 64);
    std::memcpy(&connect[280], c.tag.data(), c.tag.size());
    EXPECT_EQ(first_answer(server.port(), connect), Bytes{0x86}) << c.what;
  }
  ASSERT_EQ(agent.data_key.size(), 64u);
  EXPECT_EQ(agent.udp_port, server.port());
  const std::string tag = agent.data_key.substr(0, 32);
  // With the tag the data channel's handshake goes on.
  Bytes connect = transport_connect(7, agent.port, "localhost");
  std::memcpy(&connect[280], tag.data(), tag.size());
  Bytes answer = first_answer(server.port(), connect);
  ASSERT_GE(answer.size(), 344u);
  EXPECT_EQ(answer[0], 0x80);
  EXPECT_EQ(answer[19] & 0x01, 0x01) << "the accepting side's flag";
  EXPECT_EQ(server.log().find(agent.data_key.substr(32)), std::string::npos)
      << "the key's secret half reached the log";
}

// A peer at the engine's address that copied the tag from the way (it
// travels in the clear) still lacks the key's second half, which travels
// inside TLS: it is refused, and the transfer stays for the engine.
TEST(UdpDataChannel, OnlyTheKeysSecondHalfInsideTlsTakesTheTransfer) {
  TransferServerFixture server;
  Agent agent = launch(server, "high", true, udp_upload_profile(""), "alice", kAsksForAKey);
  ASSERT_EQ(agent.data_key.size(), 64u);
  const std::string tag = agent.data_key.substr(0, 32), proof = agent.data_key.substr(32);
  struct Case {
    const char* who;
    std::string line;
    std::string answer;
  } cases[] = {
      {"a peer with the tag and a guess", "data_channel_key " + std::string(32, '0'),
       "xvq_pc: no agent announced this UDP data channel\n"},
      {"a peer with the tag only", "", "xvq_pc: no agent announced this UDP data channel\n"},
      {"the engine", "data_channel_key " + proof, "#data_channel_started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    UdpBridge bridge(server.port(), agent.port, tag);
    ASSERT_TRUE(bridge.connected());
    LogonClient channel(bridge.port());
    ASSERT_EQ(channel.read_line(), "#data_channel_connected\n");
    ASSERT_TRUE(channel.start_tls("high", server.ca_file(), "localhost"));
    channel.send(c.line + "\n");
    EXPECT_EQ(channel.read_line(), c.answer);
  }
}

// An engine that cannot show a key would have a data channel anybody at its
// address may take: its UDP transfer is refused with the reason.
TEST(UdpDataChannel, UdpTransferOfAnEngineThatAsksForNoKeyIsRefused) {
  TransferServerFixture server;
  std::string refusal;
  Agent agent = launch(server, "high", true, udp_upload_profile(""), "alice", {}, &refusal);
  EXPECT_EQ(agent.port, 0);
  EXPECT_EQ(refusal,
            "xvq_pc: a UDP transfer needs an engine that proves its UDP data channel with a key "
            "(XVQ_DATA_CHANNEL_KEY=REQUESTED); use TCP\n");
  // A TCP transfer needs no key: its data channel logs on.
  Agent tcp = launch(server, "high", true, upload_profile(""));
  EXPECT_NE(tcp.port, 0);
  EXPECT_TRUE(tcp.data_key.empty());
}

}  // namespace
}  // namespace brevanto::test
