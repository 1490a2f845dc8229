#pragma once
// The secure WebSocket client endpoint (websocketpp over boost.asio with
// OpenSSL) behind WSConnector. Private to the framework: only
// ws_client_endpoint.cpp instantiates the library, built as C++17 because the
// library's headers do not compile as C++20. Keep this header to C++17 and
// free of project headers.
//
// Every handler runs on the thread that runs the I/O loop (run()). Each
// connect ends in exactly one of the open or fail handlers; an opened
// connection later ends in the close handler.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

class WsClientEndpoint {
 public:
  using Handle = std::weak_ptr<void>;

  struct Handlers {
    std::function<void(Handle)> open;
    std::function<void(Handle)> close;
    std::function<void(Handle)> fail;
    std::function<void(Handle, const std::string&)> message;
    // Fills the new TLS context of a connection; a throw is reported to
    // tlsInitFailed and the attempt fails.
    std::function<void(SSL_CTX*)> tlsInit;
    std::function<void(const std::string&)> tlsInitFailed;
  };

  struct Failure {
    std::string message;
    int value = 0;
  };

  WsClientEndpoint();
  ~WsClientEndpoint();
  WsClientEndpoint(const WsClientEndpoint&) = delete;
  WsClientEndpoint& operator=(const WsClientEndpoint&) = delete;

  // Installs the handlers and sets the library's log stream; before
  // createIoService.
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
