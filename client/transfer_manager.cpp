/*
 * Carries a transfer through two maps: create() puts a configured one into requests_,
 * runTransfer() moves it into activeTransfers_ and starts it, and its post-transfer event makes
 * finalizeTransfer() spawn a thread that waits for the end, logs the outcome and takes it out
 * again. Notifications arrive through the shared Link, remote commands through the handlers that
 * start() registers. Each map has its own mutex, and runMutex_ is taken before activeMutex_ where
 * both are needed. initialize() has to come before transfers run, because it opens finalisation,
 * and creates and runs are refused until start() enables them.
 */
#include "client/transfer_manager.h"

#include <json/value.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/transfer_configurator.h"
#include "client/transfer_factory.h"
#include "foundation/config/i_json_config.h"
#include "foundation/format/json_forms.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "framework/link/remote_cmd_channel.h"
#include "net/proxy/proxy_service.h"
#include "requests/link_commands.h"
#include "transferlib/kavl_http_helper.h"
#include "transferlib/transfer_error.h"
#include "transferlib/transfer_event.h"
#include "transferlib/transfer_library.h"
#include "transferlib/transfer_state_event.h"

namespace {

using Brevanto::Dvt::Transfer;
using Brevanto::Dvt::TransferError;

// The maker used when Options names none. The kind comes from task.download, which create() sets
// before it calls the maker.
std::shared_ptr<Transfer> makeWithFactory(const RunTransferTask& task) {
  TransferFactory factory;
  return task.download ? factory.createDownload(*task.request)
                       : factory.createUpload(*task.request);
}

// Leaves the status alone. The cancel, query and bandwidth handlers set ok only once they have
// found the transfer, so otherwise the answer goes out with the status a new CommandResponse
// starts with.
std::shared_ptr<CommandResponse> answerFor(const std::shared_ptr<CommandRequest>& request) {
  auto response = std::make_shared<CommandResponse>(request);
  response->setPayload(request->getPayload());
  return response;
}

}  // namespace

TransferManager::TransferManager() : TransferManager(Options{}) {}

// An empty maker or clock is replaced here, because calling an empty std::function throws; the
// later calls through makeTransfer_ and clock_ therefore need no test.
TransferManager::TransferManager(Options options)
    : makeTransfer_(options.makeTransfer ? std::move(options.makeTransfer) : TransferMaker(makeWithFactory)),
      requestLifetime_(options.requestLifetime),
      maxWaitingTransfers_(options.maxWaitingTransfers),
      clock_(options.clock ? std::move(options.clock) : Clock(std::chrono::steady_clock::now)),
      link_(std::make_shared<Link>()),
      logDelegate_(std::make_shared<TransferLogDelegate>()),
      httpHelper_(std::make_shared<KavlHttpHelper>()),
      logger_(logger::getLogger("TransferManager")) {
  link_->manager = this;
}

// Cuts the link, runs cleanup(), then empties the maps. With the link cut first, a post-transfer
// event that arrives during cleanup() no longer reaches finalizeTransfer(), so no new thread can
// capture a manager that is going away.
TransferManager::~TransferManager() {
  {
    // Waits for the deliveries under way.
    std::unique_lock<std::shared_mutex> lock(link_->mutex);
    link_->manager = nullptr;
  }
  // Covers an owner that did not call it. After an earlier call helperInstalled_ is false and
  // finalisations_ is empty, so in effect only the cancel is repeated.
  cleanup();
  // Dropped outside the locks: a transfer's end still delivers its queued
  // notifications, which reach this manager.
  std::map<std::string, Request> requests;
  std::map<std::string, std::shared_ptr<Transfer>> active;
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    requests.swap(requests_);
  }
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    active.swap(activeTransfers_);
  }
}

