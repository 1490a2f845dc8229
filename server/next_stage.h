#pragma once
// What happens on a connection once its peer has logged on. The process
// controller hands the channel to the next stage after "userdata-ok"; the
// stage owns the connection until it returns, after which the connection is
// closed.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_identity.h"
#include "server/udp_send_settings.h"

namespace brevanto::server {

class PeerChannel;

struct LogonResult {
  std::string server_name;  // as the connect line named it
  EncryptionMode mode = EncryptionMode::high;
  std::string user;
  std::filesystem::path user_folder;
  int peer_version = 0;
  std::map<std::string, std::string> parameters;  // the peer's parameter block
  std::string address_key;  // the peer's key in the address limits
};

class NextStage {
 public:
  virtual ~NextStage() = default;
  // Runs on the connection's own thread, for many connections at once.
  virtual void run(PeerChannel& channel, const LogonResult& logon) = 0;
  // A UDP data channel names its agent by the data port in its transport
  // connect and never logs on: whether a channel from `address_key` whose
  // connect names `port` and carries `tag` may go on to show its key. An
  // unknown port, another address and a wrong tag are answered alike.
  virtual bool admits_udp_data_channel(int /*port*/, const std::string& /*address_key*/,
                                       std::string_view /*tag*/) {
    return false;
  }
  // How the session of such a channel sends: what its transfer's client
  // asked, within the server's bounds; none for a channel admits_ refuses.
  virtual std::optional<UdpSendSettings> udp_send_settings(int /*port*/,
                                                           const std::string& /*address_key*/,
                                                           std::string_view /*tag*/) {
    return std::nullopt;
  }
  // Serves that UDP data channel, opened from the peer `address_key`.
  virtual void run_udp_data_channel(PeerChannel& /*channel*/, int /*port*/,
                                    const std::string& /*address_key*/,
                                    const std::string& /*tag*/) {}
};

// Keeps a logged-on connection open and answers nothing, until the peer closes
// it, it stays quiet for the idle time-out, or the server stops.
class HoldOpenStage : public NextStage {
 public:
  explicit HoldOpenStage(std::chrono::milliseconds idle_timeout);
  void run(PeerChannel& channel, const LogonResult& logon) override;

 private:
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace brevanto::server
