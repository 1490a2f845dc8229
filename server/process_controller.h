#pragma once
// The process controller: the first thing every connection to the transfer
// server talks to. It reads the connect line, relays the connection when the
// line names a server reached through this one, and otherwise runs the TLS
// handshake and the logon on its own, checks the password and hands the
// logged-on connection to the next stage.

#include <chrono>
#include <optional>

#include "server/next_stage.h"
#include "server/server_settings.h"

namespace brevanto::server {

class AddressLimits;
class ListenAddress;
class PeerChannel;
class ServerIdentity;
class TunnelEndpoint;
class UserFolders;
class UserStore;

class ProcessController {
 public:
  // The protocol version this server announces in its "version=" line.
  static constexpr int kProtocolVersion = 24;

  ProcessController(const ServerSettings& settings, const ServerIdentity& identity,
                    const UserStore& users, const UserFolders& folders, NextStage& next_stage,
                    AddressLimits& limits, const ListenAddress& self);

  // The whole life of one connection, on the calling thread; never throws.
  // `address_key`: the peer's key in the address limits.
  void serve(PeerChannel& peer, const std::string& address_key);

  // Connections that begin with an HTTP request go to the tunnel endpoint
  // (none: they are refused like any other bad connect line).
  void set_tunnel_endpoint(TunnelEndpoint* tunnels) { tunnels_ = tunnels; }

 private:
  std::string hostinfo_reply() const;
  void answer_probe(PeerChannel& peer, std::chrono::steady_clock::time_point deadline);
  std::optional<LogonResult> log_on(PeerChannel& peer, const std::string& address_key,
                                    LogonResult logon,
                                    std::chrono::steady_clock::time_point deadline);

  const ServerSettings& settings_;
  const ServerIdentity& identity_;
  const UserStore& users_;
  const UserFolders& folders_;
  NextStage& next_stage_;
  AddressLimits& limits_;
  const ListenAddress& self_;
  TunnelEndpoint* tunnels_ = nullptr;
};

}  // namespace brevanto::server
