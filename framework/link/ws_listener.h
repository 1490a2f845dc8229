#pragma once
// The base of every secure WebSocket server of the product: a process module
// that owns one TLS WebSocket endpoint, admits only clients from the local
// host, runs the endpoint's I/O loop on a thread of its own, and supervises
// listening from a second thread that begins to listen only after
// SystemReadyEvent, trying the derived listener's ports every 50 ms until one
// listens.
//
// Mutual TLS: a client must present exactly the certificate the listener
// itself presents (the per-install product certificate, compared by its
// SHA-256 fingerprint), over TLS 1.2 or later. Before any TLS work the
// listener looks up whose program holds the connecting socket and closes it
// unless it is this process's user (a socket whose user cannot be found is
// closed too), so another user of the machine takes no place; then it limits
// the connections per peer (its user) and in all, and the new connections per
// peer over time (WSConnectionLimits); a connection that is not open within
// the handshake bound is closed.
//
// Server-TLS-only mode (setServerTlsOnly), for clients that hold no product
// certificate such as a browser: no client certificate is asked for, TLS 1.2
// at least still holds, and every WebSocket upgrade must pass acceptOrigin.
//
// The derived listener supplies ports, host, credentials and the handling of
// connections and messages; its handlers run on the I/O thread. It must call
// stop and cleanup (the process controller does) before it is destroyed.

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/config/i_json_config.h"
#include "foundation/logging/logger.h"
#include "foundation/module/i_process_module.h"
#include "framework/link/ws_connection_gate.h"
#include "platform/socket_owners.h"

class WSListener : public IProcessModule {
 public:
  // A weak reference to a connection.
  using ConnectionHandle = std::weak_ptr<void>;

  // The tick of the supervising thread.
  static constexpr std::chrono::milliseconds kTick{50};
  // How long cleanup lets connections finish closing before it ends them.
  static constexpr std::chrono::seconds kCloseBound{3};
  // Refused connections are reported at most once in this interval.
  static constexpr std::chrono::seconds kRefusalLogInterval{60};

  explicit WSListener(const std::string& loggerName);
  ~WSListener() override;

  std::string getName() const override { return "WSListener"; }
  void initialize() override;
  void start() override;
  // Sets the stop flag; within one tick the listener stops listening and
  // closes its connections. Does not wait.
  void stop() override;
  // Joins both threads and drops the system-ready subscription.
  void cleanup() override;

  // Replaces the default limits. Throws std::logic_error once initialize
  // has run: the endpoint and the I/O thread use them from then on.
  void setConnectionLimits(WSConnectionLimits limits);
  // Replaces the look-up of the connecting sockets' users (the machine's by
  // default); throws std::logic_error once initialize has run.
  void setSocketOwners(std::shared_ptr<const platform::SocketOwners> owners);
  // Asks no client certificate; throws std::logic_error once initialize has run.
  void setServerTlsOnly();

  bool isListening();
  // The port listened on, or being tried.
  std::uint16_t getCurrentPort() const { return currentPort_.load(); }

  // Queues a text frame; false when the connection is gone or not open.
  bool sendText(ConnectionHandle connection, const std::string& text);
  // Closes with 1001 "shutting down".
  virtual void closeConnection(ConnectionHandle connection);
  // A header of the connection's upgrade request; empty when it is gone or
  // had none.
  std::string requestHeader(ConnectionHandle connection, const std::string& name);

  // "0x" and the connection object's address; "0x0" when it is gone.
  static std::string handleToString(ConnectionHandle connection);

 protected:
  virtual void onMessage(ConnectionHandle connection, const std::string& payload) = 0;
  virtual void onOpen(ConnectionHandle connection) = 0;
  virtual void onClose(ConnectionHandle connection) = 0;
  // Puts the certificate chain and private key into a new TLS context.
  virtual bool loadTLSCredentials(SSL_CTX* context) = 0;
  virtual std::uint16_t getPort() = 0;
  // The port after the current one; 0 when there is none.
  virtual std::uint16_t getNextPort() = 0;
  virtual std::string getListenHost() = 0;
  // Called once when the listener shuts down, before the I/O loop ends.
  virtual void closeAllConnections() {}
  virtual void onTLSInitFailed() = 0;

  virtual bool startListening();
  virtual bool listen();
  virtual void stopListening();
  // Called on the listening thread each time listening at `port` begins.
  virtual void onListening(std::uint16_t /*port*/) {}
  // Called on the listening thread when no port from getPort on could be
  // listened on (once per walk, not per tick).
  virtual void onListenFailed() {}
  // Whether an upgrade with this "Origin" header (empty when absent) may
  // proceed; only asked in server-TLS-only mode, where it refuses by default.
  virtual bool acceptOrigin(const std::string& /*origin*/) { return false; }
  // Has the listening thread stop listening and start over from getPort on
  // its next tick, and again after a walk that failed.
  void relisten();

  const platform::SocketOwners& socketOwners() const { return *owners_; }

  std::shared_ptr<IJsonConfig> getJsonConfig();
  logger::logger& log() { return *logger_; }

 private:
  struct Impl;

  void onSystemReady();
  void websocketThread();
  void asioThread();
  std::shared_ptr<void> admitConnection(const std::string& address, int socket);
  // Logs the first refusal, then one line per interval that counts them.
  void reportRefusal(const std::string& address, const std::string& reason);
  bool validateConnection(ConnectionHandle connection);
  void onConnectionFailed(ConnectionHandle connection);
  void onTLSInit(SSL_CTX* context);
  void joinThreads();

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<const platform::SocketOwners> owners_;
  const uid_t user_;
  std::shared_ptr<logger::logger> endpointLogger_;
  std::shared_ptr<logger::logger> logger_;
  int listenErrorCounter_ = 0;
  std::atomic<std::uint16_t> currentPort_{0};
  std::thread websocketThread_;
  std::thread asioThread_;
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> systemReady_{false};
  std::uint64_t systemReadySubscription_ = 0;
  bool listenFailed_ = false;
  // Why the last listen() at a port failed, when the port could not be
  // bound; only on the listening thread.
  std::string listenError_;
  bool initialized_ = false;
  bool serverTlsOnly_ = false;
  std::atomic<bool> relistenRequested_{false};
  std::mutex tickMutex_;
  std::condition_variable tickWake_;
  bool asioDone_ = false;  // guarded by tickMutex_
  // Only on the I/O thread.
  std::size_t refusedSinceReport_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalReport_;
};
