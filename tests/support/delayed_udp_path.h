#pragma once
// A long UDP path to a server, made in the test process: clients on this
// machine send to 127.0.0.1:port(), and each client's datagrams reach the
// server `one_way` later from a socket of its own bound to `source` (a
// loopback address of 127.0.0.0/8, or an IPv6 address the namespace routes
// to itself), whose answers come back to the client `one_way` later. So the
// server sees a peer at `source` two `one_way` away, each client of the path
// from a port of its own, as a NAT in front of a far user would show it.
// Needs no privilege beyond binding `source` (IPV6_FREEBIND for IPv6).

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace brevanto::test {

class DelayedUdpPath {
 public:
  DelayedUdpPath(const sockaddr_storage& server, const std::string& source,
                 std::chrono::milliseconds one_way);
  ~DelayedUdpPath();
  DelayedUdpPath(const DelayedUdpPath&) = delete;
  DelayedUdpPath& operator=(const DelayedUdpPath&) = delete;

  // Whether the path's sockets could be made.
  bool ready() const { return front_ >= 0; }
  // Where clients send to: 127.0.0.1:port().
  sockaddr_in address() const;

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    int from;  // the socket that sends it
    sockaddr_storage to;
    socklen_t to_length;
    std::vector<uint8_t> bytes;
  };
  void run();
  // The socket toward the server of the client at `client`, made at its first datagram.
  int upstream_of(const sockaddr_in& client);

  sockaddr_storage server_;
  socklen_t server_length_;
  sockaddr_storage source_{};
  socklen_t source_length_ = 0;
  std::chrono::milliseconds one_way_;
  int front_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // The thread's alone: clients by port, and the clients of the upstream sockets.
  std::map<uint16_t, int> upstream_;
  std::map<int, sockaddr_in> client_of_;
  std::deque<Due> due_;  // one delay for all: in order of their time
  std::thread thread_;
};

}  // namespace brevanto::test
