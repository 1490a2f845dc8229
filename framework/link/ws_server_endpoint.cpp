#include "framework/link/ws_server_endpoint.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "framework/link/ws_endpoint_calls.h"

namespace {

// What the listener keeps with every connection: its place among the
// admitted ones, and the bound on its handshakes.
struct ConnectionExtras {
  std::shared_ptr<void> admission;
  std::unique_ptr<boost::asio::steady_timer> handshakeTimer;
};

struct ServerConfig : websocketpp::config::asio_tls {
  typedef ServerConfig type;
  typedef websocketpp::config::asio_tls base;
  typedef ConnectionExtras connection_base;
  // Once the WebSocket close handshake is done, the TLS close waits only
  // briefly for the peer's answer: a peer whose loop has already stopped
  // (a program on its way out) answers only by ending, and the listener's
  // own stop must not wait for that.
  struct transport_config : base::transport_config {
    static const long timeout_socket_shutdown = 300;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Server = websocketpp::server<ServerConfig>;

// Work handed to the I/O thread that does not start within this bound
// means the loop is not running.
constexpr std::chrono::seconds kIoThreadBound{10};

}  // namespace

struct WsServerEndpoint::Impl {
  Server server;
  Handlers handlers;
  std::chrono::milliseconds handshakeBound{0};

  // Right after the TCP accept, before the TLS handshake is started.
  void admit(websocketpp::connection_hdl handle) {
    Server::connection_ptr con = server.get_con_from_hdl(handle);
    boost::system::error_code ec;
    const auto peer = con->get_raw_socket().remote_endpoint(ec);
    if (!ec && handlers.admit) {
      con->admission =
          handlers.admit(peer.address().to_string(), con->get_raw_socket().native_handle());
    }
    if (!con->admission) {
      // The handshake then fails at once, without reading a byte.
      con->get_raw_socket().close(ec);
      return;
    }
    // Small frames (answers, progress) go out at once, not held for an ACK.
    con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    con->handshakeTimer = std::make_unique<boost::asio::steady_timer>(server.get_io_service(), handshakeBound);
    con->handshakeTimer->async_wait([this, handle](const boost::system::error_code& waited) {
      if (waited) return;
      websocketpp::lib::error_code gone;
      Server::connection_ptr stalled = server.get_con_from_hdl(handle, gone);
      if (gone || stalled->get_state() != websocketpp::session::state::connecting) return;
      // Ends whichever handshake is pending; the connection then fails.
      boost::system::error_code ignored;
      stalled->get_raw_socket().close(ignored);
    });
  }

  // An open connection no longer needs its handshake bound, and a pending
  // timer would keep the I/O loop from ending.
  void opened(websocketpp::connection_hdl handle) {
    websocketpp::lib::error_code gone;
    Server::connection_ptr con = server.get_con_from_hdl(handle, gone);
    if (!gone && con->handshakeTimer) con->handshakeTimer->cancel();
    handlers.open(handle);
  }

  // Runs `work` on the I/O thread and waits for its result.
  template <typename T, typename F>
  bool onIoThread(F work, T& result) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    std::future<T> done = task->get_future();
    boost::asio::post(server.get_io_service(), [task] { (*task)(); });
    if (done.wait_for(kIoThreadBound) != std::future_status::ready) return false;
    result = done.get();
    return true;
  }
};

WsServerEndpoint::WsServerEndpoint() : impl_(std::make_unique<Impl>()) {}

WsServerEndpoint::~WsServerEndpoint() = default;

std::string WsServerEndpoint::init(Handlers handlers, std::size_t maxMessageBytes,
                                   std::chrono::milliseconds handshakeBound, std::ostream& logStream) {
  Server& server = impl_->server;
  impl_->handlers = std::move(handlers);
  impl_->handshakeBound = handshakeBound;
  try {
    server.init_asio();
  } catch (const std::exception& e) {
    return e.what();
  }
  server.set_reuse_addr(true);
  ws_endpoint_calls::setUp(server, &impl_->handlers, maxMessageBytes, logStream, false);
  Impl* impl = impl_.get();
  server.set_validate_handler([impl](websocketpp::connection_hdl h) {
    if (impl->handlers.validate(h)) return true;
    websocketpp::lib::error_code gone;
    Server::connection_ptr con = impl->server.get_con_from_hdl(h, gone);
    if (!gone) con->set_status(websocketpp::http::status_code::forbidden);
    return false;
  });
  server.set_tcp_pre_init_handler([impl](websocketpp::connection_hdl h) { impl->admit(h); });
  server.set_open_handler([impl](websocketpp::connection_hdl h) { impl->opened(h); });
  // The library's own bound on the opening handshake, no longer than ours.
  server.set_open_handshake_timeout(static_cast<long>(handshakeBound.count()));
  return {};
}

std::string WsServerEndpoint::run() { return ws_endpoint_calls::run(impl_->server); }

void WsServerEndpoint::keepWorking() { impl_->server.start_perpetual(); }

void WsServerEndpoint::stopWorking() { impl_->server.stop_perpetual(); }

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
      server.stop_listening(ignored);
      return r;
    }
    r.ok = true;
    return r;
  };
  if (!impl_->onIoThread<ListenResult>(work, result)) result.error = "the I/O loop is not running";
  return result;
}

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
  Server::connection_ptr con = impl_->server.get_con_from_hdl(connection);
  return con->get_raw_socket().remote_endpoint().address().to_string();
}

std::string WsServerEndpoint::requestHeader(Handle connection, const std::string& name) {
  websocketpp::lib::error_code gone;
  Server::connection_ptr con = impl_->server.get_con_from_hdl(connection, gone);
  return gone ? std::string() : con->get_request_header(name);
}
