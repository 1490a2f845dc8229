#pragma once
// A relayed connection: the peer's connect line names a server that this one
// reaches for it. The relay opens a connection to that server's process
// controller, hands it a "relay_depth <n>" line (the relays passed so far,
// this one included) and the connect line unchanged, and then passes bytes
// both ways untouched, so TLS and the logon run end to end between the peer
// and the server behind the relay. A target that resolves to this server's own
// listening address is refused: it would loop.

#include <chrono>
#include <string_view>

#include "server/server_settings.h"

namespace brevanto::server {

class ListenAddress;
class PeerChannel;

class Relay {
 public:
  Relay(const RelayTarget& target, const ListenAddress& self,
        std::chrono::milliseconds connect_timeout, std::chrono::milliseconds idle_timeout);

  // Runs until both sides have closed, either side fails, nothing has moved
  // for the idle time-out or the server stops. When the server behind cannot
  // be reached, or would be this one, the peer gets an "xvq_pc: " line.
  // `depth`: the relays the connection passes, this one included.
  void run(PeerChannel& peer, int depth, std::string_view connect_line);

 private:
  // The connected socket, or -1 with `error` (and `loops` when the target
  // leads back to this server).
  int connect_target(int stop_fd, std::string& error, bool& loops) const;

  RelayTarget target_;
  const ListenAddress& self_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace brevanto::server
