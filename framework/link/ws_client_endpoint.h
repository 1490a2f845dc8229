#pragma once
// The secure WebSocket client endpoint behind WSConnector, kept apart from
// the library as ws_server_endpoint.h is (C++17, no library headers here).
//
// Every handler runs on the thread that runs the I/O loop (run()). Each
// connect ends in exactly one of the open or fail handlers; an opened
// connection later ends in the close handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "framework/link/ws_endpoint_handlers.h"

class WsClientEndpoint {
 public:
  using Handle = std::weak_ptr<void>;

  using Handlers = WsEndpointHandlers;

  struct Failure {
    std::string message;
    int value = 0;
  };

  WsClientEndpoint();
  ~WsClientEndpoint();
  WsClientEndpoint(const WsClientEndpoint&) = delete;
  WsClientEndpoint& operator=(const WsClientEndpoint&) = delete;

  // Installs the handlers (a throw from tlsInit fails the attempt) and sets
  // the library's log stream; before createIoService.
  void init(Handlers handlers, std::size_t maxMessageBytes, std::ostream& logStream);
  // Creates the I/O context the endpoint owns; the error text, or empty.
  std::string createIoService();
  // Whether a connection could be made for `uri`; the error text, or empty.
  std::string checkUri(const std::string& uri);
  // Starts one connection attempt; the error text when none could be made
  // (the TLS context is filled here, so failing credentials end it here).
  std::string connect(const std::string& uri);

  // Runs the I/O loop until it runs out of work; the text of an error a
  // handler threw (the caller runs the loop again), empty when it ended.
  std::string run();
  void keepWorking();
  void stopWorking();
  // Ends the I/O loop at once.
  void abort();

  // Empty when the frame was queued, else the error text.
  std::string send(Handle connection, const std::string& text);
  bool isOpen(Handle connection);
  // Empty on success, else the error text.
  std::string close(Handle connection, std::uint16_t code, const std::string& reason);
  // Why an attempt failed; on the I/O thread, in the fail handler.
  Failure failureOf(Handle connection);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
