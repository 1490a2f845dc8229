#pragma once
// The calls both WebSocket endpoints, server and client, make on the library
// in the same way. Only for the two endpoint files, the only ones built
// against websocketpp (as C++17).

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/connection.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/logger/levels.hpp>

#include "framework/link/ws_endpoint_handlers.h"

namespace ws_endpoint_calls {

// Quiets the library's own log channels into `logStream`, caps messages and
// routes every handler to `handlers`, which must outlive the endpoint. When
// tlsInit throws, the context is dropped (the attempt fails at once) with
// `dropFailedTlsContext`, else handed on as far as it was filled.
template <typename Endpoint>
void setUp(Endpoint& endpoint, const WsEndpointHandlers* handlers, std::size_t maxMessageBytes,
           std::ostream& logStream, bool dropFailedTlsContext) {
  using SslContext = boost::asio::ssl::context;
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  endpoint.get_alog().set_ostream(&logStream);
  endpoint.get_elog().set_ostream(&logStream);
  endpoint.set_max_message_size(maxMessageBytes);
  endpoint.set_open_handler([handlers](websocketpp::connection_hdl h) { handlers->open(h); });
  endpoint.set_close_handler([handlers](websocketpp::connection_hdl h) { handlers->close(h); });
  endpoint.set_fail_handler([handlers](websocketpp::connection_hdl h) { handlers->fail(h); });
  endpoint.set_message_handler([handlers](websocketpp::connection_hdl h, typename Endpoint::message_ptr message) {
    handlers->message(h, message->get_payload());
  });
  endpoint.set_tls_init_handler([handlers, dropFailedTlsContext](websocketpp::connection_hdl) {
    std::shared_ptr<SslContext> context;
    try {
      context = std::make_shared<SslContext>(SslContext::sslv23);
      handlers->tlsInit(context->native_handle());
    } catch (const std::exception& e) {
      handlers->tlsInitFailed(e.what());
      if (dropFailedTlsContext) context.reset();
    }
    return context;
  });
}

// Runs the I/O loop; empty when it ran out of work, else the error a
// handler threw.
template <typename Endpoint>
std::string run(Endpoint& endpoint) {
  try {
    endpoint.run();
    return {};
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const websocketpp::exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Empty when the text frame was queued, else the error text.
template <typename Endpoint>
std::string send(Endpoint& endpoint, std::weak_ptr<void> connection, const std::string& text) {
  websocketpp::lib::error_code ec;
  try {
    endpoint.send(connection, text, websocketpp::frame::opcode::text, ec);
  } catch (const std::exception& e) {
    return e.what();
  }
  return ec ? ec.message() : std::string();
}

// Runs `call` on the endpoint's I/O thread and returns what it returned, or
// `late` when the loop did not take it within a few seconds. The library
// changes a connection's state under a lock its own reads on the I/O thread
// do not take: a close from another thread races with them. Where the loop
// is not running, or the caller is the loop, the call runs at once.
template <typename Endpoint, typename Call, typename Result = std::invoke_result_t<Call>>
Result onIoThread(Endpoint& endpoint, Call call, Result late) {
  auto& io = endpoint.get_io_service();
  if (io.stopped() || io.get_executor().running_in_this_thread()) return call();
  auto result = std::make_shared<std::promise<Result>>();
  std::future<Result> answer = result->get_future();
  boost::asio::post(io, [result, call]() mutable { result->set_value(call()); });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return late;
  return answer.get();
}

// Empty on success, else the error text. A connection already gone, or
// closing because its peer's close came first (a program leaving the link
// as the other stops), has nothing left to close: that is success too.
template <typename Endpoint>
std::string close(Endpoint& endpoint, std::weak_ptr<void> connection, std::uint16_t code,
                  const std::string& reason) {
  auto call = [&endpoint, connection, code, reason]() -> std::string {
    websocketpp::lib::error_code ec;
    try {
      auto con = endpoint.get_con_from_hdl(connection, ec);
      if (ec) return {};
      const websocketpp::session::state::value state = con->get_state();
      if (state == websocketpp::session::state::closing ||
          state == websocketpp::session::state::closed) {
        return {};
      }
      con->close(code, reason, ec);
    } catch (const std::exception& e) {
      return e.what();
    }
    return ec ? ec.message() : std::string();
  };
  return onIoThread(endpoint, call, std::string("the connection's I/O loop did not take the close"));
}

}  // namespace ws_endpoint_calls
