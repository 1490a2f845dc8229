#pragma once
// Where this server listens, and whether a connection to an address would
// come back to it: to the listening address itself, or, when the server
// listens on a wildcard (0.0.0.0, ::), to any address of this host. A
// connection to 0.0.0.0 or :: goes to this host's loopback address. Relays
// use it so that a relay target naming this server under another name is
// refused instead of looping.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace brevanto::server {

// "203.0.113.7:49221" or "[2001:db8::1]:49221".
std::string address_text(const sockaddr_storage& address);

class ListenAddress {
 public:
  // The bound address of the listening socket; `v6_only` as IPV6_V6ONLY.
  void set(const sockaddr_storage& bound, bool v6_only);
  uint16_t port() const { return port_; }

  // Whether a connection to `address` would reach this server.
  bool reached_by(const sockaddr* address) const;

 private:
  bool known_ = false;
  bool v6_only_ = false;
  int family_ = AF_UNSPEC;  // after IPv4-mapped addresses are taken as IPv4
  in_addr v4_{};
  in6_addr v6_{};
  uint16_t port_ = 0;
};

}  // namespace brevanto::server
