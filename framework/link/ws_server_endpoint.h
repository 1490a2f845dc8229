#pragma once
// The secure WebSocket server endpoint (websocketpp over boost.asio with
// OpenSSL) behind WSListener. Private to the framework: only
// ws_server_endpoint.cpp instantiates the library, and it is built as C++17
// because the library's headers do not compile as C++20. Keep this header to
// C++17 and free of project headers.
//
// Every handler runs on the thread that runs the I/O loop (run()). listen and
// stopListening hand their work to that thread and wait for it, so the
// acceptor is only ever touched there.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "framework/link/ws_endpoint_handlers.h"

class WsServerEndpoint {
 public:
  using Handle = std::weak_ptr<void>;

  struct Handlers : WsEndpointHandlers {
    // Whether the opening handshake may complete.
    std::function<bool(Handle)> validate;
    // Asked with the peer's address and the accepted socket right after the
    // TCP accept, before any TLS work. Null refuses: the socket is closed at
    // once. Otherwise the ticket is kept until the connection object goes
    // away. Must be set.
    std::function<std::shared_ptr<void>(const std::string& peerAddress, int socket)> admit;
  };

  struct ListenResult {
    bool ok = false;
    // Resolving the host threw (as opposed to a bind or listen error).
    bool resolverThrew = false;
    // Listening worked but accepting could not start (then undone).
    bool acceptFailed = false;
    std::string error;
  };

  WsServerEndpoint();
  ~WsServerEndpoint();
  WsServerEndpoint(const WsServerEndpoint&) = delete;
  WsServerEndpoint& operator=(const WsServerEndpoint&) = delete;

  // Creates the I/O context and installs the handlers; the error text, or
  // empty on success. Library log lines go to `logStream`. A connection not
  // open `handshakeBound` after its accept is closed.
  std::string init(Handlers handlers, std::size_t maxMessageBytes, std::chrono::milliseconds handshakeBound,
                   std::ostream& logStream);

  // Runs the I/O loop until it runs out of work; the text of an error a
  // handler threw (the caller runs the loop again), empty when it ended.
  std::string run();
  // While kept working, run() does not return for lack of connections.
  void keepWorking();
  void stopWorking();
  // Ends the I/O loop at once, connections or not.
  void abort();

  // Binds to the first address of host:port (numeric port, no address-
  // configured filter) and starts accepting.
  ListenResult listen(const std::string& host, std::uint16_t port);
  bool isListening();
  // Empty on success, else the error text.
  std::string stopListening();

  // Whether the text frame was queued on an open connection.
  bool send(Handle connection, const std::string& text);
  // Empty on success, else the error text.
  std::string close(Handle connection, std::uint16_t code, const std::string& reason);
  // The peer's address as text (IPv6 with its scope); throws std::exception
  // when it cannot be read. Only on the I/O thread.
  std::string peerAddress(Handle connection);
  // A header of the connection's opening request; empty when absent. Only
  // on the I/O thread (the validate handler).
  std::string requestHeader(Handle connection, const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
