#pragma once
// The transfer server's listening socket and its connections. Each accepted
// connection runs on a thread of its own through the process controller, so a
// peer that misbehaves holds up nobody else; at most max_connections run at
// once, and a connection beyond them is told that the server is busy.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "server/process_controller.h"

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
  void accept_one();
  void reap_finished();

  const ServerSettings& settings_;
  ProcessController controller_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::list<std::unique_ptr<Worker>> workers_;  // touched by run() only
};

}  // namespace brevanto::server
