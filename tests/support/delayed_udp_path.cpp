/*
 * Relays UDP datagrams both ways between local clients and a server, holding each one back for a
 * fixed delay. The constructor opens the front socket and starts one thread, which polls the
 * sockets, queues what arrives with its due time and sends it once that time has come. Clients are
 * told apart by source port, each with its own socket toward the server. The destructor stops and
 * joins the thread before it closes the sockets.
 */
#include "tests/support/delayed_udp_path.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/support/listeners.h"

namespace brevanto::test {

DelayedUdpPath::DelayedUdpPath(const sockaddr_storage& server, const std::string& source,
                               std::chrono::milliseconds one_way)
    : server_(server),
      server_length_(server.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
      one_way_(one_way) {
  source_ = socket_address(source, 0, &source_length_);
  int probe = udp_socket_from(source);  // the source can be bound
  // On this return `front_` stays -1, so ready() is false and no thread runs.
  if (probe < 0) return;
  ::close(probe);
  int front = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in local = loopback(0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (front < 0 || wake_ < 0 ||
      ::bind(front, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // `wake_` is left to the destructor, which still runs because the constructor returns
    // normally.
    if (front >= 0) ::close(front);
    return;
  }
  port_ = static_cast<uint16_t>(bound_port(front));
  front_ = front;
  // Started last, since run() reads `front_` and `wake_` without a lock.
  thread_ = std::thread([this] { run(); });
}

DelayedUdpPath::~DelayedUdpPath() {
  // Set before the wake-up, so that the loop sees it when poll returns; with nothing queued, poll
  // has no time-out of its own.
  stop_ = true;
  if (wake_ >= 0) {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
    }
  }
  if (thread_.joinable()) thread_.join();
  for (const auto& [port, fd] : upstream_) ::close(fd);
  if (front_ >= 0) ::close(front_);
  if (wake_ >= 0) ::close(wake_);
}

sockaddr_in DelayedUdpPath::address() const { return loopback(port_); }

int DelayedUdpPath::upstream_of(const sockaddr_in& client) {
  const uint16_t port = ntohs(client.sin_port);
  auto found = upstream_.find(port);
  if (found != upstream_.end()) return found->second;
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(
      source_.ss_family,
      source_.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(source_).sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(source_).sin_addr),
      text, sizeof text);
  const int fd = udp_socket_from(text, SOCK_NONBLOCK);
  // Nothing is stored on failure, so the client's next datagram tries again.
  if (fd < 0) return -1;
  upstream_[port] = fd;
  client_of_[fd] = client;
  return fd;
}

void DelayedUdpPath::run() {
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    std::vector<pollfd> polled = {{wake_, POLLIN, 0}, {front_, POLLIN, 0}};
    for (const auto& [fd, client] : client_of_) polled.push_back({fd, POLLIN, 0});
    int timeout = -1;
    if (!due_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          due_.front().at - std::chrono::steady_clock::now());
      // The cast drops the fraction, so one is added to avoid waking early: 2.4 ms left gives 2,
      // then a time-out of 3. An overdue entry gives 0.
      timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
    }
    ::poll(polled.data(), polled.size(), timeout);
    // One steady time plus one constant delay for the whole round keeps `due_` sorted by plain
    // appending.
    const auto now = std::chrono::steady_clock::now();
    for (const pollfd& p : polled) {
      if (!(p.revents & POLLIN) || p.fd == wake_) continue;
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        // An empty datagram gives 0 and is still passed on.
        if (n < 0) break;
        Due due{
            now + one_way_, -1, {}, 0, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
        if (p.fd == front_) {
          due.from = upstream_of(reinterpret_cast<const sockaddr_in&>(from));
          due.to = server_;
          due.to_length = server_length_;
        } else {
          // An answer of the server (or anybody) to the client of this socket.
          due.from = front_;
          std::memcpy(&due.to, &client_of_[p.fd], sizeof(sockaddr_in));
          due.to_length = sizeof(sockaddr_in);
        }
        if (due.from >= 0) due_.push_back(std::move(due));
      }
    }
    while (!due_.empty() && due_.front().at <= std::chrono::steady_clock::now()) {
      const Due& d = due_.front();
      ::sendto(d.from, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&d.to), d.to_length);
      due_.pop_front();
    }
  }
}

}  // namespace brevanto::test
