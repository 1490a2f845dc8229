#pragma once
// The process controller: the first thing every connection to the transfer
// server talks to. It reads the connect line, relays the connection when the
// line names a server reached through this one, and otherwise runs the TLS
// handshake and the logon on its own, checks the password and hands the
// logged-on connection to the next stage.

#include <chrono>
#include <memory>
#include <optional>

#include "server/next_stage.h"
#include "server/server_settings.h"
#include "server/startups.h"

namespace brevanto::server {

class AddressLimits;
class ListenAddress;
class PasswordChecks;
class PeerChannel;
class RefusalLog;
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
                    AddressLimits& limits, const ListenAddress& self, PasswordChecks& checks,
                    RefusalLog& refusals);

  // The whole life of one connection, on the calling thread; never throws.
  // `address_key`: the peer's key in the address limits. `place`: the
  // connection's place among those before their logon (none: it holds
  // none), given back once the peer has logged on, is relayed or is gone;
  // the bytes the peer sends keep it from counting as silent. True when the
  // peer logged on (or was relayed): until then what is logged of it is
  // bounded by the refusal log.
  bool serve(PeerChannel& peer, const std::string& address_key,
             std::shared_ptr<Startups::Place> place = nullptr);

  // A newcomer of `address_key` as the places before the logon see it: known
  // when its address logged on lately or holds a logged-on connection, under
  // the account (the user) that made it known.
  Startups::Newcomer newcomer(const std::string& address_key);

  // Connections that begin with an HTTP request go to the tunnel endpoint
  // (none: they are refused like any other bad connect line).
  void set_tunnel_endpoint(TunnelEndpoint* tunnels) { tunnels_ = tunnels; }

 private:
  std::string hostinfo_reply() const;
  void answer_probe(PeerChannel& peer, const std::string& address_key,
                    std::chrono::steady_clock::time_point deadline);
  std::optional<LogonResult> log_on(PeerChannel& peer, const std::string& address_key,
                                    LogonResult logon,
                                    std::chrono::steady_clock::time_point deadline,
                                    Startups::Place* place);

  const ServerSettings& settings_;
  const ServerIdentity& identity_;
  const UserStore& users_;
  const UserFolders& folders_;
  NextStage& next_stage_;
  AddressLimits& limits_;
  const ListenAddress& self_;
  PasswordChecks& checks_;
  RefusalLog& refusals_;
  TunnelEndpoint* tunnels_ = nullptr;
};

}  // namespace brevanto::server
