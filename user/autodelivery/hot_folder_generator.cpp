#include "user/autodelivery/hot_folder_generator.h"

#include <functional>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "user/autodelivery/file_events.h"
#include "user/autodelivery/linux_app_file_event_generator.h"
#include "user/autodelivery/linux_file_monitor.h"

std::shared_ptr<FileMonitor> HotFolderGenerator::makeMonitor(
    const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool) {
  return std::make_shared<LinuxFileMonitor>(pool);
}

std::shared_ptr<NetworkFolderListener> HotFolderGenerator::makeNetworkListener(
    const std::string& folder, const std::shared_ptr<bv::qsk::BroadcastSignalPool>& pool) {
  return std::make_shared<LinuxNetworkFolderListener>(fileops::FilePath(folder), pool);
}

void HotFolderGenerator::startMonitor(const std::string& folder) {
  std::lock_guard<std::mutex> chain(chainMutex_);
  if (signalPool_) return;  // watching already
  auto pool = std::make_shared<bv::qsk::BroadcastSignalPool>();
  // The listeners exist before the monitor starts: nothing of the stream is
  // lost. Each holds the generator weakly: a late delivery finds it gone.
  std::weak_ptr<HotFolderGenerator> weak = weak_from_this();
  pool->connect(READY_FILES, std::function<void(const std::vector<fileops::FilePath>&)>(
                                 [weak](const std::vector<fileops::FilePath>& files) {
                                   if (const auto self = weak.lock()) self->offer(files);
                                 }));
  pool->connect(NETWORK_CONNECTED, std::function<void()>([weak] {
                  if (const auto self = weak.lock()) self->onNetworkConnected();
                }));
  pool->connect(NETWORK_DISCONNECTED, std::function<void()>([weak] {
                  if (const auto self = weak.lock()) self->onNetworkDisconnected();
                }));
  const std::uint32_t interval = ioc::Container::get<IJsonConfig>()->getMinEventInterval();
  scheduler_ = std::make_shared<FileEventScheduler>(interval, pool);
  generator_ = std::make_shared<LinuxAppFileEventGenerator>(pool);
  monitor_ = makeMonitor(pool);
  network_ = makeNetworkListener(folder, pool);
  signalPool_ = pool;
  const auto record = delivered();
  if (startedBefore_ || (record && record->hasHistory())) monitor_->reportExistingOnStart();
  startedBefore_ = true;
  scheduler_->start();
  generator_->observeBufferEvent();
  monitor_->start(folder);
  network_->start();
  HotFolderQueue::startMonitor(folder);
}

void HotFolderGenerator::stop() {
  std::shared_ptr<bv::qsk::BroadcastSignalPool> pool;
  {
    std::lock_guard<std::mutex> chain(chainMutex_);
    pool = signalPool_;
  }
  // First, so no release and no network change reaches a half-torn chain;
  // waits for the deliveries under way (outside the lock they may take).
  if (pool) {
    pool->remove(READY_FILES);
    pool->remove(NETWORK_CONNECTED);
    pool->remove(NETWORK_DISCONNECTED);
  }
  {
    std::lock_guard<std::mutex> chain(chainMutex_);
    if (monitor_) monitor_->stop();
    monitor_.reset();
    if (generator_) generator_->stopObserving();
    generator_.reset();
    if (scheduler_) scheduler_->stop();
    scheduler_.reset();
    if (network_) network_->stop();
    network_.reset();
    if (signalPool_) signalPool_->stopAll();
    signalPool_.reset();
  }
  HotFolderQueue::stop();
}

void HotFolderGenerator::rescan() {
  std::lock_guard<std::mutex> chain(chainMutex_);
  if (!monitor_) return;
  if (log_->isEnabled(logger::INFO)) log_->info("Looking through the whole folder again");
  // A running monitor is replaced; its new run reports everything.
  monitor_->start(folder());
}

void HotFolderGenerator::forgetReleased(const std::vector<DeliveredFiles::Entry>& files) {
  std::shared_ptr<AppFileEventGenerator> generator;
  {
    std::lock_guard<std::mutex> chain(chainMutex_);
    generator = generator_;
  }
  // A chain built after a stop released nothing of these yet.
  if (generator) generator->forgetReleased(files);
}

void HotFolderGenerator::onNetworkConnected() {
  std::lock_guard<std::mutex> chain(chainMutex_);
  if (!monitor_) return;
  if (network_ && !network_->isConnected()) {
    // Away again: the loss's own delivery stops the monitor, or did.
    if (log_->isEnabled(logger::DEBUG))
      log_->debug("Network connected, but away again: the file monitor stays stopped");
    return;
  }
  if (log_->isEnabled(logger::TRACE)) log_->trace("Network connected: re-starting file monitor");
  // A running monitor is replaced, never doubled; its new run rescans.
  monitor_->start(folder());
}

void HotFolderGenerator::onNetworkDisconnected() {
  std::lock_guard<std::mutex> chain(chainMutex_);
  if (!monitor_) return;
  if (network_ && network_->isConnected()) {
    // Heard after the return that followed it: the return's delivery
    // restarts the monitor, or did; stopping now would leave it stopped.
    if (log_->isEnabled(logger::DEBUG))
      log_->debug("Network disconnected, but back already: the file monitor keeps watching");
    return;
  }
  if (log_->isEnabled(logger::TRACE)) log_->trace("Network disconnected: stopping file monitor");
  monitor_->stop();
}
