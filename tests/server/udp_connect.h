#pragma once
// A transport connect of the engine's reliable UDP transport, as a peer of
// the server's UDP side sends it, for the tests that speak to it by hand.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/wire/udptrans_packet.h"

namespace brevanto::test {

// A connect of protocol `version` naming target port and host, with the
// connect tag "tag", `size` bytes long (344 for version 7).
inline std::vector<uint8_t> transport_connect(int version, int target_port,
                                              const std::string& target_host, size_t size = 344) {
  std::vector<uint8_t> b(344, 0);
  b[0] = 0x80;
  b[1] = static_cast<uint8_t>(version);
  b[2] = 1024 >> 8;  // payload 1024
  b[3] = 1024 & 0xff;
  b[7] = 1;    // initial sequence 1
  b[11] = 64;  // window 64
  b[19] = 0x02;
  b[22] = static_cast<uint8_t>(target_port >> 8);
  b[23] = static_cast<uint8_t>(target_port);
  std::memcpy(&b[152], target_host.data(), std::min<size_t>(target_host.size(), 127));
  std::memcpy(&b[280], "tag", 3);
  b.resize(size);
  return b;
}

// A connect of a peer whose handshake acks bring it back, as the engine's do.
inline std::vector<uint8_t> returning_connect(int target_port) {
  std::vector<uint8_t> connect = transport_connect(7, target_port, "localhost");
  connect[19] |= UDPTRANS_CONNECT_FLAG_CONNECT_IN_ACK;
  return connect;
}

// The initial sequence an answer to a connect names.
inline uint32_t initial_sq_of(const std::vector<uint8_t>& answer) {
  return static_cast<uint32_t>(answer[4]) << 24 | static_cast<uint32_t>(answer[5]) << 16 |
         static_cast<uint32_t>(answer[6]) << 8 | answer[7];
}

// The handshake ack naming `initial_sq`, followed by `connect` when given,
// that reports a round trip of `rtt_us`.
inline std::vector<uint8_t> handshake_ack(uint32_t initial_sq,
                                          const std::vector<uint8_t>& connect = {},
                                          uint32_t rtt_us = 0) {
  std::vector<uint8_t> ack(20, 0);
  ack[0] = UDPTRANS_TP_ACK;
  for (int i = 0; i < 4; ++i) ack[4 + i] = static_cast<uint8_t>(initial_sq >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) ack[8 + i] = static_cast<uint8_t>(rtt_us >> (24 - 8 * i));
  ack[15] = 64;  // window
  ack.insert(ack.end(), connect.begin(), connect.end());
  return ack;
}

}  // namespace brevanto::test
