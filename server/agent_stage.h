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
// A connection whose first line is "agent_portconnect <port>" is a data
// channel; data channels are held open without an answer.

#include <chrono>

#include "server/next_stage.h"

namespace brevanto::server {

class ServerIdentity;

class AgentStage : public NextStage {
 public:
  // Longest transfer profile taken, in lines.
  static constexpr size_t kMaxProfileLines = 4096;

  AgentStage(const ServerIdentity& identity, std::chrono::milliseconds idle_timeout);
  void run(PeerChannel& channel, const LogonResult& logon) override;

 private:
  const ServerIdentity& identity_;
  std::chrono::milliseconds idle_timeout_;
  HoldOpenStage data_channels_;
};

}  // namespace brevanto::server
