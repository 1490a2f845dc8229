#pragma once
// What a WebSocket endpoint of the framework, server or client, reports
// through. Free of the library: any framework file may include it.

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>

struct WsEndpointHandlers {
  using Handle = std::weak_ptr<void>;

  std::function<void(Handle)> open;
  std::function<void(Handle)> close;
  std::function<void(Handle)> fail;
  std::function<void(Handle, const std::string&)> message;
  // Fills the new TLS context of a connection.
  std::function<void(SSL_CTX*)> tlsInit;
  // Tells a TLS context could not be made.
  std::function<void(const std::string&)> tlsInitFailed;
};
