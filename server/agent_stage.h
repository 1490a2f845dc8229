#pragma once
// The remote agent on a logged-on control channel. It takes the launch
// request, answers "launching execution interface", renews TLS on the same
// connection ("reinitializeSSL"; not in mode "off", whose TLS ended with the
// handshake), asks for the transfer profile ("#get_package"), names its host
// and data port and reports "#agent_started". From then on it sends a
// statistics line every statistics period, which is also what tells the
// engine that the agent is alive, and takes the engine's command lines until
// the engine closes, stays silent for the idle time-out or the server stops.
//
// The transfer profile says what moves; the agent announces a data port of
// its own, and the data channel that names it (data_channel.h) moves the files.
// At the end the agent reports "slave_done: 0" (downloads, once every file is
// sent) and answers the engine's "command: postpackage" with
// "command: complete <code>".

#include <atomic>
#include <chrono>
#include <filesystem>

#include "server/data_ports.h"
#include "server/next_stage.h"

namespace brevanto::server {

class ServerIdentity;

class AgentStage : public NextStage {
 public:
  // `broker_commands`: a file whose lines each agent sends as broker commands
  // once it has started (read then, so a test may write it before); empty: none.
  // `connect_timeout` bounds a UDP data channel's steps before it has shown its key.
  AgentStage(const ServerIdentity& identity, std::chrono::milliseconds idle_timeout,
             std::filesystem::path broker_commands = {},
             std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));
  void run(PeerChannel& channel, const LogonResult& logon) override;
  bool admits_udp_data_channel(int port, const std::string& address_key,
                               std::string_view tag) override;
  void run_udp_data_channel(PeerChannel& channel, int port, const std::string& address_key,
                            const std::string& tag) override;
  std::optional<UdpSendSettings> udp_send_settings(int port, const std::string& address_key,
                                                   std::string_view tag) override;
  // The UDP port of this server, which a UDP transfer's agent names in
  // "udp_session_port: "; 0 (the default) serves UDP transfers' data over TCP.
  void set_udp_port(int port) { udp_port_ = port; }
  // What a UDP transfer's client may ask of this server's sending; set before serving.
  void set_udp_send_bounds(const UdpSendBounds& bounds) { udp_send_bounds_ = bounds; }

 private:
  const ServerIdentity& identity_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds connect_timeout_;
  std::filesystem::path broker_commands_;
  DataPorts data_ports_;
  DataPorts udp_ports_{1024, 65535};
  std::atomic<int> udp_port_{0};
  UdpSendBounds udp_send_bounds_;
};

}  // namespace brevanto::server
