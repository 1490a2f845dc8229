#pragma once
// Sockets on 127.0.0.1 for tests of connecting code: a listener that accepts,
// one that never answers, and a port on which nothing listens; addresses
// given as text, and UDP sockets bound to them.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace brevanto::test {

// The IPv4 address `host` (127.0.0.1 unless given; host byte order) with `port`.
sockaddr_in loopback(int port, uint32_t host = INADDR_LOOPBACK);

// An address for a socket: a numeric IPv4 or IPv6 address and a port; the
// family 0 when the text is neither.
sockaddr_storage socket_address(const std::string& numeric, uint16_t port, socklen_t* length);

// A UDP socket bound to `numeric` (port 0), IPv6 with IPV6_FREEBIND, so that
// any address the namespace routes to itself can be had; -1 when it cannot.
int udp_socket_from(const std::string& numeric, int flags = 0);

// A listening TCP socket on a free port of 127.0.0.1.
class Listener {
 public:
  explicit Listener(int backlog = 8);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // The next connection within the wait bound, or -1 when none came.
  int accept_one();
  void close_now();
  // Wakes a thread waiting in accept_one, which then returns -1; unlike
  // close_now it leaves the descriptor for the destructor.
  void stop();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener that never answers: its queue is full, so further connection
// requests are dropped and a connect to it stays in progress, neither
// succeeding nor refused.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return listener_.port(); }
  // Closes the listening socket; the connections waiting in its queue are reset.
  void close_now() { listener_.close_now(); }

 private:
  Listener listener_{0};
  int fillers_[2] = {-1, -1};
};

// A port of 127.0.0.1 on which nothing listens: connects are refused.
int closed_port();

// The local port a socket is bound to.
int bound_port(int fd);

}  // namespace brevanto::test
