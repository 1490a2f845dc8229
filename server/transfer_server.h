#pragma once
// The transfer server's listening socket and its connections. Each accepted
// connection runs on a thread of its own through the process controller, so a
// peer that misbehaves holds up nobody else. Before a thread is started, an
// address holding max_connections_per_address connections is told so and
// closed; then the connection needs a place among those before their logon
// (startups.h) and one of the max_connections the server serves at once; when
// every one is taken, only a silent connection (or, for a known peer, a
// stranger's) gives way. A connection that finds no room yet waits at the
// door, without a thread, until one gives way: known peers first (of the
// account with the fewest waiting, each account within its share of the
// places, counted with what it waits for here), strangers by network in
// turn, so that a flood from many addresses cannot turn the room into a
// lottery its newcomers win. A connection counts from its start until it
// ends, not while its last line lingers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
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
  // An accepted connection waiting for room, without a thread.
  struct Waiting {
    int fd;
    std::string key;
    std::string network;
    std::string peer;
    std::chrono::steady_clock::time_point deadline;
    bool known;  // with a known peer's precedence: within its account's share
    // The user that made its address known, also beyond its account's share.
    std::string account;
  };
  enum class Start { started, refused, wait };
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
  // Starts the connection's thread when there is room for it.
  Start start(const Waiting& waiting);
  // The door: who waits, who goes next, who is turned away.
  void wait_at_door(Waiting waiting);
  void serve_door();
  std::vector<Waiting>::iterator next_at_door();
  std::vector<Waiting>::iterator latest_of_fullest(bool known, int own);
  void turn_away(const Waiting& waiting, const std::string& reason);
  void tend_door(const std::vector<short>& events);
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
  std::vector<Waiting> door_;                   // touched by run() only, in order of arrival
  // Connections being served; those whose last line lingers.
  std::atomic<int> serving_{0};
  std::atomic<int> lingering_{0};
};

}  // namespace brevanto::server