// Failures are logged and not passed on: without a config the process goes on with the INFO level
// and no helper, and finalisation is open all the same, since that happens before the try block.
void TransferManager::initialize() {
  // First, so that started transfers are always finalised.
  {
    std::lock_guard<std::mutex> lock(finalizeMutex_);
    finalizeOpen_ = true;
  }
  try {
    auto config = ioc::Container::get<IJsonConfig>();
    const std::string adminUrl = config->getAdminUrl();
    if (!adminUrl.empty()) {
      if (logger_->isEnabled(logger::INFO)) logger_->info("Admin URL: ", adminUrl);
      Brevanto::Dvt::TransferLibrary::setHttpHelper(httpHelper_);
      // Tells cleanup() that there is a helper to take back; without an admin URL none is
      // installed.
      helperInstalled_ = true;
    }
    try {
      // An unknown level name falls back to INFO instead of failing the whole step.
      // populateTransfer() hands the level to the configurator of each transfer it prepares.
      logLevel_ = logger::getLevelFromName(config->getLogLevel());
    } catch (const std::out_of_range&) {
      logLevel_ = logger::INFO;
    }
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Transfer Manager initialized.");
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Transfer Manager initialize failed: ", e.what());
  }
}

void TransferManager::start() {
  try {
    // Set before the channel is looked up, so if there is no channel the error is logged and local
    // creates and runs still work, only without remote commands.
    enabled_ = true;
    auto channel = ioc::Container::get<IRemoteCmdChannel>();
    // A transfer's commands keep their order: a cancel right after the
    // start finds the transfer started.
    using Order = IRemoteCmdChannel::Order;
    channel->registerCommandHandler(
        link_commands::kSetBandwidth,
        [this](std::shared_ptr<CommandRequest> r) { onSetBandwidth(r); }, Order::transfers);
    channel->registerCommandHandler(
        link_commands::kCancelTransfer,
        [this](std::shared_ptr<CommandRequest> r) { onCancelTransfer(r); }, Order::transfers);
    channel->registerCommandHandler(
        link_commands::kQueryTransfer,
        [this](std::shared_ptr<CommandRequest> r) { onQueryTransfer(r); }, Order::transfers);
    // Names no single transfer, so it needs no place in the order of the transfer commands.
    channel->registerCommandHandler(
        link_commands::kNetworkChanged,
        [this](std::shared_ptr<CommandRequest> r) { onNetworkChanged(r); });
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Transfer Manager started.");
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Transfer Manager start failed: ", e.what());
  }
}

// Refuses new creates and runs from here on, but leaves running transfers alone; they are still
// finalised until cleanup() closes that.
void TransferManager::stop() {
  try {
    enabled_ = false;
    auto channel = ioc::Container::get<IRemoteCmdChannel>();
    channel->unregisterCommandHandler(link_commands::kSetBandwidth);
    channel->unregisterCommandHandler(link_commands::kNetworkChanged);
    channel->unregisterCommandHandler(link_commands::kCancelTransfer);
    channel->unregisterCommandHandler(link_commands::kQueryTransfer);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Transfer Manager stop failed: ", e.what());
  }
}

// The order matters. Closing finalisation first means that no thread is added once
// joinFinalisations() has taken the map, the cancels let the waits in finalizeTask() end, and only
// then is the helper removed. A transfer whose post-transfer event comes after the closing stays
// in activeTransfers_ until the destructor drops it.
void TransferManager::cleanup() {
  try {
    {
      std::lock_guard<std::mutex> lock(finalizeMutex_);
      finalizeOpen_ = false;
    }
    // A finalisation waits for its transfer's end; what still runs is ended
    // so that no wait below is left without one.
    {
      std::lock_guard<std::mutex> lock(activeMutex_);
      for (auto& [id, transfer] : activeTransfers_) transfer->cancel();
    }
    joinFinalisations();
    if (helperInstalled_) {
      // The helper reaches modules that go with the process controller.
      Brevanto::Dvt::TransferLibrary::setHttpHelper(nullptr);
      helperInstalled_ = false;
    }
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Transfer Manager cleanup.");
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Transfer Manager cleanup failed: ", e.what());
  }
}

std::shared_ptr<TransferId> TransferManager::createUpload(RunTransferTask& task) { return create(task, false); }

std::shared_ptr<TransferId> TransferManager::createDownload(RunTransferTask& task) { return create(task, true); }

