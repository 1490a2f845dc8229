#pragma once
// The launcher's short-lived client end of the local link: one thread runs
// the I/O service, and the caller's thread makes at most a few connection
// attempts (run) before it sends. TLS and the pinning of BrevantoClient's
// certificate are the base's, as for every end of the link.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "framework/link/ws_connector.h"

class WSLauncherConnector : public WSConnector {
 public:
  struct Attempts {
    int count = 3;
    // The longest wait for one attempt's outcome.
    std::chrono::milliseconds attemptWait{3000};
    // Between a failed attempt and the next.
    std::chrono::milliseconds pause{1000};
  };

  explicit WSLauncherConnector(const fileops::FilePath& ignored = {});
  ~WSLauncherConnector() override;

  void setMessageHandler(std::function<void(const std::string&)> handler);
  // The port is asked for again before every attempt (BrevantoClient stores
  // the port it moved to in the configuration).
  void init(std::function<std::uint16_t()> port, const std::string& analyticsUrl);
  void setAttempts(const Attempts& attempts) { attempts_ = attempts; }
  // Throws what WSConnector::start throws.
  void start();
  // Whether a connection is up after at most the configured attempts.
  bool run();
  void stop();
  void join();

 protected:
  std::uint16_t getPort() override;
  void scheduleReconnect() override;

 private:
  std::shared_ptr<logger::logger> logger_;
  std::function<std::uint16_t()> port_;
  std::string analyticsUrl_;
  Attempts attempts_;
  bool started_ = false;
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
};
