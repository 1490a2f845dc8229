/*
 * Joins one loopback TCP client to one reliable UDP connection and copies bytes both ways. Both
 * constructors end in connect(), which starts the thread only when every step has succeeded;
 * otherwise cid_ stays -1. That thread accepts the client and copies TCP to UDP, while a second
 * one copies UDP to TCP over the same session_ and cid_.
 */
#include "tests/server/udp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace brevanto::test {

UdpBridge::UdpBridge(uint16_t server_port, int target_port, const std::string& tag) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // Ten attempts 500 ms apart fill the 5000 ms allowed in all.
  connect(fd, loopback(server_port), target_port, tag, 5000, 500, 10);
}

UdpBridge::UdpBridge(int socket, const sockaddr_in& server, int target_port, const std::string& tag,
                     int timeout_ms, int attempts) {
  // Four attempts in 2000 ms give an interval of 500; zero attempts skip the division and leave
  // the schedule unset.
  connect(socket, server, target_port, tag, timeout_ms, attempts > 0 ? timeout_ms / attempts : 0,
          attempts);
}

void UdpBridge::connect(int socket, const sockaddr_in& server, int target_port,
                        const std::string& tag, int timeout_ms, int interval_ms, int attempts) {
  session_ = udptrans_session_create(socket, 1, nullptr, nullptr, 1);
  if (!session_) return;
  // The connect names the target port; its datagrams go to the server's port.
  udptrans_host_map_entry map{};
  // Must match the host name given to udptrans_session_connect below.
  std::snprintf(map.pattern, sizeof map.pattern, "localhost");
  std::memcpy(&map.address, &server, sizeof server);
  udptrans_cntrl(session_, UDPTRANS_OPT_ADD_HOST_MAP, reinterpret_cast<int32_t*>(&map));
  if (attempts > 0) udptrans_set_connect_schedule(session_, interval_ms, attempts);
  if (udptrans_session_connect(session_, static_cast<uint16_t>(target_port), "localhost",
                               tag.c_str(), timeout_ms) != 0)
    return;
  int cid = udptrans_create(session_);
  if (cid < 0 || udptrans_connect(session_, cid, 0) != 0) return;
  // Set before the thread starts, because run() reads it.
  cid_ = cid;
  thread_ = std::thread([this] { run(); });
}

void UdpBridge::run() {
  int tcp = listener_.accept_one();
  if (tcp < 0) return;
  std::thread to_tcp([this, tcp] {
    std::vector<char> buffer(65536);
    for (;;) {
      int n = udptrans_recv(session_, cid_, buffer.data(), static_cast<int>(buffer.size()));
      // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
      // would end the process.
      if (n <= 0 || ::send(tcp, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(tcp, SHUT_WR);
  });
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::recv(tcp, buffer.data(), buffer.size(), 0);
    if (n <= 0 || udptrans_send(session_, cid_, buffer.data(), static_cast<int>(n)) != n) break;
  }
  // The client has gone: the session ends, which ends the other direction.
  int32_t cancel = 1;
  udptrans_cntrl(session_, UDPTRANS_OPT_SET_CANCEL, &cancel);
  udptrans_session_disconnect(session_, 200);
  // Joined before the close, as the other thread may still be using tcp.
  to_tcp.join();
  ::close(tcp);
}

UdpBridge::~UdpBridge() {
  // Wakes a wait for the client that never came.
  ::shutdown(listener_.fd(), SHUT_RDWR);
  // An accepted client must close its end first, or this can wait on it; session_ is released only
  // once both threads are done.
  if (thread_.joinable()) thread_.join();
  if (session_) udptrans_term(session_);
}

}  // namespace brevanto::test
