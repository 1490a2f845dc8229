#pragma once
// How the server's side of a UDP data channel sends: what the client asks
// for, within what the server allows.
//
// A client names the settings of the side that sends as the engine
// properties udp.ceiling, udp.floor, udp.aggressiveness and udp.loss_tolerance
// (udp_transport.h), which its parameter block carries with the others. The
// engine follows them for its own sending; on a download the server sends,
// and takes them read the same way, each within a bound of the server's
// settings (udp-max-*), so that a client cannot make the server's sender
// ignore loss, or keep a rate, beyond what the operator allows. A value that
// is not one of the property's is not taken; one beyond a bound is brought
// to it; both are said, naming the property, the value and the bound.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef struct udptrans_session udptrans_session;

namespace brevanto::server {

struct UdpSendBounds {
  int64_t max_ceiling = 0;       // bytes per second; 0: no bound
  int64_t max_floor = 0;         // bytes per second; 0: no floor is taken
  int max_aggressiveness = 2;    // 0 low, 1 medium, 2 high
  int max_loss_tolerance = 150;  // packets per 1000
};

struct UdpSendSettings {
  int64_t ceiling = 0;  // bytes per second; 0: none
  int64_t floor = 0;    // bytes per second; 0: none
  int aggressiveness = 1;
  int loss_tolerance = 20;  // packets per 1000, as the sender judges loss
  // What was not taken as asked, and why: one sentence each.
  std::vector<std::string> changes;

  // "ceiling 24300000 bytes/s, no floor, aggressiveness high, loss tolerance 100/1000"
  std::string text() const;
};

// The settings `parameters` (a client's parameter block) ask for, within `bounds`.
UdpSendSettings grant_udp_send_settings(const std::map<std::string, std::string>& parameters,
                                        const UdpSendBounds& bounds);

// Makes `session` send so; before its handshake, as the engine sets its own.
void apply_udp_send_settings(udptrans_session* session, const UdpSendSettings& settings);

}  // namespace brevanto::server
