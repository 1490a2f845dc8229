#pragma once
// The lines a peer sends before the TLS handshake and the user line after it,
// read as the process controller takes them. Each line comes without its line
// feed.
//
// clang-format off
// | line                               | sent by                      | fields                              |
// |------------------------------------|------------------------------|-------------------------------------|
// | "relay_depth <n>"                  | a relay of ours, before the  | n: relays passed so far, 1 to 99    |
// |                                    | connect line it passes on    |                                     |
// | "connect <server> pqz <mode>"      | every peer, first            | server name, "high", "none", "off"  |
// | "user \"<name>\" version=<number>" | the peer, after TLS          | name as sent, decimal version >= 0  |
// clang-format on

#include <optional>
#include <string>
#include <string_view>

#include "server/encryption_mode.h"

namespace brevanto::server {

struct ConnectRequest {
  std::string server;
  EncryptionMode mode = EncryptionMode::high;
};

struct UserRequest {
  std::string name;
  int version = 0;
};

inline constexpr std::string_view kRelayDepthWord = "relay_depth ";
inline constexpr int kMaxRelayDepthOnTheWire = 99;

// Single blanks, nothing else; a server name that is not a valid host name or
// an unknown mode is no connect line.
std::optional<ConnectRequest> parse_connect_line(std::string_view line);
std::optional<UserRequest> parse_user_line(std::string_view line);
// Nothing when the line is no "relay_depth" line or its number is out of range.
std::optional<int> parse_relay_depth_line(std::string_view line);

}  // namespace brevanto::server