// Reserves a place, then makes, configures and decorates the transfer and stores it under its own
// ID. An exception before the store adds nothing to requests_, and the caller gets it unchanged.
std::shared_ptr<TransferId> TransferManager::create(RunTransferTask& task, bool download) {
  if (!enabled_) throw std::runtime_error("Transfer Manager is not enabled");
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug(download ? "starting a download" : "starting an upload");
  // The configurator checks a download's destination only for a download task.
  task.download = download;
  pruneRequests();
  // A place among the waiting transfers is taken before the transfer (and
  // its thread) is made, and given back however the create ends.
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    // Creates under way count too, because the transfer is made without the lock. With the default
    // of 32, 30 waiting and 2 being made refuse the next create, although requests_ alone would
    // still have room.
    if (requests_.size() + creating_ >= maxWaitingTransfers_) {
      throw std::runtime_error("too many transfers are waiting for their start (" +
                               std::to_string(maxWaitingTransfers_) + ")");
    }
    ++creating_;
  }
  // Runs on return as well as on an exception. It ends after the transfer has entered requests_,
  // so for a moment that transfer counts twice: the limit may then refuse a little early, but it
  // is not exceeded.
  struct Place {
    TransferManager& manager;
    ~Place() {
      std::lock_guard<std::mutex> lock(manager.requestsMutex_);
      --manager.creating_;
    }
  } place{*this};
  std::shared_ptr<Transfer> transfer = makeTransfer_(task);
  if (!transfer) throw std::runtime_error("no transfer was made");
  // Done on the bare transfer, before the event layers go round it. A refused request throws here,
  // and the transfer is dropped without having been listed.
  populateTransfer(transfer, task);
  std::shared_ptr<Transfer> outer = decorateTransfer(std::move(transfer), task.request);
  const std::string id = outer->getTransferId();
  // Declared outside the locked block, so a transfer displaced by one with the same ID is
  // destroyed only after requestsMutex_ is released. Its end may have to wait for its notification
  // thread.
  Request replaced;
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("put transfer into request map, ID: ", id);
    Request& entry = requests_[id];
    replaced = std::exchange(entry, Request{outer, clock_()});
  }
  if (logger_->isEnabled(logger::INFO)) {
    logger_->info(download ? "A download transfer has been created with ID: "
                           : "An upload transfer has been created with ID: ",
                  id);
  }
  return std::make_shared<TransferId>(id);
}

// A refusal becomes an exception, with the configurator's text if it gave one and the destination
// folder message if the text is empty. The prefix to strip is set for uploads only.
void TransferManager::populateTransfer(const std::shared_ptr<Transfer>& transfer, const RunTransferTask& task) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("populate transfer ", transfer->getTransferId());
  TransferConfigurator configurator(logLevel_);
  std::string refusal;
  if (!configurator.configure(transfer, task, &refusal)) {
    throw std::runtime_error(refusal.empty() ? "the transfer's destination folder is not allowed"
                                             : refusal);
  }
  if (!task.download) transfer->setStripTargetPrefix(task.monitorFolder());
  applyDetectedProxy(*transfer);
}

std::shared_ptr<Transfer> TransferManager::decorateTransfer(
    std::shared_ptr<Transfer> transfer, std::shared_ptr<const TransferConfigProperties> request) {
  return TransferFactory().decorateTransfer(std::move(transfer), std::move(request));
}

// If no ProxyService is registered, or it has no proxy to offer, the transfer keeps the settings
// it has. An exception other than out_of_range passes on and fails the create.
void TransferManager::applyDetectedProxy(Transfer& transfer) {
  std::shared_ptr<ProxyService> service;
  try {
    service = ioc::Container::get<ProxyService>();
  } catch (const std::out_of_range&) {
    return;  // no detection in this process
  }
  if (auto proxy = service->getProxy()) transfer.setProxy(proxy->getHost(), std::to_string(proxy->getPort()));
}

// Gives up the map's share to the caller, so a second run of the same ID ends in "transfer not
// found". Returns null for an unknown ID.
std::shared_ptr<Transfer> TransferManager::takeRequest(const std::string& transferId) {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("get transfer from request map, ID: ", transferId);
  auto it = requests_.find(transferId);
  if (it == requests_.end()) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("Did not find the corresponding transfer pointer, ID: ", transferId);
    return nullptr;
  }
  std::shared_ptr<Transfer> transfer = std::move(it->second.transfer);
  requests_.erase(it);
  return transfer;
}

