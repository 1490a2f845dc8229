#pragma once
// A real HTTP proxy for tests: tinyproxy, started on 127.0.0.1 and a free
// port with a configuration the fixture writes, stopped with the fixture.
//
//   TinyProxy proxy({.connect_ports = {server.port()}});
//   client.set_proxy(... proxy.url() ...);   // "http://127.0.0.1:<port>"
//
// Plain-HTTP requests in absolute form go to any port; CONNECT only to the
// ports named. With basic_auth set, every request without the matching
// Proxy-Authorization is answered 407.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/logged_program.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

struct TinyProxyOptions {
  std::vector<std::uint16_t> connect_ports;
  // "user password", or empty for none.
  std::string basic_auth;
};

class TinyProxy {
 public:
  explicit TinyProxy(const TinyProxyOptions& options = {});
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What tinyproxy has logged so far.
  std::string log() const;

 private:
  bool start(const TinyProxyOptions& options);

  TempDir dir_;
  LoggedProgram program_;
  std::uint16_t port_ = 0;
};

}  // namespace brevanto::test
