#pragma once
// The UDP side of a relay: one peer's reliable UDP flow passed on to a server
// of a `relay` setting, datagram by datagram and untouched but for one field:
// a transport connect that names this server's own port, and the one a
// handshake ack brings back, is made to name the port of the server behind,
// whose process controller it is meant for (a UDP data channel names its
// data port and keeps it). Only configured
// servers are reached; one that leads back to this server is refused. The
// handshake, TLS and the logon run end to end, as over a TCP relay.
//
// There is no room for a relay depth in the datagrams: servers relaying UDP
// to each other in a circle pass a flow round only until their per-address
// limits refuse it.

#include <chrono>
#include <cstdint>
#include <vector>

#include "server/server_settings.h"

namespace brevanto::server {

class ListenAddress;

// Runs on the calling thread until the flow ends (a transport reset, both
// sides' transport shutdowns, `idle` without a datagram, an error, or
// stop_fd readable). `peer_fd`: a socket connected to the peer on this
// server's port; `first`: the transport connect that opened the flow.
// Returns false when the target cannot be used (the peer then gets a
// transport reset).
bool run_udp_relay(const RelayTarget& target, const ListenAddress& self, int peer_fd,
                   const std::vector<uint8_t>& first, uint16_t own_port, int stop_fd,
                   std::chrono::milliseconds idle);

}  // namespace brevanto::server
