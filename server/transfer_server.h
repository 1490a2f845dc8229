#pragma once
// The transfer server's listening socket and its connections. Each accepted
// connection runs on a thread of its own through the process controller, so a
// peer that misbehaves holds up nobody else. Before a thread is started, an
// address holding max_connections_per_address connections is told so and
// closed; then the connection needs a place among those before their logon
// (startups.h), which under pressure a silent one gives up for it; then at
// most max_connections run at once (beyond them only for a connection that a
// silent one gave way to), and a connection beyond them is told that the
// server is busy.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "server/address_limits.h"
#include "server/listen_address.h"
#include "server/password_checks.h"
#include "server/process_controller.h"
#include "server/refusal_log.h"
#include "server/startups.h"
#include "server/tunnel_endpoint.h"
#include "server/udp_listener.h"

namespace brevanto::server {

class TransferServer {
 public:
  TransferServer(const ServerSettings& settings, const ServerIdentity& identity,
                 const UserStore& users, const UserFolders& folders, NextStage& next_stage);
  // Stops the server and waits for its connections.
  ~TransferServer();
  TransferServer(const TransferServer&) = delete;
  TransferServer& operator=(const TransferServer&) = delete;

  // Binds and listens; throws ConfigError when the address cannot be used.
  void listen();
  // The port listened on (the one chosen by the system for port 0).
  uint16_t port() const { return port_; }

  // Accepts connections until stop(), then waits for every connection to end.
  void run();
  // From any thread: ends run() and every connection's waits.
  void stop();

 private:
  struct Worker;
  // A refused connection that still gets its last line: we read and drop what
  // the peer sends until it closes or the deadline passes, since closing with
  // unread data would reset the connection before the peer reads the line.
  struct Farewell {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    size_t dropped = 0;
  };
  int bind_tcp(sockaddr_storage& address, socklen_t length);
  void accept_one();
  void reap_finished();
  void refuse(int fd, std::string_view line);
  void tend_farewells(const std::vector<short>& events);
  void close_farewells();
  int poll_timeout_ms() const;

  const ServerSettings& settings_;
  // Outlive every connection, tunnel and UDP session below.
  RefusalLog refusals_;
  Startups startups_;
  PasswordChecks checks_;
  AddressLimits limits_;
  ListenAddress self_;
  ProcessController controller_;
  std::unique_ptr<TunnelEndpoint> tunnels_;  // made once stop_fd_ exists
  NextStage& next_stage_;
  std::unique_ptr<UdpListener> udp_;  // the same address and port, for UDP
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::list<std::unique_ptr<Worker>> workers_;  // touched by run() only
  std::vector<Farewell> farewells_;             // touched by run() only
};

}  // namespace brevanto::server
