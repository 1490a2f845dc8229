#pragma once
// A UDP data channel to the server reached the way the engine reaches it: a
// reliable UDP session whose transport connect names `target_port` and
// carries `tag`, sent to the server's own port, and whose connection is
// joined to a loopback TCP port, so that a LogonClient speaks through it.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <thread>

#include "engine/transport/udptrans.h"
#include "tests/support/listeners.h"

namespace brevanto::test {

class UdpBridge {
 public:
  UdpBridge(uint16_t server_port, int target_port, const std::string& tag);
  // From `socket` (a bound UDP socket, which the bridge takes over) to
  // `server`, as the engine connects: its own connect schedule, `timeout_ms`
  // in all; with `attempts`, that many connects spread over `timeout_ms`.
  UdpBridge(int socket, const sockaddr_in& server, int target_port, const std::string& tag,
            int timeout_ms, int attempts = 0);
  ~UdpBridge();
  UdpBridge(const UdpBridge&) = delete;
  UdpBridge& operator=(const UdpBridge&) = delete;

  // Whether the server took the transport connect.
  bool connected() const { return cid_ >= 0; }
  // Where a LogonClient connects to speak through the session.
  uint16_t port() const { return static_cast<uint16_t>(listener_.port()); }

 private:
  void run();
  // Connects the session on `socket` to `server`: `interval_ms` and
  // `attempts` set the connect attempts (0: the transport's own).
  void connect(int socket, const sockaddr_in& server, int target_port, const std::string& tag,
               int timeout_ms, int interval_ms, int attempts);

  udptrans_session* session_ = nullptr;
  int cid_ = -1;
  Listener listener_;
  std::thread thread_;
};

}  // namespace brevanto::test
