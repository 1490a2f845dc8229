// libFuzzer target for the transfer server's UDP listener: what it does with
// datagrams from peers without a session (transport connects for the control
// channel, for a data port or for nothing, handshake acks, and the packets of
// sessions it does not know). Each input has a listener of its own on a port
// of 127.0.0.1, so that what one input leaves (half-open handshakes, cookie
// keys, counts of its refusals) never changes what the next finds; four
// sockets are the peers, two of 127.0.0.1 and two of 127.0.0.2.
//
// Input: records of one byte (the peer: bits 0-1; bit 7 set: its ack
// carries what the peer of bits 4-5 was answered, as one who saw that answer
// on the path would send it), two (the length, big-endian) and the datagram,
// the last one cut where the input ends. A connect whose target port is 0
// names the listener's own port (the system chooses it); port 1 is a data
// port an agent announced with the tag "datatag". A handshake ack's data
// sequence is added to the initial sequence of the answer its peer got last
// in this input: 0 echoes it (0xffffffff, one less, for protocols before 5),
// as the peer on the path does, whatever the answer carries. Likewise a path
// probe echo's sequence is added to that of the probe its peer got last: 0
// echoes it.
//
// The server is full. An ack that proves its answer draws the listener's
// path probe (a peer of a protocol without path probes: the full server's
// transport reset at once); the echo of that probe draws the reset. So a
// reset shows that the proof was taken, and no session, thread or socket is
// ever made for an input. A cookie answer (the
// listener keeps nothing and the ack brings the connect back) holds only for
// the address and port it was sent to: brought back from any other, it is
// dropped without a word.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/byte_order.h"
#include "engine/wire/udptrans_packet.h"
#include "server/next_stage.h"
#include "server/udp_listener.h"
#include "tests/fuzz/full_server.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::server;

constexpr int kPeers = 4;
constexpr int kDataPort = 1;
constexpr size_t kTargetPortAt = 22;
constexpr size_t kInitialSqAt = 4;  // of a connect or its answer
constexpr size_t kDataSqAt = 4;     // of an ack
constexpr size_t kFlagsAt = 18;     // of a connect or its answer

// Names the check that failed, so a crash's log shows which rule broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  fprintf(stderr, "fuzz_udp_listener: check at line %d failed\n", line);
  abort();
}

// One data port whose agent waits for its channel.
class AnnouncedPort : public NextStage {
 public:
  void run(PeerChannel& /*channel*/, const LogonResult& /*logon*/) override {}
  bool admits_udp_data_channel(int port, const std::string&, std::string_view tag) override {
    return port == kDataPort && tag == "datatag";
  }
};

sockaddr_storage loopback(uint16_t port) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return address;
}

// What stays from input to input: the server's identity and controller
// (making them costs a key), and the peers' sockets.
struct World {
  AnnouncedPort next_stage;
  fuzz::FullServer server{"fuzz-udp-listener", next_stage};
  int peers[kPeers];
  sockaddr_storage peer_addresses[kPeers];

  World() {
    for (int i = 0; i < kPeers; ++i) {
      peers[i] =
          udp_socket(SOCK_NONBLOCK, i < kPeers / 2 ? INADDR_LOOPBACK : INADDR_LOOPBACK + 1, false);
      peer_addresses[i] = bound_address(peers[i]);
    }
  }
  ~World() {
    for (int fd : peers) ::close(fd);
  }

  // A peer's port is its own: a port the system chooses for a shared
  // socket may be one that other shared sockets of this user hold (another
  // fuzzer's listener, say), and the datagrams for it then go to either.
  static int udp_socket(int flags, uint32_t host = INADDR_LOOPBACK, bool shared = true) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
    int on = 1;
    sockaddr_storage address = loopback(0);
    reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(host);
    check(fd >= 0 && (!shared || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0) &&
          ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) == 0);
    return fd;
  }
  static sockaddr_storage bound_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    return address;
  }
};

// One input's listener, with the limits and counts it keeps.
struct Listener {
  RefusalLog refusals;
  Startups startups;
  AddressLimits limits;
  std::unique_ptr<UdpListener> udp;
  uint16_t port = 0;

  explicit Listener(World& world)
      : startups(world.server.settings.startups_start, world.server.settings.startups_rate,
                 world.server.settings.startups_full),
        limits(world.server.settings.max_connections_per_address,
               world.server.settings.max_failed_logons, world.server.settings.failed_logon_window) {
    udp = std::make_unique<UdpListener>(world.server.settings, limits, startups, refusals,
                                        world.server.self, *world.server.controller,
                                        world.next_stage, -1);
    // The listener's port, found first: a connect that names it goes to the
    // process controller. Both sockets share it (SO_REUSEPORT) until the
    // listener has it.
    int probe = World::udp_socket(0);
    sockaddr_storage address = World::bound_address(probe);
    port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    check(udp->bind(address, sizeof(sockaddr_in)));
    ::close(probe);
  }
};

// Drops what earlier datagrams drew.
void drain(int fd) {
  uint8_t buffer[UDPTRANS_MAX_PACKET];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }
}

// The answer a peer got last: the initial sequence it carries and the
// protocol version the handshake speaks.
struct Answered {
  bool any = false;
  uint32_t initial_sq = 0;
  int version = 0;
  // The answer is a cookie: the listener kept nothing, and the peer's acks
  // bring back `connect`, the connect it answered.
  bool cookie = false;
  std::vector<uint8_t> connect;
  // The listener's path probe came, after the peer's proof: its sequence.
  bool probed = false;
  uint16_t probe_sq = 0;
};

// What a datagram drew.
struct Drawn {
  bool reset = false;
  bool probe = false;
};