// Collects what has expired under the lock and destroys it when the local vector goes on return,
// by which time requestsMutex_ is free again.
void TransferManager::pruneRequests() {
  std::vector<Request> expired;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    const auto now = clock_();
    for (auto it = requests_.begin(); it != requests_.end();) {
      // An age equal to the lifetime counts as expired: with ten minutes, a transfer aged 9:59
      // stays and one aged 10:00 goes.
      if (now - it->second.created < requestLifetime_) {
        ++it;
        continue;
      }
      ids.push_back(it->first);
      expired.push_back(std::move(it->second));
      it = requests_.erase(it);
    }
  }
  if (!logger_->isEnabled(logger::INFO)) return;
  for (const std::string& id : ids) logger_->info("Removed a transfer that was never started, ID: ", id);
}

// False means that the ID was not waiting, for example because runTransfer() had already taken it.
// The removed transfer outlives the locked block and so is destroyed without the lock.
bool TransferManager::removeRequest(const std::string& transferId) {
  Request removed;
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    auto it = requests_.find(transferId);
    if (it == requests_.end()) return false;
    removed = std::move(it->second);
    requests_.erase(it);
  }
  return true;
}

// Holds runMutex_ from the enabled check to the end, so closeForShutdown() cannot come in between
// takeRequest() and the entry in activeTransfers_, when the transfer is in neither map. Any
// std::exception is logged and rethrown to the caller.
void TransferManager::runTransfer(const std::string& transferId) {
  std::lock_guard<std::mutex> run(runMutex_);
  std::shared_ptr<Transfer> transfer;
  try {
    if (!enabled_) throw std::runtime_error("Transfer Manager is not enabled");
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("start to run a transfer");
    pruneRequests();
    transfer = takeRequest(transferId);
    if (!transfer) throw std::runtime_error("transfer not found");
    // Subscribed, listed and started as one step: whoever finds it in the
    // map finds it started.
    std::lock_guard<std::mutex> active(activeMutex_);
    // A newcomer refused here leaves the running entry in place, because removeActiveTransfer()
    // compares the transfer as well as the ID.
    if (activeTransfers_.count(transferId) != 0) throw std::runtime_error("transfer already running");
    subscribeTransfer(transfer);
    activeTransfers_[transferId] = transfer;
    // activeMutex_ is still held, so a finalisation set off by a very early end waits in
    // getActiveTransfer() until start() returns, and then finds the entry. The event handlers must
    // not take this mutex themselves, or an event delivered from within start() would deadlock.
    transfer->start();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("run transfer failed : ", e.what());
    // Unwinding has already released the activeMutex_ lock of the try block, so it can be taken
    // again here. The transfer is null if the run was refused before one was found.
    removeActiveTransfer(transferId, transfer);
    throw;
  }
}

bool TransferManager::hasActiveTransfers() {
  std::lock_guard<std::mutex> lock(activeMutex_);
  return !activeTransfers_.empty();
}

// Takes the two locks in the order runTransfer() does. Once enabled_ is cleared, a run that was
// waiting for runMutex_ throws. Transfers still waiting for their start do not prevent the
// closing.
bool TransferManager::closeForShutdown() {
  std::lock_guard<std::mutex> run(runMutex_);
  std::lock_guard<std::mutex> active(activeMutex_);
  if (!activeTransfers_.empty()) return false;
  enabled_ = false;
  return true;
}

// Only asks the running transfers to end; the completion notice follows when finalisation removes
// the last one. With nothing active no such removal will come, so the notice is sent at once.
void TransferManager::cancelAllTransfers() {
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    if (!activeTransfers_.empty()) {
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Canceling all transfers");
      for (auto& [id, transfer] : activeTransfers_) transfer->cancel();
      return;
    }
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("No transfers to cancel");
  notifyAllTransfersCompleted();
}

std::shared_ptr<Brevanto::Dvt::Transfer> TransferManager::getActiveTransfer(const std::string& transferId) {
  std::lock_guard<std::mutex> lock(activeMutex_);
  auto it = activeTransfers_.find(transferId);
  return it == activeTransfers_.end() ? nullptr : it->second;
}

