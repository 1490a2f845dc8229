/*
 * Carries one peer's datagrams to a target server and the answers back, on the calling thread. It
 * connects a socket to the target, sends the datagram that opened the flow, then polls peer,
 * target and stop descriptor in one loop. What is read on one side is sent on the other, with the
 * port rewritten in place only on the way to the target. A single deadline, moved by traffic, ends
 * a quiet flow.
 */
#include "server/udp_relay.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/runtime/byte_order.h"
#include "engine/wire/udptrans_packet.h"
#include "foundation/logging/logger.h"
#include "server/listen_address.h"

namespace brevanto::server {

namespace {

// Counted from the second shutdown: if that comes at second 10, the deadline is second 12 at the
// latest, and a datagram at second 11 does not move it to 13.
constexpr std::chrono::seconds kLinger{2};

// A transport connect that names this server's port is passed on naming the
// target's, and so is the one a handshake ack brings back (the target's
// answer came from the connect it got); everything else of every datagram
// goes through as it came.
void retarget(uint8_t* bytes, size_t length, uint16_t own_port, uint16_t target_port) {
  // Stepping over the ack puts its connect at the front, so one check below serves both forms.
  if (udptrans_ack_carried_connect(bytes, length) > 0) {
    bytes += UDPTRANS_ACK_SIZE;
    length -= UDPTRANS_ACK_SIZE;
  }
  if (length < UDPTRANS_CONNECT_TGT_PORT_AT + 2 || bytes[0] != UDPTRANS_TP_CONNECT) return;
  uint8_t* port = bytes + UDPTRANS_CONNECT_TGT_PORT_AT;
  // With own port 9000 and target port 9100, a connect naming 9000 leaves naming 9100; one naming
  // 9050 stays as it is.
  if (be16_read(port) != own_port) return;
  be16_write(port, target_port);
}

// A socket connected to the target, or -1 after logging why.
int connect_target(const RelayTarget& target, const ListenAddress& self) {
  auto log = logger::getLogger("UdpRelay");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
  if (status != 0) {
    log->warn("UDP relay for '", target.server, "': cannot resolve ", target.host, ": ",
              ::gai_strerror(status));
    return -1;
  }
  // The addresses are looked at before a socket is opened: one that leads back refuses the whole
  // target, even when others would do.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (self.reached_by(a->ai_addr)) {
      log->warn("UDP relay for '", target.server, "' refused: it leads back to this server");
      ::freeaddrinfo(found);
      return -1;
    }
  }
  int fd = -1;
  // The first address that connects wins. Connecting a datagram socket sends nothing, so success
  // does not show that the target listens.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) log->warn("UDP relay for '", target.server, "': no socket for ", target.host);
  return fd;
}

}  // namespace

bool run_udp_relay(const RelayTarget& target, const ListenAddress& self, int peer_fd,
                   const std::vector<uint8_t>& first, uint16_t own_port, int stop_fd,
                   std::chrono::milliseconds idle) {
  using Clock = std::chrono::steady_clock;
  int target_fd = connect_target(target, self);
  if (target_fd < 0) return false;
  std::vector<uint8_t> buffer(first);
  retarget(buffer.data(), buffer.size(), own_port, target.port);
  ::send(target_fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
  buffer.resize(UDPTRANS_MAX_PACKET);
  bool peer_shut = false, target_shut = false;
  auto until = Clock::now() + idle;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Less than a millisecond left rounds to 0 and ends the flow, so poll never gets a negative
    // timeout, which would wait forever.
    if (left.count() <= 0) break;
    pollfd fds[3] = {{peer_fd, POLLIN, 0}, {target_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[2].revents) break;
    bool ended = false;
    for (int side = 0; side < 2 && !ended; ++side) {
      if (!fds[side].revents) continue;
      ssize_t got = ::recv(fds[side].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        // The target's port is closed: tell the peer, which then gives up at once.
        uint8_t reset = UDPTRANS_TP_RESET;
        if (side == 1) ::send(peer_fd, &reset, 1, MSG_NOSIGNAL);
        ended = true;
        break;
      }
      size_t length = static_cast<size_t>(got);
      if (side == 0) retarget(buffer.data(), length, own_port, target.port);
      ::send(side == 0 ? target_fd : peer_fd, buffer.data(), length, MSG_NOSIGNAL);
      // Checked after the send, so a reset is passed on before the relay stops.
      if (length == 1 && buffer[0] == UDPTRANS_TP_RESET) ended = true;
      if (length == 1 && buffer[0] == UDPTRANS_TP_SHUTDOWN)
        (side == 0 ? peer_shut : target_shut) = true;
      // After both shutdowns only their last answers still pass.
      until = peer_shut && target_shut ? std::min(until, Clock::now() + kLinger) : Clock::now() + idle;
    }
    if (ended) break;
  }
  ::close(target_fd);
  return true;
}

}  // namespace brevanto::server
