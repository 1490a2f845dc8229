#include "platform/network_change_source.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

namespace platform {

namespace {

class RtnetlinkSource final : public NetworkChangeSource {
 public:
  RtnetlinkSource() {
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socket_ < 0)
      throw std::system_error(errno, std::generic_category(), "socket(NETLINK_ROUTE)");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(socket_);
      throw std::system_error(error, std::generic_category(), "bind(NETLINK_ROUTE)");
    }
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      const int error = errno;
      ::close(socket_);
      throw std::system_error(error, std::generic_category(), "eventfd");
    }
  }

  ~RtnetlinkSource() override {
    ::close(socket_);
    ::close(wake_);
  }

  RtnetlinkSource(const RtnetlinkSource&) = delete;
  RtnetlinkSource& operator=(const RtnetlinkSource&) = delete;

  Wait wait(int timeoutMs) override {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) return Wait::timeout;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // The wake counter is never drained, so every later wait ends too.
    if (fds[0].revents != 0) return Wait::woken;
    if (ready == 0) return Wait::timeout;
    drain();
    return Wait::changed;
  }

  void wake() override {
    const std::uint64_t one = 1;
    // Fails only when the counter is about to overflow, which still wakes.
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  }

 private:
  // Every message waiting counts as one change: the watcher looks at the
  // result, not at what moved. An overrun (ENOBUFS) lost messages, which is
  // a change all the same.
  void drain() {
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got >= 0) continue;
      if (errno == EINTR || errno == ENOBUFS) continue;
      return;  // EAGAIN: empty
    }
  }

  int socket_ = -1;
  int wake_ = -1;
};

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<NetworkChangeSource> openRtnetlinkSource() {
  return std::make_unique<RtnetlinkSource>();
}

// One look-up with everything the C library reads while it runs.
struct UdpReachabilityProbe::Lookup {
  explicit Lookup(const std::string& host) : name(host) {
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    request.ar_name = name.c_str();
    request.ar_request = &hints;
  }
  ~Lookup() {
    if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
  }

  std::string name;
  addrinfo hints{};
  gaicb request{};
};

UdpReachabilityProbe::UdpReachabilityProbe(std::chrono::milliseconds resolveBound)
    : resolveBound_(resolveBound) {}

UdpReachabilityProbe::~UdpReachabilityProbe() {
  // A look-up the C library still runs ends within the resolver's own time-outs.
  for (auto& lookup : abandoned_) {
    gaicb* list[1] = {&lookup->request};
    while (::gai_error(&lookup->request) == EAI_INPROGRESS) ::gai_suspend(list, 1, nullptr);
  }
}

std::uint32_t UdpReachabilityProbe::flags(const std::string& host) {
  std::erase_if(abandoned_, [](const std::unique_ptr<Lookup>& lookup) {
    return ::gai_error(&lookup->request) != EAI_INPROGRESS;
  });
  if (host.empty()) return 0;
  // The name's look-up runs on the C library's resolver thread, so a
  // resolver that does not answer costs the bound, not the watcher.
  auto lookup = std::make_unique<Lookup>(host);
  gaicb* list[1] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return 0;
  const auto deadline = Clock::now() + resolveBound_;
  int status = EAI_INPROGRESS;
  while ((status = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::gai_suspend(list, 1, &timeout);
  }
  if (status == EAI_INPROGRESS) {
    // Not cancellable once it runs: the C library still reads and writes
    // the request, so it is kept until it ends.
    if (::gai_cancel(&lookup->request) != EAI_CANCELED) abandoned_.push_back(std::move(lookup));
    return 0;
  }
  if (status != 0) return 0;
  for (const addrinfo* at = lookup->request.ar_result; at != nullptr; at = at->ai_next) {
    const int probe = ::socket(at->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) continue;
    // A datagram socket's connect only picks the route and the source
    // address; nothing goes out.
    const bool routed = ::connect(probe, at->ai_addr, at->ai_addrlen) == 0;
    ::close(probe);
    if (routed) return reachability::kReachable;
  }
  return 0;
}

}  // namespace platform
