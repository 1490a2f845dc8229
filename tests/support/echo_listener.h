#pragma once
// A WSListener for tests of the listener itself: it answers every message
// with the same text, on the ports and host the test gives it, presenting the
// credential it is given. Header only: the tests that use it link framework.
//
//   EchoListener listener(product, {port});
//   startAndListen(listener);

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "framework/link/local_link_tls.h"
#include "framework/link/ws_listener.h"
#include "framework/process/zelk_topic.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait.h"

namespace brevanto::test {

class EchoListener : public WSListener {
 public:
  EchoListener(const TestCredential& credential, std::deque<std::uint16_t> ports, std::string host = "127.0.0.1")
      : WSListener("EchoListener"), credential_(credential), ports_(std::move(ports)), host_(std::move(host)) {}
  ~EchoListener() override { cleanup(); }

  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

 protected:
  void onMessage(ConnectionHandle connection, const std::string& payload) override { sendText(connection, payload); }
  void onOpen(ConnectionHandle connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(connection);
    ++opened;
  }
  void onClose(ConnectionHandle) override { ++closed; }
  bool loadTLSCredentials(SSL_CTX* context) override {
    return local_link_tls::useCertificateAndKey(context, credential_.chain_pem, credential_.key_pem);
  }
  std::uint16_t getPort() override {
    next_ = 0;
    return ports_.empty() ? 0 : ports_[0];
  }
  std::uint16_t getNextPort() override { return ++next_ < ports_.size() ? ports_[next_] : 0; }
  std::string getListenHost() override { return host_; }
  void closeAllConnections() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) closeConnection(connection);
  }
  void onTLSInitFailed() override {}

 private:
  const TestCredential& credential_;
  std::deque<std::uint16_t> ports_;
  std::size_t next_ = 0;
  std::string host_;
  std::mutex mutex_;
  std::vector<ConnectionHandle> connections_;
};

inline void announceSystemReady() {
  Utilities::ZELK::Topic<SystemReadyEvent>::getInstance().publish(SystemReadyEvent{});
}

// Starts the listener and waits until it listens; the system-ready event
// needs a running event bus.
inline void startAndListen(WSListener& listener) {
  listener.initialize();
  listener.start();
  announceSystemReady();
  ASSERT_TRUE(wait_until([&] { return listener.isListening(); }));
}

}  // namespace brevanto::test
