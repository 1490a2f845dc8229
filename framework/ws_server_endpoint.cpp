/*
 * Runs a websocketpp TLS server behind an opaque Impl. Starting, querying and ending the listening
 * are posted to the I/O loop while the caller blocks for the result; the other calls go to the
 * server directly. init comes first, because it creates the io_service that the posts need. run
 * must then be working on another thread: listen, isListening or stopListening called from the
 * loop's own thread would wait for work that cannot start.
 */
#include "framework/ws_server_endpoint.h"

#include <boost/asio/post.hpp>
#include <future>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "framework/ws_endpoint_calls.h"

namespace {

using Server = websocketpp::server<websocketpp::config::asio_tls>;

// Work handed to the I/O thread that does not start within this bound
// means the loop is not running.
constexpr std::chrono::seconds kIoThreadBound{10};

}  // namespace

struct WsServerEndpoint::Impl {
  Server server;
  Handlers handlers;

  // Runs `work` on the I/O thread and waits for its result.
  template <typename T, typename F>
  bool onIoThread(F work, T& result) {
    // The shared pointer makes the move-only task copyable for the posted handler and keeps it
    // alive after a time-out. Such a task can still run once the caller has returned, so `work`
    // must copy the caller's locals.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    std::future<T> done = task->get_future();
    boost::asio::post(server.get_io_service(), [task] { (*task)(); });
    // On a time-out `result` keeps the value the caller gave it.
    if (done.wait_for(kIoThreadBound) != std::future_status::ready) return false;
    // An exception thrown by the work is rethrown here, on the waiting thread.
    result = done.get();
    return true;
  }
};

WsServerEndpoint::WsServerEndpoint() : impl_(std::make_unique<Impl>()) {}

WsServerEndpoint::~WsServerEndpoint() = default;

std::string WsServerEndpoint::init(Handlers handlers, std::size_t maxMessageBytes, std::ostream& logStream) {
  Server& server = impl_->server;
  impl_->handlers = std::move(handlers);
  try {
    server.init_asio();
  } catch (const std::exception& e) {
    return e.what();
  }
  server.set_reuse_addr(true);
  // The stored copy's address is passed, as the parameter has been moved from; Impl lives on the
  // heap, so the address stays valid.
  ws_endpoint_calls::setUp(server, &impl_->handlers, maxMessageBytes, logStream, false);
  Impl* impl = impl_.get();
  server.set_validate_handler([impl](websocketpp::connection_hdl h) { return impl->handlers.validate(h); });
  return {};
}

std::string WsServerEndpoint::run() { return ws_endpoint_calls::run(impl_->server); }

void WsServerEndpoint::keepWorking() { impl_->server.start_perpetual(); }

// Lets the loop end once its remaining connections and operations are done.
void WsServerEndpoint::stopWorking() { impl_->server.stop_perpetual(); }

// Stops the loop at once, without waiting for open connections to close.
void WsServerEndpoint::abort() { impl_->server.stop(); }

WsServerEndpoint::ListenResult WsServerEndpoint::listen(const std::string& host, std::uint16_t port) {
  ListenResult result;
  Server& server = impl_->server;
  auto work = [&server, host, port]() {
    ListenResult r;
    boost::asio::ip::tcp::resolver::results_type addresses;
    try {
      boost::asio::ip::tcp::resolver resolver(server.get_io_service());
      // No address-configured filter: it would hide 127.0.0.1 where the
      // loopback interface is the only one.
      addresses = resolver.resolve(host, std::to_string(port), boost::asio::ip::tcp::resolver::numeric_service);
    } catch (const std::exception& e) {
      r.resolverThrew = true;
      r.error = e.what();
      return r;
    }
    if (addresses.empty()) {
      r.error = "host not found";
      return r;
    }
    websocketpp::lib::error_code ec;
    // Only the first resolved address is bound, even when the name has several.
    server.listen(addresses.begin()->endpoint(), ec);
    if (ec) {
      r.error = ec.message();
      return r;
    }
    server.start_accept(ec);
    if (ec) {
      r.acceptFailed = true;
      r.error = ec.message();
      websocketpp::lib::error_code ignored;
      // Undoes the listen above, so a failed accept leaves no open port. Its own error is dropped
      // to keep the accept's reason.
      server.stop_listening(ignored);
      return r;
    }
    r.ok = true;
    return r;
  };
  if (!impl_->onIoThread<ListenResult>(work, result)) result.error = "the I/O loop is not running";
  return result;
}

// False also when the loop did not answer, so it does not prove that the port is closed.
bool WsServerEndpoint::isListening() {
  bool listening = false;
  Server& server = impl_->server;
  if (!impl_->onIoThread<bool>([&server] { return server.is_listening(); }, listening)) return false;
  return listening;
}

std::string WsServerEndpoint::stopListening() {
  std::string error;
  Server& server = impl_->server;
  auto work = [&server]() -> std::string {
    websocketpp::lib::error_code ec;
    server.stop_listening(ec);
    return ec ? ec.message() : std::string();
  };
  if (!impl_->onIoThread<std::string>(work, error)) error = "the I/O loop is not running";
  return error;
}

bool WsServerEndpoint::send(Handle connection, const std::string& text) {
  return ws_endpoint_calls::send(impl_->server, connection, text).empty();
}

std::string WsServerEndpoint::close(Handle connection, std::uint16_t code, const std::string& reason) {
  return ws_endpoint_calls::close(impl_->server, connection, code, reason);
}

std::string WsServerEndpoint::peerAddress(Handle connection) {
  // Throws when the handle has expired, as remote_endpoint does on a socket no longer connected;
  // callers must expect both.
  Server::connection_ptr con = impl_->server.get_con_from_hdl(connection);
  return con->get_raw_socket().remote_endpoint().address().to_string();
}
