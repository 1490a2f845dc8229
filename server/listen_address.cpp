#include "server/listen_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cstring>

namespace brevanto::server {

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  std::string result;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    result.append(text).append(":").append(std::to_string(ntohs(v4.sin_port)));
    return result;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  result.append("[").append(text).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
  return result;
}

namespace {

// An address of either family, IPv4-mapped IPv6 taken as IPv4 and the
// unspecified address as the loopback one, where a connection to it goes.
struct Host {
  int family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};
};

Host host_of(const sockaddr* address) {
  Host host;
  if (address->sa_family == AF_INET) {
    host.family = AF_INET;
    host.v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      host.family = AF_INET;
      std::memcpy(&host.v4, &v6.s6_addr[12], sizeof host.v4);
    } else {
      host.family = AF_INET6;
      host.v6 = v6;
    }
  }
  return host;
}

uint16_t port_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return 0;
}

bool same(const Host& a, const Host& b) {
  if (a.family != b.family) return false;
  if (a.family == AF_INET) return a.v4.s_addr == b.v4.s_addr;
  return a.family == AF_INET6 && IN6_ARE_ADDR_EQUAL(&a.v6, &b.v6);
}

bool is_unspecified(const Host& host) {
  return (host.family == AF_INET && host.v4.s_addr == htonl(INADDR_ANY)) ||
         (host.family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&host.v6));
}

// Where a connection to the host goes: the unspecified address means loopback.
Host destination(Host host) {
  if (host.family == AF_INET && host.v4.s_addr == htonl(INADDR_ANY)) {
    host.v4.s_addr = htonl(INADDR_LOOPBACK);
  } else if (host.family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&host.v6)) {
    host.v6 = in6addr_loopback;
  }
  return host;
}

// Whether the host is one of this machine's: loopback or on an interface.
bool is_local(const Host& host) {
  if (host.family == AF_INET && (ntohl(host.v4.s_addr) >> 24) == 127) return true;
  if (host.family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&host.v6)) return true;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr != nullptr) found = same(host_of(i->ifa_addr), host);
  }
  ::freeifaddrs(interfaces);
  return found;
}

}  // namespace

void ListenAddress::set(const sockaddr_storage& bound, bool v6_only) {
  const auto* address = reinterpret_cast<const sockaddr*>(&bound);
  Host host = host_of(address);
  family_ = host.family;
  v4_ = host.v4;
  v6_ = host.v6;
  v6_only_ = v6_only;
  port_ = port_of(address);
  known_ = true;
}

bool ListenAddress::reached_by(const sockaddr* address) const {
  if (!known_ || port_of(address) != port_) return false;
  Host target = destination(host_of(address));
  Host listening;
  listening.family = family_;
  listening.v4 = v4_;
  listening.v6 = v6_;
  if (!is_unspecified(listening)) return same(destination(listening), target);
  // A wildcard takes every local address of its family; an IPv6 one that is
  // not IPv6-only takes the IPv4 ones as well.
  bool family_taken = target.family == family_ ||
                      (family_ == AF_INET6 && target.family == AF_INET && !v6_only_);
  return family_taken && is_local(target);
}

}  // namespace brevanto::server
