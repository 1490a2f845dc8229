/*
 * Keeps a yes/no answer on whether a host can be reached and announces gains and losses.
 * initializeStatus probes once for the starting answer and starts a thread, which waits for change
 * reports, probes again and passes differing flags to handleNetworkStatus. That method updates the
 * atomic answer, then posts a notice and, for a gain, also publishes on the command bus. stop must
 * wake the change source before joining, since the thread may be blocked in its wait.
 */
#include "user/ui/system_network_status_handler.h"

#include <cstdio>
#include <exception>
#include <utility>

SystemNetworkStatusHandler::SystemNetworkStatusHandler(NotificationCenter& center, std::string host,
                                                       Parts parts)
    : center_(center),
      host_(std::move(host)),
      parts_(std::move(parts)),
      logger_(logger::getLogger("SystemNetworkStatusHandler")) {}

SystemNetworkStatusHandler::~SystemNetworkStatusHandler() { stop(); }

void SystemNetworkStatusHandler::initializeStatus() {
  // An empty host also uses up the once flag, so later calls do nothing; an exception from the
  // probe leaves it unset, and a later call tries again.
  std::call_once(started_, [this] {
    if (logger_->isEnabled(logger::INFO))
      logger_->info("Cloud hostname for network check is ", host_);
    if (host_.empty() || !parts_.probe) return;
    lastFlags_ = parts_.probe->flags(host_);
    networkActive_ = determineNetworkReachability(lastFlags_);
    waitForNetworkConnectionEvent();
  });
}

void SystemNetworkStatusHandler::waitForNetworkConnectionEvent() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("waitForNetworkConnectionEvent event hostName:", host_);
  if (!parts_.changes) return;
  watcher_ = std::thread([this] {
    using Wait = platform::NetworkChangeSource::Wait;
    try {
      for (;;) {
        if (parts_.changes->wait(-1) == Wait::woken) return;
        // One probe for the whole burst.
        for (;;) {
          // Each further change restarts the 50 ms wait: changes at 0, 30 and 60 ms lead to one
          // probe at about 110 ms.
          const Wait next = parts_.changes->wait(static_cast<int>(kSettle.count()));
          if (next == Wait::woken) return;
          if (next == Wait::timeout) break;
        }
        const std::uint32_t flags = parts_.probe->flags(host_);
        if (flags == lastFlags_) continue;
        lastFlags_ = flags;
        handleNetworkStatus(flags);
      }
    } catch (const std::exception& e) {
      if (logger_->isEnabled(logger::ERROR))
        logger_->error("network changes can no longer be watched: ", e.what());
    }
  });
}

void SystemNetworkStatusHandler::stop() {
  if (parts_.changes) parts_.changes->wake();
  // A thread cannot join itself, so a call made on the watching thread only wakes the source.
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

bool SystemNetworkStatusHandler::determineNetworkReachability(std::uint32_t flags) {
  using namespace platform::reachability;
  if ((flags & kReachable) == 0) return false;
  if ((flags & kConnectionRequired) == 0) return true;
  // Reachable, connection required and on demand gives true; adding intervention required gives
  // false.
  return (flags & kInterventionRequired) == 0 &&
         (flags & (kConnectionOnTraffic | kConnectionOnDemand)) != 0;
}

void SystemNetworkStatusHandler::handleNetworkStatus(std::uint32_t flags) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool reachable = determineNetworkReachability(flags);
  if (logger_->isEnabled(logger::INFO)) {
    char line[160];
    std::snprintf(
        line, sizeof line,
        "networkReachabilityCallback reachable flag=%d currentStatus=%d, flag from system %i",
        reachable ? 1 : 0, networkActive_.load() ? 1 : 0, static_cast<int>(flags));
    logger_->info(line);
  }
  if (!reachable) {
    networkActive_ = false;
    notifyNetworkInactiveObservers();
    return;
  }
  networkActive_ = true;
  const Clock::time_point now = parts_.now();
  // Of gains at 0 ms and 1500 ms only the first is announced; the stored time stays at 0, so one
  // at 2500 ms is announced again. reportedGain_ lets the very first gain through whatever the
  // clock reads.
  if (reportedGain_ && now - lastReportedTime_ <= kGainDebounce) return;
  reportedGain_ = true;
  lastReportedTime_ = now;
  notifyNetworkActiveObservers();
}

void SystemNetworkStatusHandler::notifyNetworkActiveObservers() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("notifying network connected and IP address changed");
  center_.post(Notification{network_notifications::kActive, this, {}});
  publishEvent(UserCommandType::NETWORK_IP_CHANGED);
}

void SystemNetworkStatusHandler::notifyNetworkInactiveObservers() {
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("network disconnected");
  center_.post(Notification{network_notifications::kInactive, this, {}});
}

void SystemNetworkStatusHandler::publishEvent(UserCommandType type) {
  try {
    std::shared_ptr<IEventNotifier> bus = parts_.bus ? parts_.bus() : nullptr;
    if (!bus) throw std::runtime_error("no command bus");
    bus->notify(UserCommandMessage(type));
  } catch (const std::exception&) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Cannot get IEventNotifier from ioc::Container");
  }
}
