#pragma once
// A transport connect of the engine's reliable UDP transport, as a peer of
// the server's UDP side sends it, for the tests that speak to it by hand.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace brevanto::test
