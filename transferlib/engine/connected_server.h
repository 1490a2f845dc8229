#pragma once

#include <cstdint>
#include <map>
#include <string>

struct notification_protocol_connection;

namespace Brevanto::Dvt {

// The server a control channel actually connected to, as the engine reported
// it, for the transfer's log line, events and statistics.
class ConnectedServer {
 public:
  // Engine numbering, not the servers JSON one.
  enum Protocol : int32_t { unknown = 0, tcp = 1, udp = 2, http = 3 };

  explicit ConnectedServer(const notification_protocol_connection& record);

  int32_t getProtocol() const { return protocol_; }
  const std::string& getServer() const { return server_; }
  // Empty for a direct connection.
  const std::string& getRelay() const { return relay_; }

  // "unknown", "TCP", "UDP", "HTTP".
  std::string getProtocolName() const;
  // "unknown", "yzqtcp", "yzqwan", "http".
  std::string getSchemeName() const;

  // {"connected_server": server, "used_relay": relay}.
  std::map<std::string, std::string> toAttributes() const;

 private:
  int32_t protocol_;
  std::string server_;
  std::string relay_;
};

}  // namespace Brevanto::Dvt
