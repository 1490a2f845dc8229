/*
 * Two threads carry the link. The websocket loop reads the connector's state once a turn, acts on
 * it, and waits in scheduleReconnect until there is a reason to look again; the asio thread runs
 * the I/O. onClose merely counts a close and wakes the loop, so the owner's open and close
 * callbacks both run on the loop's thread and never overlap. start comes first, then stop, which
 * asks the loop to end, then cleanup, which joins the threads.
 */
#include "user/shell/ws_user_connector.h"

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"

WSUserConnector::WSUserConnector(const fileops::FilePath&)
    : logger_(logger::getLogger("WSUserConnector")) {
  // The launcher starts BrevantoClient beside this program: until its
  // listener is up, a failed attempt is tried again soon, not after the full
  // retry interval (which would hold a link's request for seconds).
  Timing timing = getTiming();
  timing.startPeriod = kStartPeriod;
  setTiming(timing);
}

// Both threads use this object through a captured pointer, so they are joined before its members
// go. After an earlier cleanup neither thread is joinable, and the second one returns at once.
WSUserConnector::~WSUserConnector() {
  stop();
  cleanup();
}

std::uint16_t WSUserConnector::getPort() {
  return ioc::Container::get<IJsonConfig>()->getStoredApiPort();
}

void WSUserConnector::start() {
  WSConnector::start();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("launching websocket thread");
  // Cleared before the thread exists: the loop tests it first, and a flag left from an earlier
  // stop would end it at once.
  stopping = false;
  {
    // Before the thread exists, so cleanup never mistakes a loop that has
    // not begun for one that has ended.
    std::lock_guard<std::mutex> lock(loopMutex_);
    loopRunning_ = true;
  }
  websocketThread_ = std::thread([this] { websocketThread(); });
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("launching asio thread");
  keepWorking();
  asioThread_ = std::thread([this] { asioThread(); });
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("started");
}

void WSUserConnector::stop() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("stopping WSAgentInterface...");
  requestStop();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("stopped WSAgentInterface");
}

void WSUserConnector::cleanup() {
  if (!websocketThread_.joinable() && !asioThread_.joinable()) return;
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("cleaning up...");
  auto loopEnded = [this] {
    std::unique_lock<std::mutex> lock(loopMutex_);
    return loopEnded_.wait_for(lock, kCleanupBound, [this] { return !loopRunning_; });
  };
  bool ended = loopEnded();
  // The loop gets one second to end by itself, then the I/O is aborted and it gets one second
  // more.
  if (!ended) {
    abortIo();
    ended = loopEnded();
  }
  if (ended) {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("all network threads stopped");
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error("network threads failed to stop");
  }
  if (websocketThread_.joinable()) websocketThread_.join();
  if (asioThread_.joinable()) {
    // The close handshake gets its time; a peer that never answers it must
    // not hold the process.
    if (!waitAsioEnded(kCleanupBound)) abortIo();
    asioThread_.join();
  }
}

void WSUserConnector::onClose(ConnectionHandle handle) {
  WSConnector::onClose(handle);
  {
    // A count and not a flag: two closes before the loop's next turn must give two callbacks. It
    // is raised before the wake-up, so the woken loop finds it.
    std::lock_guard<std::mutex> lock(closesMutex_);
    ++pendingCloses_;
  }
  cancelWait();
}

void WSUserConnector::runOpenHandler() {
  std::lock_guard<std::mutex> lock(openCallbackMutex_);
  if (openCallback_) openCallback_();
}

void WSUserConnector::runCloseHandler() {
  int closes = 0;
  {
    std::lock_guard<std::mutex> lock(closesMutex_);
    // Takes the count and zeroes it in one step, so the callbacks run without closesMutex_ and
    // onClose never waits for them.
    std::swap(closes, pendingCloses_);
  }
  for (; closes > 0; --closes) {
    std::lock_guard<std::mutex> lock(closeCallbackMutex_);
    if (closeCallback_) closeCallback_();
  }
}

void WSUserConnector::websocketThread() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("websocket thread is running...");
  setState(NOT_CONNECT);
  auto sessionAskedAt = std::chrono::steady_clock::now();
  while (!stopping) {
    // Comes before the state is acted on, so the owner hears of a close before reconnect begins
    // the next connection.
    runCloseHandler();
    switch (getState()) {
      case NOT_CONNECT:
      case FAILED_NOT_CONNECTED:
        reconnect();
        break;
      case CONNECTED:
        sessionAskedAt = std::chrono::steady_clock::now();
        runOpenHandler();
        break;
      case BEGINNING_SESSION:
        if (std::chrono::steady_clock::now() - sessionAskedAt >= getTiming().sessionAnswerWait) {
          if (logger_->isEnabled(logger::DEBUG)) logger_->debug("no answer to begin_session, asking again");
          sessionAskedAt = std::chrono::steady_clock::now();
          runOpenHandler();
        }
        break;
      default:
        break;
    }
    scheduleReconnect();
  }
  stopWorking();
  // The loop has had its last turn, so a close caused here is counted but its callback does not
  // run.
  disconnect();
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loopRunning_ = false;
  }
  loopEnded_.notify_all();
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("websocket thread stopped");
}
