#pragma once
// Which push-service hosts a page may send this program to. The page names
// the host ("serviceurl"), so it is checked before any request goes out: TLS
// always, and the host must be one of the allowed domains or a name below
// one; plain http is accepted for the loopback address only (local tests).

#include <string>
#include <vector>

namespace messaging {

struct service_host_policy {
  // Domains such as "example.com"; empty allows no host.
  std::vector<std::string> domains;

  // Throws std::invalid_argument naming the cause when the page's host may
  // not be used: "host[:port]" as the page gave it, with its TLS flag.
  void check(const std::string& serviceurl, bool usessl) const;
};

}  // namespace messaging
