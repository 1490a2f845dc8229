#pragma once
// A relayed connection: the peer's connect line names a server that this one
// reaches for it. The relay opens a connection to that server's process
// controller, hands it the connect line unchanged and then passes bytes both
// ways untouched, so TLS and the logon run end to end between the peer and
// the server behind the relay.

#include <chrono>
#include <string_view>

#include "server/server_settings.h"

namespace brevanto::server {

class PeerChannel;

class Relay {
 public:
  Relay(const RelayTarget& target, std::chrono::milliseconds connect_timeout,
        std::chrono::milliseconds idle_timeout);

  // Runs until both sides have closed, either side fails, nothing has moved
  // for the idle time-out or the server stops. When the server behind cannot
  // be reached the peer gets an "xvq_pc: " line.
  void run(PeerChannel& peer, std::string_view connect_line);

 private:
  int connect_target(int stop_fd, std::string& error) const;

  RelayTarget target_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace brevanto::server
