#pragma once
// The client end of the local link: one TLS WebSocket connection to
// BrevantoClient at 127.0.0.1 on the port the derived connector gives, asked
// again before every attempt (the transfer client moves its port when
// another user's program holds it). It
// keeps the connection state, builds the TLS context from the product's
// credential files, reports open, close and received messages to the
// callbacks its owner installs, and sends text frames.
//
// TLS: the client presents the per-install product certificate and accepts
// exactly that certificate from the server (SHA-256 fingerprint), TLS 1.2 or
// later. Credential files that cannot be read, decrypted or used fail the
// attempt; they are never removed here (only the transfer client writes
// them), so a passing fault does not cost valid credentials.
//
// The connector starts no thread itself: a derived connector runs asioThread
// on a thread of its own and drives the attempts with reconnect. Endpoint
// handlers run on that asio thread. An owner that handles messages on a
// thread of its own sets a close queue, so that a close is acted on only
// after the messages that arrived before it.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "foundation/logging/logger.h"
#include "foundation/logging/logger_stream.h"
#include "foundation/qsk/async_timer.h"
#include "framework/process/app_environment.h"

class WsClientEndpoint;

enum AgentCommState : std::int32_t {
  NOT_CONNECT = 0,
  FAILED_NOT_CONNECTED = 1,
  CONNECTING = 2,
  FAILED_CONNECTING = 3,
  CONNECTED = 4,
  BEGINNING_SESSION = 5,
  SESSION_IN_PROGRESS = 6,
};

class WSConnector {
 public:
  using ConnectionHandle = std::weak_ptr<void>;

  // The waits of the connection loop, from one place so tests can shorten them.
  struct Timing {
    // After a failed attempt, before the next.
    std::chrono::milliseconds retryInterval{3000};
    // A "begin_session" without an answer is sent again after this.
    std::chrono::milliseconds sessionAnswerWait{10000};
    // For this long after start, a failed attempt waits startRetryInterval
    // instead: a peer started beside this process may still be coming up.
    std::chrono::milliseconds startPeriod{0};
    std::chrono::milliseconds startRetryInterval{250};
  };

  WSConnector();
  // Cancels the wait; the owner has stopped and joined its threads before.
  virtual ~WSConnector();
  WSConnector(const WSConnector&) = delete;
  WSConnector& operator=(const WSConnector&) = delete;

  // Installs the endpoint's handlers and sets the URI from getPort. Once,
  // after the owner's callbacks and before start.
  void initialize();
  // Creates the I/O service and checks the URI; throws std::runtime_error.
  void start();
  // One connection attempt, at the port getPort gives now; after a failure
  // it first waits the retry interval, or the start retry interval within
  // the start period (ended early only by stopping).
  void reconnect();

  AgentCommState getState() const;
  // A change is logged and wakes a thread waiting in scheduleReconnect.
  void setState(AgentCommState state);
  // Moves to `state` only from one of `from`; whether it did.
  bool setStateIf(std::initializer_list<AgentCommState> from, AgentCommState state);
  void cancelWait();
  // Closes the open connection (1001) and cancels the wait.
  void disconnect();
  // Compact, keys in byte order, a final line feed; false when not sent.
  bool sendJson(const Json::Value& value);

  void setOpenHandler(std::function<void()> handler);
  void clearOpenHandler();
  void setCloseHandler(std::function<void()> handler);
  void clearCloseHandler();
  void setMessageHandler(std::function<void(const std::string&)> handler);
  void clearMessageHandler();
  // Takes the handling of a close (onClose) and runs it in order with the
  // messages handed to the message handler; without one, onClose runs on the
  // asio thread.
  void setCloseQueue(std::function<void(std::function<void()>)> queue);
  void clearCloseQueue();

  void setTiming(const Timing& timing);
  Timing getTiming() const;
  // The URI of the latest attempt.
  std::string getUri() const;
  // What ended the latest failed attempt ("Connection refused", a TLS
  // error), for its owner to name the cause; empty when none failed.
  std::string lastFailure() const;

  static std::string stateName(AgentCommState state);
  static std::string handleToString(ConnectionHandle handle);

 protected:
  virtual void openConnection();
  virtual std::uint16_t getPort() = 0;
  // Waits up to the retry interval unless stopping; a state change or a
  // stop ends the wait at once.
  virtual void scheduleReconnect() = 0;
  virtual void onFail(ConnectionHandle handle);
  // A closed connection's state change, run through the close queue if one
  // is set; the handle is already emptied.
  virtual void onClose(ConnectionHandle handle);
  // Hands the message to the message callback, if any.
  virtual void onMessage(ConnectionHandle handle, const std::string& message);
  virtual bool send(const std::string& text);
  // The key the credential files are encrypted with: the configuration's.
  virtual std::vector<unsigned char> getCredentialKey();

  // The body of scheduleReconnect.
  void waitForStateChange();
  // The body of the asio thread.
  void asioThread();
  // Whether the asio thread's loop ended within `bound`.
  bool waitAsioEnded(std::chrono::milliseconds bound);
  void onOpen(ConnectionHandle handle);
  // Fills the TLS context of an attempt; throws std::runtime_error when the
  // credentials cannot be had or used.
  void onTLSInit(SSL_CTX* context);

  // Sets stopping and ends every wait of the connection loop.
  void requestStop();
  void keepWorking();
  void stopWorking();
  void abortIo();

  std::atomic<bool> stopping{false};
  std::thread asioThread_;
  std::shared_ptr<AppEnvironment> environment_;

  // Guards the callbacks; each runs under its own lock, so one cleared is
  // never started afterwards.
  std::mutex openCallbackMutex_;
  std::mutex closeCallbackMutex_;
  std::mutex messageCallbackMutex_;
  std::function<void()> openCallback_;
  std::function<void()> closeCallback_;
  std::function<void(const std::string&)> messageCallback_;

  logger::logger& log() { return *logger_; }

 private:
  // The endpoint's close handler.
  void closed(ConnectionHandle handle);
  // Sets the URI from getPort; the new URI.
  std::string refreshUri();

  std::shared_ptr<logger::logger> endpointLogger_;
  LoggerStream endpointStream_;
  std::unique_ptr<WsClientEndpoint> endpoint_;
  mutable std::mutex uriMutex_;
  std::string uri_;  // guarded by uriMutex_
  // Guards the close queue like the callbacks above.
  std::mutex closeQueueMutex_;
  std::function<void(std::function<void()>)> closeQueue_;
  std::mutex connectionMutex_;
  ConnectionHandle connection_;  // guarded by connectionMutex_
  // The last attempt found no credential files: set on the asio thread (TLS
  // set-up) and read there and by the thread that opens the connection.
  std::atomic<bool> credentialsNotYet_{false};
  mutable std::mutex failureMutex_;
  std::string lastFailure_;  // guarded by failureMutex_

  std::atomic<AgentCommState> state_{NOT_CONNECT};
  mutable std::mutex stateMutex_;
  AsyncTimer reconnectTimer_;

  mutable std::mutex timingMutex_;
  Timing timing_;
  std::chrono::steady_clock::time_point startedAt_;  // guarded by timingMutex_
  // Wakes the retry wait of reconnect when stopping is set.
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool asioEnded_ = false;  // guarded by stopMutex_

  std::shared_ptr<logger::logger> logger_;
};