// Comparing the pointer keeps a late removal from erasing another transfer listed under the same
// ID. The notice goes out after the lock is released, so a listener can call hasActiveTransfers()
// without deadlock.
void TransferManager::removeActiveTransfer(const std::string& transferId,
                                           const std::shared_ptr<Transfer>& transfer) {
  bool empty = false;
  bool erased = false;
  {
    std::lock_guard<std::mutex> lock(activeMutex_);
    auto it = activeTransfers_.find(transferId);
    if (it != activeTransfers_.end() && it->second == transfer) {
      activeTransfers_.erase(it);
      erased = true;
    }
    empty = activeTransfers_.empty();
  }
  // A failed start announces it too, so a maintenance shutdown waiting for
  // it goes on; a second removal of the same transfer does not.
  if (empty && (erased || !transfer)) notifyAllTransfersCompleted();
}

// Keeps its exceptions to itself, since runTransfer() reaches it from a catch block and must still
// rethrow the original error.
void TransferManager::notifyAllTransfersCompleted() {
  try {
    ioc::Container::get<IEventNotifier>()->notify(UserCommandMessage(UserCommandType::ALL_TRANSFERS_COMPLETED));
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("All transfers completed not announced: ", e.what());
  }
}

// Has to run before start(), so that early events find their handlers. Each delivery takes the
// link's mutex shared, which lets several transfers deliver at the same time.
void TransferManager::subscribeTransfer(const std::shared_ptr<Transfer>& transfer) {
  std::shared_ptr<TransferLogDelegate> delegate = logDelegate_;
  transfer->setLogHandler(
      [delegate](const std::string& id, const std::string& line) { delegate->onGeneralLog(id, line); });
  transfer->setChannelLogHandler(
      [delegate](const std::string& id, const std::string& line) { delegate->onChannelLog(id, line); });
  // The subscriptions hold no transfer, and reach the manager only while it is there.
  transfer->subscribeForTransferEvents([link = link_](std::shared_ptr<Brevanto::Dvt::TransferEvent> event) {
    std::shared_lock<std::shared_mutex> lock(link->mutex);
    if (link->manager) link->manager->onTransferEvent(event);
  });
  transfer->subscribeForTransferStateEvents([link = link_](std::shared_ptr<Brevanto::Dvt::TransferStateEvent> state) {
    std::shared_lock<std::shared_mutex> lock(link->mutex);
    if (link->manager) link->manager->onTransferStateEvent(state);
  });
  transfer->subscribeForTransferErrors([](std::shared_ptr<Brevanto::Dvt::TransferError>) {});
  transfer->subscribeForTransferProgress([](std::shared_ptr<Brevanto::Dvt::TransferProgress>) {});
}

// Runs on the thread that delivers the event, so the wait for completion is left to the thread
// that finalizeTransfer() starts.
void TransferManager::onTransferEvent(const std::shared_ptr<Brevanto::Dvt::TransferEvent>& event) {
  if (event->getEventType() == Brevanto::Dvt::POST_TRANSFER_EVENT) finalizeTransfer(event->getTransferId());
}

void TransferManager::onTransferStateEvent(const std::shared_ptr<Brevanto::Dvt::TransferStateEvent>& state) {
  if (state->getTransferState() == Brevanto::Dvt::STARTED && logger_->isEnabled(logger::INFO)) {
    logger_->info("A transfer has started with ID ", state->getTransferId());
  }
}

// Also collects earlier threads: a finished finalisation leaves one to join, and the next
// post-transfer event does so, or else cleanup().
void TransferManager::finalizeTransfer(const std::string& transferId) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Starting Finalize Transfer Task, ID: ", transferId);
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(finalizeMutex_);
    if (!finalizeOpen_) {
      if (logger_->isEnabled(logger::WARN))
        logger_->warn("Transfer not finalised, the transfer manager has closed, ID: ", transferId);
      return;
    }
    for (auto it = finalisations_.begin(); it != finalisations_.end();) {
      if (!it->second.done) {
        ++it;
        continue;
      }
      // Moved out before the erase, because destroying a joinable std::thread terminates the
      // process. As done entries go first, an ID that is run again gets a new finalisation and is
      // not taken for a repeated event.
      finished.push_back(std::move(it->second.thread));
      it = finalisations_.erase(it);
    }
    if (finalisations_.count(transferId) != 0) {
      // A second post-transfer event of the same run.
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("finalize transfer already under way: ", transferId);
    } else {
      try {
        // The new thread cannot look for its entry too early: finalizeTask() needs finalizeMutex_
        // to mark itself done, and that is held here until the entry is complete.
        finalisations_[transferId].thread = std::thread([this, transferId] { finalizeTask(transferId); });
      } catch (const std::system_error& e) {
        // Leaves no entry without a thread, which would make a later event for this ID look like a
        // repeat.
        finalisations_.erase(transferId);
        if (logger_->isEnabled(logger::ERROR)) logger_->error("Finalize transfer not started: ", e.what());
      }
    }
  }
  // Each of these has marked itself done as its last step.
  for (std::thread& thread : finished) thread.join();
}

