#include "tests/support/listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "tests/support/wait.h"

namespace brevanto::test {

sockaddr_in loopback(int port, uint32_t host) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

sockaddr_storage socket_address(const std::string& numeric, uint16_t port, socklen_t* length) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
  } else {
    address = {};
    *length = 0;
  }
  return address;
}

int udp_socket_from(const std::string& numeric, int flags) {
  socklen_t length = 0;
  const sockaddr_storage address = socket_address(numeric, 0, &length);
  if (length == 0) return -1;
  int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  int on = 1;
  if (fd >= 0 && address.ss_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

namespace {

int bound_ms() { return static_cast<int>(std::chrono::milliseconds(kWaitBound).count()); }

}  // namespace

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

Listener::Listener(int backlog) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd_, backlog), 0);
  port_ = bound_port(fd_);
}

Listener::~Listener() { close_now(); }

int Listener::accept_one() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, bound_ms()) != 1) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void Listener::close_now() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Listener::stop() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

SilentListener::SilentListener() {
  // Backlog 0 holds one finished connection; the first filler takes that
  // place, the second stays in the SYN queue, and every later request is
  // dropped.
  sockaddr_in address = loopback(listener_.port());
  for (int i = 0; i < 2; i++) {
    fillers_[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fillers_[i], reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (i == 0) {
      pollfd p{fillers_[i], POLLOUT, 0};
      EXPECT_EQ(poll(&p, 1, bound_ms()), 1) << "the first filler takes the queue place";
    }
  }
}

SilentListener::~SilentListener() {
  for (int fd : fillers_)
    if (fd >= 0) close(fd);
}

int closed_port() {
  // Below the kernel's range for outgoing connections: a port bind(0) hands
  // out may become the local end of the next connection any process makes
  // (an HTTPS call, a link) before the test's program listens on it.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFirst = 10000;
  std::random_device seed;
  std::uniform_int_distribution<int> pick(kFirst, std::max(kFirst, low - 1));
  // Never the same port twice in one test program: a test that takes two
  // means two different ones.
  static std::mutex mutex;
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mutex);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = pick(seed);
    if (!given.insert(port).second) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Free on every address, as a program that listens on all of them needs it.
    sockaddr_in address = loopback(port, INADDR_ANY);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int port = bound_port(fd);
  close(fd);
  return port;
}

}  // namespace brevanto::test
