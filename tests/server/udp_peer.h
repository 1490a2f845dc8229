#pragma once
// Peers of the server's UDP side written by hand, for the tests that hold
// its handshakes: a bare UDP socket, and a group of peers that take
// handshake places and never finish their handshakes.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace brevanto::test {

// A bound for an answer that should come: only reached when something is
// wrong, as a crowded machine may take seconds.
inline constexpr int kAnswerBoundMs =
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitBound).count());

// A UDP socket of `source` (IPv4 or IPv6) on a port of its own, which sends
// to the server's port on the loopback address of its family (127.0.0.1,
// ::1) and reads what comes back.
class UdpPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  UdpPeer(const char* source, uint16_t server_port);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool bound() const { return bound_; }
  void send(const Bytes& datagram) const;
  // The next datagram, or empty when none came within `bound_ms`.
  Bytes receive(int bound_ms = kAnswerBoundMs) const;
  // The next datagram whose first byte is `type` (others are dropped), or
  // empty when none came within `bound_ms`.
  Bytes receive_type(uint8_t type, int bound_ms = kAnswerBoundMs) const;

 private:
  int fd_;
  bool bound_ = false;
  sockaddr_storage to_{};
  socklen_t to_length_ = 0;
};

// Peers that hold every handshake place: each proves the cookie its connect
// was answered with, by an ack that reports a round trip of `claimed`,
// echoes the listener's probe `delay` after it came (the server's measure of
// its round trip), and then never answers the path probes of the session
// that follow; with `keep_alive`, each sends a transport keepalive every
// 100 ms.
class HandshakeHolders {
 public:
  HandshakeHolders() = default;
  ~HandshakeHolders();
  HandshakeHolders(const HandshakeHolders&) = delete;
  HandshakeHolders& operator=(const HandshakeHolders&) = delete;

  // One holder from each of `sources`, each taken up when this returns
  // (checked with gtest assertions).
  void hold(uint16_t port, const std::vector<std::string>& sources, std::chrono::milliseconds delay,
            std::chrono::microseconds claimed, bool keep_alive);

  // When their echoes went out, before the server took them up, and when
  // the last of them was taken up.
  std::chrono::steady_clock::time_point proven, taken_up;

 private:
  std::vector<std::unique_ptr<UdpPeer>> peers_;
  std::atomic<bool> stop_{false};
  std::thread keeper_;
};

}  // namespace brevanto::test
