/*
 * Drives a connection from two threads: one started here runs the base's I/O, while the caller's
 * thread blocks in run until a connection is up or the attempts are spent. The order is init,
 * start, run, then stop and join, which the destructor also performs. The stopping flag cuts run
 * short, including its pause between attempts.
 */
#include "launcher/app/ws_launcher_connector.h"

WSLauncherConnector::WSLauncherConnector(const fileops::FilePath&)
    : logger_(logger::getLogger("WSLauncherConnector")) {}

// Both steps are needed: the thread uses this object, and destroying a std::thread that is still
// joinable terminates the program.
WSLauncherConnector::~WSLauncherConnector() {
  stop();
  join();
}

void WSLauncherConnector::setMessageHandler(std::function<void(const std::string&)> handler) {
  WSConnector::setMessageHandler(std::move(handler));
}

void WSLauncherConnector::init(std::function<std::uint16_t()> port,
                               const std::string& analyticsUrl) {
  port_ = std::move(port);
  analyticsUrl_ = analyticsUrl;
  initialize();
}

std::uint16_t WSLauncherConnector::getPort() { return port_ ? port_() : 0; }

// Logs only; the retrying is done by the loop in run.
void WSLauncherConnector::scheduleReconnect() {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("reconnecting to ", getUri());
}

void WSLauncherConnector::start() {
  WSConnector::start();
  stopping = false;
  keepWorking();
  // Reached only when the base's start did not throw; otherwise stop skips the disconnect and join
  // finds no thread.
  started_ = true;
  asioThread_ = std::thread([this] { asioThread(); });
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("started WSLauncherConnector");
}

bool WSLauncherConnector::run() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("websocket is running...");
  // With the defaults, the waits add up to at most about 3 * 3000 + 2 * 1000 = 11000 ms.
  for (int attempt = 1; attempt <= attempts_.count; ++attempt) {
    if (stopping) return false;
    if (attempt > 1) {
      std::unique_lock<std::mutex> lock(pauseMutex_);
      pauseWake_.wait_for(lock, attempts_.pause, [this] { return stopping.load(); });
      if (stopping) return false;
    }
    const AgentCommState state = getState();
    if (state == CONNECTED) return true;
    // An attempt still under way is waited for, never doubled.
    if (state != CONNECTING) {
      if (logger_->isEnabled(logger::DEBUG)) {
        logger_->debug("connecting web socket. Attempt ", attempt, " of ", attempts_.count);
      }
      // From NOT_CONNECT: the base waits its own interval only after a failure.
      setState(NOT_CONNECT);
      reconnect();
    }
    scheduleReconnect();
    const auto deadline = std::chrono::steady_clock::now() + attempts_.attemptWait;
    Timing timing = getTiming();
    while (getState() == CONNECTING && !stopping && std::chrono::steady_clock::now() < deadline) {
      // Each pass sets the interval to what is left of this attempt: 1200 ms into a 3000 ms wait,
      // it becomes 1800 ms.
      timing.retryInterval = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      setTiming(timing);
      waitForStateChange();
    }
    if (getState() == CONNECTED) return true;
  }
  return getState() == CONNECTED;
}

void WSLauncherConnector::stop() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("stopping WSLauncherConnector...");
  if (started_) {
    stopWorking();
    disconnect();
  }
  {
    // Held so that the stop cannot fall between run's test of stopping and its sleep, where the
    // notification would be lost.
    std::lock_guard<std::mutex> lock(pauseMutex_);
    requestStop();
  }
  pauseWake_.notify_all();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("stopped WSLauncherConnector");
}

void WSLauncherConnector::join() {
  if (!asioThread_.joinable()) return;
  // The close handshake gets its time; a peer that never answers must not
  // hold the launcher.
  if (!waitAsioEnded(std::chrono::seconds(1))) abortIo();
  asioThread_.join();
}
