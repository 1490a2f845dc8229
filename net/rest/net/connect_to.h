#pragma once
// Connect-to overrides of the rest:: client: connections for a host name go to
// another address and port, as curl's --connect-to does. The URL's host still
// names the server in the TLS handshake, in the certificate check and in the
// "host" header, so a stand-in can answer for a service's real names.
//
// Process-wide, for every rest:: client. Only tests and the demo set them;
// no user setting reaches them.
//
//   rest::net::add_connect_to("*.dovrane.example", "127.0.0.1", standin_port);
//   ... GET https://portals.dovrane.example/... reaches 127.0.0.1:standin_port ...
//   rest::net::remove_connect_to("*.dovrane.example");

#include <cstdint>
#include <string>

namespace rest::net {

struct connect_destination {
  std::string host;
  std::uint16_t port = 0;
};

// Connections for `host` (any port) go to `to_host`:`to_port`. "*.example.org"
// covers every name below example.org, not example.org itself; a name given
// exactly wins over a wildcard. Names compare without regard to case. Throws
// std::invalid_argument for an empty name or destination or a port of 0.
void add_connect_to(const std::string& host, const std::string& to_host, std::uint16_t to_port);
void remove_connect_to(const std::string& host);

// Where a connection for `host`:`port` goes: the override's destination, or
// `host`:`port` itself.
connect_destination connect_destination_of(const std::string& host, std::uint16_t port);

}  // namespace rest::net
