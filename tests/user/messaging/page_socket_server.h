/*
 * Socket events are sorted by their handle: a text on an unknown handle creates a connection,
 * later texts go to that connection's message handler, and a close removes it and runs its closed
 * handler. All of this happens on one I/O thread, while a test may send, mark closed or swap
 * handlers from its own, so the map, the closed flags and the handlers are each used under a lock.
 * The connections refer to the server's endpoint, so they must not send or close once the server
 * is gone.
 */
#pragma once
// The browser side of a WebSocket session for tests: a TLS WebSocket server
// on 127.0.0.1 (the framework's endpoint, a certificate of a test CA) whose
// connections are PageConnections. The first text a client sends is taken as
// its handshake (the page's ACK with its encryption offer); the connection
// is then handed to the handler, as the browser listener hands verified
// connections to the message provider. The page is a WsTestClient.
//
//   PageSocketServer server([&](auto connection) { provider.onBrowserConnection(connection); });
//   WsTestClient page;
//   page.connect(server.port(), {}, server.certFile());
//   page.sendText(R"({"provider":"websocket","sessionid":"S1","apiVersion":"1"})");

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "foundation/format/json_forms.h"
#include "framework/link/ws_server_endpoint.h"
#include "tests/support/listeners.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "user/messaging/page_connection.h"

namespace brevanto::test {

// The closed flag and the handlers have separate locks, so a running handler can send or mark the
// connection closed without blocking itself.
class PageSocketConnection : public MessagingService::PageConnection {
 public:
  PageSocketConnection(WsServerEndpoint& endpoint, WsServerEndpoint::Handle handle,
                       Json::Value handshake)
      : endpoint_(endpoint), handle_(std::move(handle)), handshake_(std::move(handshake)) {}

  std::string getSessionId() const override { return handshake_["sessionid"].asString(); }
  Json::Value getHandshakeConfig() const override { return handshake_; }
  // Called from another thread, this waits for a running handler to return, so the old one is no
  // longer running afterwards.
  void setMessageHandler(MessageHandler handler) override {
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    onMessage_ = std::move(handler);
  }
  void setClosedHandler(ClosedHandler handler) override {
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    onClosed_ = std::move(handler);
  }
  void clearMessageHandler() override { setMessageHandler(nullptr); }
  void clearClosedHandler() override { setClosedHandler(nullptr); }
  bool sendMessage(const Json::Value& value) override {
    return sendMessage(json_forms::compact(value));
  }
  bool sendMessage(const std::string& text) override {
    {
      // The lock covers only the flag and is released before the endpoint is called.
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
    }
    return endpoint_.send(handle_, text);
  }
  // Only sets the flag: the socket stays open, but later sends answer false and incoming texts are
  // dropped. The closed handler still runs when the peer closes.
  void markClosed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // 1008 is the WebSocket status for a policy violation. The closed flag is left alone here.
  void close() override { endpoint_.close(handle_, 1008, "not a page message"); }

  // From the server's I/O thread. The handlers run under their lock, so one
  // that is cleared is not called afterwards; they may call back in.
  void received(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
    }
    Json::Value document;
    const bool json = json_forms::parse(text, document, {.collectComments = false});
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    // The handler gets a null document when the text is not JSON. Otherwise the pointer is to a
    // local value and is good only during the call.
    if (onMessage_) onMessage_(text, json ? &document : nullptr);
  }
  void closedByPeer() {
    std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
    if (onClosed_) onClosed_();
  }

 private:
  WsServerEndpoint& endpoint_;
  WsServerEndpoint::Handle handle_;
  Json::Value handshake_;
  std::mutex mutex_;
  bool closed_ = false;
  std::recursive_mutex handlerMutex_;
  MessageHandler onMessage_;
  ClosedHandler onClosed_;
};

class PageSocketServer {
 public:
  using Verified = std::function<void(const std::shared_ptr<MessagingService::PageConnection>&)>;