// Whatever the listener answers a peer without a session is a transport
// reset (proven: with the peer's challenge), its answer to a connect, or its
// path probe to an ack.
Drawn check_answers(int fd, const uint8_t* datagram, size_t length, Answered& answered) {
  uint8_t answer[UDPTRANS_MAX_PACKET];
  ssize_t n;
  Drawn drawn;
  while ((n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT)) > 0) {
    if (answer[0] == UDPTRANS_TP_RESET) {
      check(n == 1 || n == UDPTRANS_PROVEN_SIZE);
      drawn.reset = true;
    } else if (answer[0] == UDPTRANS_TP_PMTU) {
      udptrans_pmtu_packet probe;
      check(udptrans_pmtu_decode(answer, static_cast<size_t>(n), &probe) &&
            probe.flags == UDPTRANS_PMTU_PROBE);
      check(length >= 1 && datagram[0] == UDPTRANS_TP_ACK);
      answered.probed = true;
      answered.probe_sq = probe.pmtu_sq;
      drawn.probe = true;
    } else {
      check(answer[0] == UDPTRANS_TP_CONNECT);
      check(length >= 2 && datagram[0] == UDPTRANS_TP_CONNECT);
      check(n >= UDPTRANS_CONNECT_SIZE_V6);
      const bool cookie = be16_read(answer + kFlagsAt) & UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK;
      answered = {true, be32_read(answer + kInitialSqAt), answer[1], cookie,
                  std::vector<uint8_t>(datagram, datagram + length)};
    }
  }
  return drawn;
}

// Adds the sequence of the probe its peer got last to an echo's; whether the
// echo then names that probe.
bool fill_in_echo(std::vector<uint8_t>& datagram, const Answered& answered) {
  udptrans_pmtu_packet echo;
  if (!answered.probed || !udptrans_pmtu_decode(datagram.data(), datagram.size(), &echo))
    return false;
  be16_write(datagram.data() + 2, static_cast<uint16_t>(echo.pmtu_sq + answered.probe_sq));
  return echo.flags == UDPTRANS_PMTU_ECHO && echo.pmtu_sq == 0;
}

// Adds the answered initial sequence to an ack's data sequence, and to an
// ack of a cookie answer the connect it answered; whether the ack then names
// what an answer that keeps its handshake asks for (a cookie answer's is
// judged by the listener alone: a repeated connect may draw the same cookie,
// and its second ack is a replay).
bool fill_in_ack(std::vector<uint8_t>& datagram, const Answered& answered) {
  if (!answered.any || datagram.size() < kDataSqAt + 4 || datagram[0] != UDPTRANS_TP_ACK)
    return false;
  be32_write(datagram.data() + kDataSqAt,
             be32_read(datagram.data() + kDataSqAt) + answered.initial_sq);
  if (answered.cookie) {
    datagram.resize(UDPTRANS_ACK_SIZE);
    be16_write(datagram.data() + 2, 0);
    datagram.insert(datagram.end(), answered.connect.begin(), answered.connect.end());
    return false;
  }
  udptrans_ack_packet ack;
  if (!udptrans_ack_decode(datagram.data(), datagram.size(), &ack)) return false;
  const uint32_t expected = answered.version >= UDPTRANS_VERSION_ACK_BANDWIDTH
                                ? answered.initial_sq
                                : udptrans_seq_add(answered.initial_sq, UDPTRANS_SEQ_MASK);
  return ack.data_sq == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  Listener listener(world);
  std::vector<uint8_t> datagram;
  Answered answered[kPeers];
  size_t at = 0;
  while (size - at >= 3) {
    const int peer = data[at] % kPeers;
    const int seen = data[at] & 0x80 ? (data[at] >> 4) % kPeers : peer;
    size_t length = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    datagram.assign(data + at + 3, data + at + 3 + std::min<size_t>(length, UDPTRANS_MAX_PACKET));
    at += 3 + length;
    if (datagram.size() > kTargetPortAt + 1 && datagram[0] == UDPTRANS_TP_CONNECT &&
        datagram[kTargetPortAt] == 0 && datagram[kTargetPortAt + 1] == 0) {
      datagram[kTargetPortAt] = static_cast<uint8_t>(listener.port >> 8);
      datagram[kTargetPortAt + 1] = static_cast<uint8_t>(listener.port);
    }
    if (datagram.empty()) continue;  // the listening socket never hands one on
    const bool proves = fill_in_ack(datagram, answered[seen]) && seen == peer;
    const bool echoes = fill_in_echo(datagram, answered[seen]) && seen == peer;
    // An ack that brings back the connect another peer was answered with a cookie.
    const bool borrowed_cookie =
        seen != peer && answered[seen].cookie && datagram[0] == UDPTRANS_TP_ACK &&
        udptrans_ack_carried_connect(datagram.data(), datagram.size()) > 0;
    drain(world.peers[peer]);
    listener.udp->on_datagram(datagram.data(), datagram.size(), world.peer_addresses[peer],
                              sizeof(sockaddr_in));
    const Drawn drawn = check_answers(world.peers[peer], datagram.data(), datagram.size(),
                                      answered[peer]);
    // Taken, the ack would have drawn the listener's probe or the full server's reset.
    if (borrowed_cookie) check(!drawn.reset && !drawn.probe);
    if (proves) {
      // Taken: probed, or refused at once by the full server.
      check(drawn.reset || drawn.probe);
      if (drawn.reset) {
        answered[peer] = {};
      } else {
        answered[peer].any = false;  // its acks from now on repeat a proof that was taken
      }
    }
    if (echoes) {
      // The echo makes the handshake ready for a place: the full server refuses it.
      check(drawn.reset);
      answered[peer] = {};
    }
  }
  return 0;
}