// Catches std::exception so that a failure still reaches the done mark below; an entry without it
// would count as under way, and an exception leaving the thread would terminate the process.
void TransferManager::finalizeTask(const std::string& transferId) {
  try {
    std::shared_ptr<Transfer> transfer = getActiveTransfer(transferId);
    if (!transfer) {
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("finalize transfer, not found in map Id: ", transferId);
    } else {
      if (logger_->isEnabled(logger::DEBUG))
        logger_->debug("finalize transfer waiting for ensure completion: ", transferId);
      transfer->waitForCompletion();
      logTransferOutcome(*transfer);
      if (logger_->isEnabled(logger::DEBUG)) logger_->debug("finalize transfer, remove from tracking map: ", transferId);
      removeActiveTransfer(transferId, transfer);
      // The last share may go here, on this thread, never on the transfer's own.
      transfer.reset();
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("finalize transfer failed, ID: ", transferId, ": ", e.what());
  }
  std::lock_guard<std::mutex> lock(finalizeMutex_);
  auto it = finalisations_.find(transferId);
  // The entry may be gone, because joinFinalisations() takes the whole map before it joins.
  if (it != finalisations_.end()) it->second.done = true;
}

// Joins without the lock, because each thread needs finalizeMutex_ for its done mark and joining
// under it would deadlock.
void TransferManager::joinFinalisations() {
  std::map<std::string, Finalisation> all;
  {
    std::lock_guard<std::mutex> lock(finalizeMutex_);
    all.swap(finalisations_);
  }
  for (auto& [id, finalisation] : all) {
    if (finalisation.thread.joinable()) finalisation.thread.join();
  }
}

// For a FAILED state the exit code decides: 0 is reported as a pre-transfer error, a missing-files
// code as a completion at INFO, another code by its name at ERROR. Any state but FAILED and
// CANCELED is logged as completed, so the transfer must have ended before the call.
void TransferManager::logTransferOutcome(Transfer& transfer) {
  const std::string id = transfer.getTransferId();
  const int state = transfer.getStatus();
  if (state == Brevanto::Dvt::FAILED) {
    const Brevanto::Dvt::TransferStats stats = transfer.getStats();
    if (stats.lastExitCode == 0) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error("Transfer failed. ID: ", id, ". Pre-transfer error.");
    } else if (TransferError::isMissingFilesExit(stats.lastExitCode)) {
      if (logger_->isEnabled(logger::INFO)) {
        logger_->info("Transfer completed with missing file(s), ID: ", id,
                      ". Total bytes : ", stats.totalTransferredBytes);
      }
    } else if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Transfer failed. ID: ", id,
                     ". Error: ", TransferError::exitCodeName(stats.lastExitCode));
    }
  } else if (state == Brevanto::Dvt::CANCELED) {
    if (logger_->isEnabled(logger::INFO)) logger_->info("Transfer canceled, ID: ", id);
  } else if (logger_->isEnabled(logger::INFO)) {
    logger_->info("Transfer completed, ID: ", id, ". Total bytes : ", transfer.getStats().totalTransferredBytes);
  }
}

// A failed send is only logged, so the handlers carry on: onCancelTransfer() still cancels and
// onNetworkChanged() still resets the proxy when the answer is lost.
void TransferManager::sendResponse(const std::shared_ptr<CommandResponse>& response) {
  try {
    ioc::Container::get<IRemoteCmdChannel>()->sendResponse(response);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Response not sent: ", e.what());
  }
}