  explicit PageSocketServer(Verified verified) : verified_(std::move(verified)), ca_(dir_.path()) {
    // The certificate has to exist before the TLS handler below, which reads its files, can be
    // called.
    credential_ = ca_.leaf("page-socket", {"localhost"});
    WsServerEndpoint::Handlers handlers;
    handlers.validate = [](WsServerEndpoint::Handle) { return true; };
    handlers.admit = [](const std::string&, int) { return std::make_shared<int>(0); };
    handlers.tlsInit = [this](SSL_CTX* context) {
      SSL_CTX_use_certificate_chain_file(context, credential_.chain_file.c_str());
      SSL_CTX_use_PrivateKey_file(context, credential_.key_file.c_str(), SSL_FILETYPE_PEM);
    };
    handlers.message = [this](WsServerEndpoint::Handle handle, const std::string& text) {
      onText(handle, text);
    };
    handlers.close = [this](WsServerEndpoint::Handle handle) { onClose(handle); };
    handlers.fail = [](WsServerEndpoint::Handle) {};
    handlers.open = [](WsServerEndpoint::Handle) {};
    handlers.tlsInitFailed = [](const std::string&) {};
    const std::string error =
        endpoint_.init(std::move(handlers), 1 << 20, std::chrono::seconds(10), log_);
    // An empty text means success. The thread is not running yet, so throwing here leaves nothing
    // to stop.
    if (!error.empty()) throw std::runtime_error(error);
    // Listening is done on the I/O thread: it runs first.
    endpoint_.keepWorking();
    thread_ = std::thread([this] {
      while (!stopping_) endpoint_.run();
    });
    // The port number is chosen before it is bound, so another process can take it in between; up
    // to 20 fresh numbers are tried.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = closed_port();
      if (endpoint_.listen("127.0.0.1", static_cast<std::uint16_t>(port)).ok) port_ = port;
    }
    if (port_ == 0) {
      // A constructor that throws gets no destructor call, and destroying a thread that is still
      // joinable ends the program, so the thread is joined here first.
      stop();
      throw std::runtime_error("no port to listen on");
    }
  }

  ~PageSocketServer() { stop(); }

  int port() const { return port_; }
  const std::filesystem::path& certFile() const { return credential_.cert_file; }

 private:
  void stop() {
    // Set before the endpoint is stopped, or the thread's loop would enter run again. The join
    // comes last and ensures that no callback uses the members while they are destroyed.
    stopping_ = true;
    endpoint_.stopWorking();
    endpoint_.abort();
    if (thread_.joinable()) thread_.join();
  }

  void onText(const WsServerEndpoint::Handle& handle, const std::string& text) {
    std::shared_ptr<PageSocketConnection> connection;
    {
      // The lock is held for the lookup only, so the handlers called below run without it.
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = connections_.find(handle);
      if (found != connections_.end()) connection = found->second;
    }
    if (connection) {
      connection->received(text);
      return;
    }
    Json::Value handshake;
    json_forms::read(text, handshake);
    connection = std::make_shared<PageSocketConnection>(endpoint_, handle, handshake);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_[handle] = connection;
    }
    // This runs on the I/O thread, so handlers installed during the call are in place before the
    // next text is read.
    verified_(connection);
  }

  void onClose(const WsServerEndpoint::Handle& handle) {
    std::shared_ptr<PageSocketConnection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = connections_.find(handle);
      // A client that closes before sending any text never got an entry, so there is nobody to
      // tell.
      if (found == connections_.end()) return;
      // This reference keeps the connection alive after the erase, for the call made once the lock
      // is released.
      connection = found->second;
      connections_.erase(found);
    }
    connection->closedByPeer();
  }

  Verified verified_;
  // Declared ahead of ca_, which is built from its path; members are initialized in the order of
  // declaration.
  TempDir dir_;
  TestCa ca_;
  TestCredential credential_;
  std::ostringstream log_;
  WsServerEndpoint endpoint_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  // Handles are ordered by what they share ownership of, so an entry can still be found after the
  // object behind its handle has gone.
  std::map<WsServerEndpoint::Handle, std::shared_ptr<PageSocketConnection>,
           std::owner_less<WsServerEndpoint::Handle>>
      connections_;
};

}  // namespace brevanto::test
