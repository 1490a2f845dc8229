#pragma once
// Hands one browser request to BrevantoClient: a short-lived connection to
// its local link, one "interactive_request" command, and a wait for the
// acknowledgement. "interactive_request_failed" (no BrevantoUser session
// yet, typically right after a start) sends the command again after a short
// pause until the time-out has passed; the first "interactive_request_ok"
// is final, so a request is delivered once. A request that could not be
// delivered is logged as an error.

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/qsk/async_timer.h"
#include "launcher/app/ws_launcher_connector.h"

class ProtocolHandlerLauncher {
 public:
  enum class Outcome { Delivered, Refused, NoAnswer, NoConnection };

  ProtocolHandlerLauncher();

  void setAckTimeout(std::uint32_t milliseconds);
  void setAttempts(const WSLauncherConnector::Attempts& attempts) { attempts_ = attempts; }
  void setResendPause(std::chrono::milliseconds pause) { resendPause_ = pause; }
  // Forwards `request` and returns when it is acknowledged, refused until
  // the time-out, or could not be sent.
  Outcome run(std::function<std::uint16_t()> port, const std::string& request,
              const std::string& analyticsUrl, const fileops::FilePath& ignored = {});

  static Json::Value makeInteractiveRequest(const std::string& request);

 private:
  enum Ack : std::int32_t { kNone = 0, kSuccess = 1, kFailure = 2 };

  Outcome sendMessage(const Json::Value& command);
  void onMessage(const std::string& text);

  std::shared_ptr<WSLauncherConnector> connector_;
  std::mutex mutex_;
  AsyncTimer timer_;
  Ack ack_ = kNone;  // guarded by mutex_
  std::shared_ptr<logger::logger> logger_;
  std::uint32_t ackTimeout_ = 15000;
  std::chrono::milliseconds resendPause_{200};
  WSLauncherConnector::Attempts attempts_;
};
