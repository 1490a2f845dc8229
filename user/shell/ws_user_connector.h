#pragma once
// The connector of the user program: keeps the local link to BrevantoClient
// up for the life of the process. A websocket thread connects, waits the
// retry interval after a failed attempt (a short one in the first seconds,
// while BrevantoClient started beside it comes up) and reconnects at once after a
// close; it runs the owner's open callback once a connection is up (and again
// when "begin_session" stays unanswered), and the close callback after a
// close. The asio thread runs the I/O service and every endpoint handler.
// The port comes from the configuration file ("api-port"), read again
// before every attempt: the transfer client stores there the port it moved
// to.
//
// stop asks both threads to end and returns; cleanup joins them within
// bounded waits.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/logging/logger.h"
#include "framework/link/ws_connector.h"

class WSUserConnector : public WSConnector {
 public:
  // How long cleanup waits for the loop before it stops the I/O service, and
  // again after.
  static constexpr std::chrono::seconds kCleanupBound{1};
  // After start, failed attempts wait the start retry interval this long.
  static constexpr std::chrono::seconds kStartPeriod{5};

  explicit WSUserConnector(const fileops::FilePath& applicationPath = {});
  ~WSUserConnector() override;

  // Throws what WSConnector::start throws; then both threads run.
  void start();
  void stop();
  void cleanup();

 protected:
  std::uint16_t getPort() override;
  void scheduleReconnect() override { waitForStateChange(); }
  void onClose(ConnectionHandle handle) override;

 private:
  void websocketThread();
  void runOpenHandler();
  void runCloseHandler();

  std::shared_ptr<logger::logger> logger_;
  // Whether the websocket thread's loop has not yet ended.
  bool loopRunning_ = false;  // guarded by loopMutex_
  std::mutex loopMutex_;
  std::condition_variable loopEnded_;
  std::thread websocketThread_;
  std::mutex closesMutex_;
  int pendingCloses_ = 0;  // guarded by closesMutex_
};
