#pragma once
// rest::http_connect_method: runs a request to an https target through an
// HTTP proxy. Each attempt opens a tunnel with CONNECT (only "host" goes to
// the proxy), upgrades it to TLS with the target's name and certificate
// checks, and lets the tunnelled method write its request and read the
// answer on it. The retry policy, time-out and callback of this method govern
// the whole exchange; an answer other than 200 to CONNECT is handed to the
// callback as it came and counts as a failed attempt.

#include <memory>
#include <string>

#include "net/rest/http_method.h"

namespace rest {

// "CONNECT <host>:<port> HTTP/1.1" for the target.
std::string build_connect_line(const url& target);

class http_connect_method : public http_method {
 public:
  http_connect_method(std::shared_ptr<http_headers> headers, const url& proxy,
                      std::shared_ptr<http_method> tunnelled);
  // Also makes `request_line` the tunnelled method's request line.
  http_connect_method(std::shared_ptr<http_headers> headers, const std::string& request_line,
                      const url& proxy, std::shared_ptr<http_method> tunnelled);

  void execute() override;
  // Cancels this method, then the tunnelled one.
  void cancel() override;
  // Re-targets the tunnelled request; the CONNECT line stays.
  void set_request_line(const std::string& line) override;

 private:
  // False when the proxy refused the tunnel (the answer went to the callback).
  bool open_tunnel(const std::shared_ptr<net::tcp_iostream>& stream);

  std::shared_ptr<http_method> tunnelled_;
};

}  // namespace rest
