/*
 * Drives a websocketpp TLS client and turns its error codes and exceptions into returned texts,
 * where empty means success. Call init first, then createIoService, then connect, with run driving
 * the I/O loop that calls the handlers. Connections are named by weak handles, which are resolved
 * to the library's connection when used, so a handle may outlast its connection.
 */
#include "framework/link/ws_client_endpoint.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "framework/link/ws_endpoint_calls.h"

namespace {

using Client = websocketpp::client<websocketpp::config::asio_tls_client>;

}  // namespace

// Holds the library's types out of the header. It lives on the heap, so the address of `handlers`
// given to setUp stays the same.
struct WsClientEndpoint::Impl {
  Client client;
  Handlers handlers;
};

WsClientEndpoint::WsClientEndpoint() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
WsClientEndpoint::~WsClientEndpoint() = default;

void WsClientEndpoint::init(Handlers handlers, std::size_t maxMessageBytes, std::ostream& logStream) {
  Client& client = impl_->client;
  impl_->handlers = std::move(handlers);
  // Without a context an attempt with unusable credentials fails before a
  // byte is sent.
  ws_endpoint_calls::setUp(client, &impl_->handlers, maxMessageBytes, logStream, true);
}

std::string WsClientEndpoint::createIoService() {
  try {
    impl_->client.init_asio();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::string WsClientEndpoint::checkUri(const std::string& uri) {
  // Parsed only: a connection object would already build the TLS context.
  return websocketpp::uri(uri).get_valid() ? std::string() : "invalid uri";
}

// An empty result means only that the attempt has started; its outcome arrives later through the
// open or fail handler. A bad URI is reported through `ec`, while an exception thrown when
// starting is caught and returned as text.
std::string WsClientEndpoint::connect(const std::string& uri) {
  websocketpp::lib::error_code ec;
  Client::connection_ptr connection = impl_->client.get_connection(uri, ec);
  if (ec) return ec.message();
  try {
    impl_->client.connect(connection);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::string WsClientEndpoint::run() { return ws_endpoint_calls::run(impl_->client); }

// Keeps run from returning while there is no connection, so the loop can be started before the
// first connect.
void WsClientEndpoint::keepWorking() { impl_->client.start_perpetual(); }

// Lets run return once the remaining work is done, whereas abort does not wait for it.
void WsClientEndpoint::stopWorking() { impl_->client.stop_perpetual(); }

void WsClientEndpoint::abort() { impl_->client.stop(); }

std::string WsClientEndpoint::send(Handle connection, const std::string& text) {
  return ws_endpoint_calls::send(impl_->client, connection, text);
}

bool WsClientEndpoint::isOpen(Handle connection) {
  Client& client = impl_->client;
  // The state is written on the I/O thread.
  auto call = [&client, connection]() {
    websocketpp::lib::error_code ec;
    Client::connection_ptr con = client.get_con_from_hdl(connection, ec);
    // A handle whose connection is gone sets `ec` and counts as not open, as does a connection
    // still connecting or already closing.
    return !ec && con && con->get_state() == websocketpp::session::state::open;
  };
  return ws_endpoint_calls::onIoThread(client, call, false);
}

std::string WsClientEndpoint::close(Handle connection, std::uint16_t code, const std::string& reason) {
  return ws_endpoint_calls::close(impl_->client, connection, code, reason);
}

WsClientEndpoint::Failure WsClientEndpoint::failureOf(Handle connection) {
  websocketpp::lib::error_code ec;
  Client::connection_ptr con = impl_->client.get_con_from_hdl(connection, ec);
  // A null connection without an error code still gets a text, with the value 0.
  if (ec || !con) return {ec ? ec.message() : "connection is gone", ec.value()};
  const websocketpp::lib::error_code failure = con->get_ec();
  // The transport's own error says more ("Connection refused", the TLS
  // alert) than "TLS handshake failed" alone.
  const auto transport = con->get_transport_ec();
  std::string message = failure.message();
  // Added only when it differs, giving for example "TLS handshake failed (Connection refused)".
  // The value returned stays that of the library's error, not the transport's.
  if (transport && transport.message() != message) message += " (" + transport.message() + ")";
  return {message, failure.value()};
}
