#include "tests/server/udp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/wait.h"

namespace brevanto::test {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

UdpBridge::UdpBridge(uint16_t server_port, int target_port, const std::string& tag) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  session_ = udptrans_session_create(fd, 1, nullptr, nullptr, 1);
  if (!session_) return;
  // The connect names the target port; its datagrams go to the server's port.
  udptrans_host_map_entry map{};
  std::snprintf(map.pattern, sizeof map.pattern, "localhost");
  sockaddr_in server = loopback(server_port);
  std::memcpy(&map.address, &server, sizeof server);
  udptrans_cntrl(session_, UDPTRANS_OPT_ADD_HOST_MAP, reinterpret_cast<int32_t*>(&map));
  udptrans_set_connect_schedule(session_, 500, 10);
  if (udptrans_session_connect(session_, static_cast<uint16_t>(target_port), "localhost",
                               tag.c_str(), 5000) != 0)
    return;
  int cid = udptrans_create(session_);
  if (cid < 0 || udptrans_connect(session_, cid, 0) != 0) return;
  cid_ = cid;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = loopback(0);
  socklen_t length = sizeof at;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener_, 1);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this] { run(); });
}

void UdpBridge::run() {
  pollfd p = {listener_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kWaitBound.count() * 1000)) != 1) return;
  int tcp = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (tcp < 0) return;
  std::thread to_tcp([this, tcp] {
    std::vector<char> buffer(65536);
    for (;;) {
      int n = udptrans_recv(session_, cid_, buffer.data(), static_cast<int>(buffer.size()));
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
  to_tcp.join();
  ::close(tcp);
}

UdpBridge::~UdpBridge() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (session_) udptrans_term(session_);
}

}  // namespace brevanto::test
