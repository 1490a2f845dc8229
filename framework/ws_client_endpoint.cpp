/*
 * Wraps a websocketpp TLS client so that the library's types stay out of the header and its errors
 * come back as text. init stores the caller's handlers and installs lambdas that forward to them;
 * createIoService must follow before a connection is made, and run then drives the network events.
 * Client and handlers live together in Impl, which the lambdas reach through a raw pointer.
 */
#include "framework/ws_client_endpoint.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace {

using Client = websocketpp::client<websocketpp::config::asio_tls_client>;
using SslContext = boost::asio::ssl::context;

}  // namespace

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
  // Clearing all channels turns the library's own logging off; the streams set below would serve
  // channels enabled later.
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.get_alog().set_ostream(&logStream);
  client.get_elog().set_ostream(&logStream);
  client.set_max_message_size(maxMessageBytes);
  // This address stays valid for the lambdas because Impl is on the heap and the endpoint cannot
  // be copied.
  Impl* impl = impl_.get();
  client.set_open_handler([impl](websocketpp::connection_hdl h) { impl->handlers.open(h); });
  client.set_close_handler([impl](websocketpp::connection_hdl h) { impl->handlers.close(h); });
  client.set_fail_handler([impl](websocketpp::connection_hdl h) { impl->handlers.fail(h); });
  client.set_message_handler([impl](websocketpp::connection_hdl h, Client::message_ptr message) {
    impl->handlers.message(h, message->get_payload());
  });
  client.set_tls_init_handler([impl](websocketpp::connection_hdl) {
    std::shared_ptr<SslContext> context;
    try {
      // In Boost, sslv23 names the method that negotiates the protocol version, not one fixed
      // version.
      context = std::make_shared<SslContext>(SslContext::sslv23);
      // The handler only borrows the native handle; the context object still owns and frees it.
      impl->handlers.tlsInit(context->native_handle());
    } catch (const std::exception& e) {
      impl->handlers.tlsInitFailed(e.what());
      // Without a context the attempt fails before a byte is sent.
      context.reset();
    }
    return context;
  });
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

std::string WsClientEndpoint::connect(const std::string& uri) {
  // get_connection runs the TLS init handler, so a null context surfaces here as an error code. An
  // empty result from this method means only that the attempt began; its outcome arrives through
  // the open or fail handler while run is active.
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

std::string WsClientEndpoint::run() {
  try {
    impl_->client.run();
    // The order of the catches matters: system_error also derives from std::exception, and
    // catching it first gives the plain message of its code.
    return {};
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const websocketpp::exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Perpetual mode keeps run from returning while there is no connection; stopWorking lifts that,
// and run returns once the remaining work is done.
void WsClientEndpoint::keepWorking() { impl_->client.start_perpetual(); }

void WsClientEndpoint::stopWorking() { impl_->client.stop_perpetual(); }

void WsClientEndpoint::abort() { impl_->client.stop(); }

std::string WsClientEndpoint::send(Handle connection, const std::string& text) {
  websocketpp::lib::error_code ec;
  try {
    // The handle is weak, so the connection may already be gone; the library then reports that
    // through ec.
    impl_->client.send(connection, text, websocketpp::frame::opcode::text, ec);
  } catch (const std::exception& e) {
    return e.what();
  }
  return ec ? ec.message() : std::string();
}

// An expired handle, or a connection still in its handshake or already closing, counts as not
// open.
bool WsClientEndpoint::isOpen(Handle connection) {
  websocketpp::lib::error_code ec;
  Client::connection_ptr con = impl_->client.get_con_from_hdl(connection, ec);
  return !ec && con && con->get_state() == websocketpp::session::state::open;
}

std::string WsClientEndpoint::close(Handle connection, std::uint16_t code, const std::string& reason) {
  websocketpp::lib::error_code ec;
  try {
    impl_->client.close(connection, code, reason, ec);
  } catch (const std::exception& e) {
    return e.what();
  }
  return ec ? ec.message() : std::string();
}

WsClientEndpoint::Failure WsClientEndpoint::failureOf(Handle connection) {
  websocketpp::lib::error_code ec;
  Client::connection_ptr con = impl_->client.get_con_from_hdl(connection, ec);
  // When the handle no longer leads to a connection, the lookup's own error is returned in place
  // of the connection's.
  if (ec || !con) return {ec ? ec.message() : "connection is gone", ec.value()};
  const websocketpp::lib::error_code failure = con->get_ec();
  return {failure.message(), failure.value()};
}