// Looks among running transfers only, so one still waiting for its start is answered like an
// unknown ID. The answer goes out before cancel(), so it does not wait for that call.
void TransferManager::onCancelTransfer(std::shared_ptr<CommandRequest> request) {
  const std::string& payload = request->getPayload();
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Received cancel transfer command :  ", TransferConfigMask(payload).mask());
  auto response = answerFor(request);
  Json::Value root;
  const std::string id =
      json_forms::parse(payload, root) ? TransferRef::read(root).transferId : std::string();
  std::shared_ptr<Transfer> transfer = id.empty() ? nullptr : getActiveTransfer(id);
  if (!transfer) {
    sendResponse(response);
    return;
  }
  response->setStatus(CommandStatus::ok);
  sendResponse(response);
  transfer->cancel();
}

// Looks among the running transfers first and then among the waiting ones, with one lock at a
// time. A payload that does not parse gives an empty ID, which is answered as unknown.
void TransferManager::onQueryTransfer(std::shared_ptr<CommandRequest> request) {
  auto response = answerFor(request);
  Json::Value root;
  const std::string id = json_forms::parse(request->getPayload(), root)
                             ? TransferRef::read(root).transferId
                             : std::string();
  bool known = !id.empty() && getActiveTransfer(id) != nullptr;
  if (!id.empty() && !known) {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    known = requests_.count(id) != 0;
  }
  if (known) response->setStatus(CommandStatus::ok);
  sendResponse(response);
}

// A payload that does not parse is handled like one without a bandwidth: it is logged in masked
// form. The status becomes ok only after a running transfer has been given the new limit.
void TransferManager::onSetBandwidth(std::shared_ptr<CommandRequest> request) {
  const std::string& payload = request->getPayload();
  auto response = answerFor(request);
  Json::Value root;
  BandwidthChange change;
  if (json_forms::parse(payload, root)) change = BandwidthChange::read(root);
  if (!change.bandwidth) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Invalid bandwidth command payload : ", TransferConfigMask(payload).mask());
  } else {
    const std::string& id = change.transferId;
    std::shared_ptr<Transfer> transfer = id.empty() ? nullptr : getActiveTransfer(id);
    if (transfer) {
      transfer->setBandwidthThrottle(change.bandwidth->bitsPerSecond());
      response->setStatus(CommandStatus::ok);
    } else if (logger_->isEnabled(logger::ERROR)) {
      logger_->error("Did not find the corresponding transfer : ", id);
    }
  }
  sendResponse(response);
}

// Answers first, so the sender does not wait for the proxy detection. Two try blocks keep a failed
// proxy reset from skipping the local host reload, and networkMutex_ lets one change finish before
// the next begins.
void TransferManager::onNetworkChanged(std::shared_ptr<CommandRequest> request) {
  std::lock_guard<std::mutex> lock(networkMutex_);
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Detected a network or proxy change");
  auto response = answerFor(request);
  response->setStatus(CommandStatus::ok);
  sendResponse(response);
  try {
    resetProxy();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Proxy not reset: ", e.what());
  }
  try {
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("Reloading localhost information on network change");
    Brevanto::Dvt::TransferLibrary::reloadLocalHostIdentity();
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Local host information not reloaded: ", e.what());
  }
}

// Detects before taking activeMutex_, so starts and lookups are not held up meanwhile. Without a
// proxy, host and port stay empty, and these empty strings replace the earlier proxy on the
// running transfers.
void TransferManager::resetProxy() {
  auto service = ioc::Container::get<ProxyService>();
  service->detectProxy();
  std::string host;
  std::string port;
  if (auto proxy = service->getProxy()) {
    host = proxy->getHost();
    port = std::to_string(proxy->getPort());
    Brevanto::Dvt::TransferLibrary::setProxy(proxy->getUrl());
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("Reset proxy to ", host, ":", port);
  } else {
    Brevanto::Dvt::TransferLibrary::setProxy("");
    if (logger_->isEnabled(logger::TRACE)) logger_->trace("Reset, no proxy");
  }
  std::lock_guard<std::mutex> lock(activeMutex_);
  for (auto& [id, transfer] : activeTransfers_) transfer->setProxy(host, port);
}
