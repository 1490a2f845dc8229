/*
 * Hands a transfer's log lines to the sinks its caller installed. Setters and writers may run on
 * different threads, so level and sinks are touched only under mutex_, and a writer first copies
 * its pair of sinks and then calls them unlocked. The general and channel pairs are independent;
 * only log() looks at the level.
 */
#include "transferlib/kavl_logger.h"

#include <utility>

namespace Brevanto::Dvt {

KavlLogger::KavlLogger(std::string transferId) : transferId_(std::move(transferId)) {}

int KavlLogger::getLevel() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void KavlLogger::setLevel(int level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

void KavlLogger::setLogHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  general_.handler = std::move(handler);
}

void KavlLogger::setChannelLogHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  channel_.handler = std::move(handler);
}

void KavlLogger::setLogListener(std::shared_ptr<ITransferLogListener> listener) {
  std::lock_guard lock(mutex_);
  general_.listener = std::move(listener);
}

void KavlLogger::setChannelLogListener(std::shared_ptr<ITransferLogListener> listener) {
  std::lock_guard lock(mutex_);
  channel_.listener = std::move(listener);
}

// A copy taken under the lock, so a sink replaced meanwhile is not destroyed
// while it runs and no sink runs under the lock.
KavlLogger::Sinks KavlLogger::sinks(const Sinks& which) const {
  // The argument is a reference to general_ or channel_ itself, so nothing is read from it before
  // the lock is held.
  std::lock_guard lock(mutex_);
  return which;
}

void KavlLogger::log(const std::string& line) {
  // getLevel() has released the mutex before writeLog() takes it again; std::mutex is not
  // recursive, so holding it across both would deadlock.
  if (getLevel() != 0) writeLog(line);
}

void KavlLogger::writeLog(const std::string& line) {
  const Sinks general = sinks(general_);
  // No lock is held here, so a sink may call this logger's setters; a replacement takes effect
  // from the next line. transferId_ is const and needs no lock.
  if (general.listener) general.listener->onLog(transferId_, line);
  if (general.handler) general.handler(transferId_, line);
}

void KavlLogger::writeChannelLog(const std::string& line) {
  const Sinks channel = sinks(channel_);
  if (channel.handler) channel.handler(transferId_, line);
  if (channel.listener) channel.listener->onLog(transferId_, line);
}

}  // namespace Brevanto::Dvt
