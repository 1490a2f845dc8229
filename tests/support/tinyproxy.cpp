/*
 * Runs tinyproxy on a loopback port that a bound, non-listening socket reserves while the program
 * comes up. Each attempt picks a port, writes a configuration for it, starts the program and
 * watches its log until it accepts connections or exits. The constructor gives up after five
 * attempts and throws with the log.
 */
#include "tests/support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tests/support/wait.h"

namespace brevanto::test {

namespace {

// Holds a free port on 127.0.0.1 without listening: tinyproxy, which binds
// with SO_REUSEADDR too, can take it over, and no one else can meanwhile.
class PortPlaceholder {
 public:
  PortPlaceholder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Has to be set before bind to count for this socket's hold on the port.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so the kernel picks a free one, and getsockname reads back
    // which.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no free port for tinyproxy");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PortPlaceholder() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TinyProxy::TinyProxy(const TinyProxyOptions& options) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(options)) return;
  }
  throw std::runtime_error("tinyproxy did not start:\n" + log());
}

TinyProxy::~TinyProxy() = default;

std::string TinyProxy::log() const { return TempDir::read(dir_ / "tinyproxy.log"); }

bool TinyProxy::start(const TinyProxyOptions& options) {
  // Lives until start returns, so the port stays reserved while tinyproxy binds it; a further
  // attempt gets a new placeholder.
  PortPlaceholder placeholder;
  port_ = placeholder.port();
  std::string config = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 64\n"
                       "LogLevel Info\nDisableViaHeader Yes\n";
  for (std::uint16_t port : options.connect_ports) config += "ConnectPort " + std::to_string(port) + "\n";
  if (!options.basic_auth.empty()) config += "BasicAuth " + options.basic_auth + "\n";
  const std::string config_file = dir_.write("tinyproxy.conf", config).string();
  program_.start({BREVANTO_TINYPROXY_PROGRAM, "-d", "-c", config_file}, dir_ / "tinyproxy.log");

  bool gone = false;
  const bool ready = wait_until([&] {
    // An exit also ends the wait, rather than letting it run to its limit; gone then tells this
    // apart from readiness.
    if (program_.exited()) {
      gone = true;
      return true;
    }
    return log().find("Accepting connections") != std::string::npos;
  });
  if (ready && !gone) return true;
  // Reached after an exit or a timeout; in the latter case the program may still be running.
  program_.stop();
  return false;
}

}  // namespace brevanto::test
