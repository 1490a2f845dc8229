/*
 * Plays the client half of the UDP handshake over plain sockets, with blocking reads that end at a
 * time bound. hold works in lockstep: the whole group finishes one exchange before the next
 * begins, from connect and answer through ack and probe to echo and ACK2. What one exchange reads
 * goes into the next, matched by the peer's index. An optional thread then sends on the same
 * sockets until the destructor stops it.
 */
#include "tests/server/udp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/wire/udptrans_packet.h"
#include "tests/server/udp_connect.h"
#include "tests/support/listeners.h"
#include "tests/support/wait.h"

namespace brevanto::test {

UdpPeer::UdpPeer(const char* source, uint16_t server_port)
    : fd_(udp_socket_from(source)), bound_(fd_ >= 0) {
  const bool v6 = std::string(source).find(':') != std::string::npos;
  to_ = socket_address(v6 ? "::1" : "127.0.0.1", server_port, &to_length_);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

void UdpPeer::send(const Bytes& datagram) const {
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
         to_length_);
}

UdpPeer::Bytes UdpPeer::receive(int bound_ms) const {
  Bytes got(2048);
  pollfd p = {fd_, POLLIN, 0};
  // poll passes over a negative descriptor, so a peer without a socket waits out the bound and
  // returns empty. A datagram over 2048 bytes is cut to that size.
  ssize_t n = poll(&p, 1, bound_ms) > 0 ? recv(fd_, got.data(), got.size(), 0) : -1;
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}

UdpPeer::Bytes UdpPeer::receive_type(uint8_t type, int bound_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Leaving at zero also keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) return {};
    // Each read gets only the time left, so dropped datagrams don't extend the wait: with a bound
    // of 500 ms, one dropped after 200 leaves about 300.
    Bytes got = receive(static_cast<int>(left.count()));
    if (got.empty() || got[0] == type) return got;
  }
}

HandshakeHolders::~HandshakeHolders() {
  stop_ = true;
  // Joined before the members go, so peers_ outlives the thread's last round. Without keep_alive
  // there is no thread to join.
  if (keeper_.joinable()) keeper_.join();
}

void HandshakeHolders::hold(uint16_t port, const std::vector<std::string>& sources,
                            std::chrono::milliseconds delay, std::chrono::microseconds claimed,
                            bool keep_alive) {
  using Bytes = UdpPeer::Bytes;
  const Bytes connect = returning_connect(port);
  std::vector<uint32_t> sequences;
  for (const std::string& source : sources) {
    peers_.push_back(std::make_unique<UdpPeer>(source.c_str(), port));
    ASSERT_TRUE(peers_.back()->bound()) << source;
    peers_.back()->send(connect);
  }
  // Bounds for a loaded machine: what is measured starts with the echoes.
  for (auto& peer : peers_) {
    const Bytes answer = peer->receive();
    ASSERT_GE(answer.size(), 344u) << "a holder got no answer";
    sequences.push_back(initial_sq_of(answer));
  }
  // sequences starts empty in each call, so its indexes match only if peers_ was empty on entry.
  for (size_t i = 0; i < peers_.size(); ++i)
    peers_[i]->send(handshake_ack(sequences[i], connect, static_cast<uint32_t>(claimed.count())));
  // The listener's own probe; the listener sends it again while it waits.
  std::vector<uint16_t> probes;
  for (auto& peer : peers_) {
    const Bytes probe = peer->receive_type(UDPTRANS_TP_PMTU);
    ASSERT_GE(probe.size(), 8u) << "a holder got no probe";
    // High byte first: 0x01 and 0x2c give 300.
    probes.push_back(static_cast<uint16_t>(probe[2] << 8 | probe[3]));
  }
  // A peer that waits before its echo looks farther away to the server.
  std::this_thread::sleep_for(delay);
  proven = std::chrono::steady_clock::now();
  for (size_t i = 0; i < peers_.size(); ++i) {
    udptrans_pmtu_packet echo = {UDPTRANS_PMTU_ECHO, probes[i], 0};
    Bytes out(8);
    out.resize(udptrans_pmtu_encode(&echo, out.data()));
    peers_[i]->send(out);
  }
  for (auto& peer : peers_) {
    // This local hides the member of the same name, which is set only after the last peer's ACK2.
    const Bytes taken_up = peer->receive_type(UDPTRANS_TP_ACK2);
    ASSERT_FALSE(taken_up.empty()) << "a holder got no session";
  }
  taken_up = std::chrono::steady_clock::now();
  if (keep_alive)
    keeper_ = std::thread([this] {
      while (!stop_) {
        for (auto& peer : peers_) peer->send({UDPTRANS_TP_KEEPALIVE});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
}

}  // namespace brevanto::test
