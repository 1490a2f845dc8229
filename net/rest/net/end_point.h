#pragma once
// rest::net::end_point_t: where a socket connects: every address a host name
// resolves to (IPv4 and IPv6, in the resolver's order), each carrying the port.
// Resolution has a time bound and can be abandoned through a wake-up
// descriptor, since the system resolver itself can neither.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rest::net {

class end_point_t {
 public:
  struct address_t {
    sockaddr_storage storage;
    socklen_t length;
    int family;
  };

  // Resolves `host`; throws std::runtime_error "could not resolve host" when
  // it does not resolve within `timeout_ms`, or when `wake_fd` (>= 0) becomes
  // readable first.
  end_point_t(const std::string& host, std::uint16_t port, int timeout_ms = 10000,
              int wake_fd = -1);

  // Numeric text of the first address.
  const std::string& address() const { return address_; }
  const std::string& host() const { return host_; }
  const std::vector<address_t>& addresses() const { return addresses_; }

 private:
  std::string address_;
  std::string host_;
  std::vector<address_t> addresses_;
};

}  // namespace rest::net
