#pragma once
// A real forward proxy for tests: Debian's squid with the access rules and
// buffer sizes of its default configuration, on 127.0.0.1 and a free port,
// started with a configuration the fixture writes into a folder of its own
// (logs and pid file there too) and stopped with the fixture. Caching is
// off, so every request reaches the server. Its access log records each
// request: method, bytes received from the client (header and body) and
// squid's outcome.
//
//   Squid proxy;
//   engine property http.proxy_host = "127.0.0.1", http.proxy_port = proxy.port()
//   for (const SquidRequest& r : proxy.requests()) ... r.bytes ...

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/logged_program.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {

struct SquidRequest {
  std::string method;   // "GET", "POST"
  long long bytes = 0;  // received from the client: request line, header and body
  std::string outcome;  // e.g. "TCP_MISS/200", "TCP_MISS_ABORTED/000"
};

class Squid {
 public:
  Squid();
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  std::uint16_t port() const { return port_; }
  // The requests squid has finished (answered or aborted) so far.
  std::vector<SquidRequest> requests() const;
  // Its cache log and access log so far.
  std::string log() const;

 private:
  bool start();

  TempDir dir_;
  LoggedProgram program_;
  std::string service_;  // squid's name for its shared memory
  std::uint16_t port_ = 0;
};

}  // namespace brevanto::test
