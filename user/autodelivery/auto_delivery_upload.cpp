/*
 * Turns the content of a local folder into uploads. start() posts startPass() to the worker, which
 * makes or reuses the queue, begins the watching and asks the queue to hand over its files. The
 * queue calls back into uploadFiles(), which filters the batch, claims file versions in the
 * delivery record and goes on to startUpload(). Claimed entries wait in inFlight_ until
 * handleTransferComplete() or onTransferLost() takes them out and settles them. An atomic flag
 * admits one transfer at a time, queueMutex_ guards the queue pointer, retry task and inFlight_,
 * and watchMutex_ orders a pass against a shutdown.
 */
#include "user/autodelivery/auto_delivery_upload.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "foundation/config/exclusion_file_stat.h"
#include "foundation/config/i_json_config.h"
#include "foundation/fileops/file_stat_unix.h"
#include "foundation/format/utf8_text.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"
#include "requests/subscription/dv_portal_subscription.h"
#include "user/portal/chosen_folders.h"
#include "user/portal/dv_upload_transfer_config_rest_call.h"

namespace {

constexpr char kRestarts[] = "com.brevanto.interactivetransfer.engine.restarts";

// The path with every link resolved; empty when it cannot be resolved.
std::string realPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it is copied into the string and
  // then freed here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string text(resolved);
  ::free(resolved);
  return text;
}

// The character after the prefix must be a slash, or a sibling would pass: for folder "/a/b",
// "/a/b/c" is inside while "/a/bc" is not. The root needs its own case because its slash is
// already part of the prefix. Both arguments are expected with links resolved.
bool isInside(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

// The parameter has been moved into the base by the time delivered_ is built, so the id is read
// through the base's accessor; the qualified name is needed because the parameter hides it.
AutoDeliveryUpload::AutoDeliveryUpload(std::shared_ptr<DVUserSubscription> subscription,
                                       AutoDeliveryTiming timing, QueueFactory makeQueue)
    : AutoDeliveryTransferGenerator(std::move(subscription), timing, "AutoDeliveryUpload"),
      makeQueue_(makeQueue ? std::move(makeQueue)
                           : [] { return std::make_shared<HotFolderQueue>(); }),
      delivered_(std::make_shared<DeliveredFiles>(DeliveredFiles::fileOf(
          AutoDeliveryTransferGenerator::subscription()->getAutoDeliveryId()))) {}

std::shared_ptr<HotFolderQueue> AutoDeliveryUpload::hotFolder() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return hotFolder_;
}

void AutoDeliveryUpload::start() {
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace(logPrefix(), "Starting upload with subscription: ",
                   subscription()->getPortalSubscriptionJson(), "id: ", getId());
  }
  // A shutdown leaves this flag set, and uploadFiles() would refuse every batch if it stayed so.
  // Both resets come before the post, so the pass cannot run ahead of them.
  clearTransferInProgress();
  setStopped(false);
  post([](AutoDeliveryTransferGenerator& self) {
    static_cast<AutoDeliveryUpload&>(self).startPass();
  });
}

void AutoDeliveryUpload::startPass() {
  // Checked here as well as below, since the pass may have waited on the worker while a shutdown
  // ran.
  if (ended_ || !isRunning()) return;
  if (!isUploadFolderAvailable()) {
    scheduleFolderRetry();
    return;
  }
  std::shared_ptr<HotFolderQueue> queue;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // True once per object: stopWatching() leaves hotFolder_ in place, so a restart after
    // shutdownLater() reuses the queue and its record.
    first = !hotFolder_;
    if (first) hotFolder_ = makeQueue_();
    queue = hotFolder_;
  }
  if (first) {
    // What earlier runs delivered; files gone since are forgotten.
    delivered_->load();
    // Pruning comes before the watching starts, and the queue gets the record before it can look
    // through the folder.
    delivered_->prune(getFolderPath().toString());
    queue->setDelivered(delivered_);
  }
  if (queue->isWatching()) {
    queue->transferFiles(false);
    return;
  }
  // The first start, or the first after a shutdown: watch (again).
  {
    std::lock_guard<std::mutex> watch(watchMutex_);
    // Looked at again under watchMutex_. shutdownNow() sets ended_ before stopWatching() takes
    // this mutex, so either the pass sees the flag here or the stop comes after startMonitor() and
    // undoes it.
    if (ended_ || !isRunning()) return;
    std::weak_ptr<AutoDeliveryUpload> weak = weakSelf<AutoDeliveryUpload>();
    // The callback holds a weak pointer because this object owns the queue; a strong one would
    // keep the two alive through each other. Once the object is gone the callback answers false.
    queue->setTransferCallback([weak](const std::vector<fileops::FilePath>& batch, bool force) {
      const auto self = weak.lock();
      return self && self->uploadFiles(batch, force);
    });
    queue->startMonitor(getFolderPath().toString());
  }
  // With files delivered before, the monitor's look through the folder
  // finds what is new; a sync would send everything again.
  if (first && !delivered_->hasHistory()) {
    firstTimeSync(queue);
  } else {
    queue->transferFiles(false);
  }
}

void AutoDeliveryUpload::scheduleFolderRetry() {
  std::weak_ptr<AutoDeliveryUpload> weak = weakSelf<AutoDeliveryUpload>();
  const std::string task =
      ioc::Container::get<TaskScheduler>()->scheduleTask(transferFrequency(), [weak] {
        // The timer only posts, so the pass itself still runs on the worker, and startPass()
        // checks again whether it may go on.
        if (const auto self = weak.lock()) {
          self->post([](AutoDeliveryTransferGenerator& generator) {
            static_cast<AutoDeliveryUpload&>(generator).startPass();
          });
        }
      });
  // The id is kept so that stopWatching() can cancel a retry still to come.
  std::lock_guard<std::mutex> lock(queueMutex_);
  retryTaskId_ = task;
}

void AutoDeliveryUpload::firstTimeSync(const std::shared_ptr<HotFolderQueue>& queue) {
  const fileops::FilePath folder = getFolderPath();
  if (!hasFilesToSync()) {
    if (logger_->isEnabled(logger::INFO))
      logger_->info(logPrefix(), "Folder ", folder.toString(), " is empty. No need to sync");
    return;
  }
  if (logger_->isEnabled(logger::INFO))
    logger_->info(logPrefix(), "Doing first-time sync of folder: ", folder.toString());
  // Through the queue, so a refused sync waits there like any batch.
  queue->enqueue({folder});
  // The queue holds only the folder's own path; uploadFiles() has the record expand it into the
  // files it stands for.
  queue->transferFiles(true);
}

bool AutoDeliveryUpload::hasFilesToSync() {
  return !ExclusionFileStat(getFolderPath()).emptyExceptForExcludedFiles();
}

bool AutoDeliveryUpload::isUploadFolderAvailable() {
  const fileops::FilePath folder = getFolderPath();
  struct stat status {};
  // stat follows links, so a link to a folder is accepted; a plain file of that name or a folder
  // without read permission is not.
  const bool available = ::stat(folder.toString().c_str(), &status) == 0 &&
                         S_ISDIR(status.st_mode) && fileops::FileStatUnix(folder).isReadable();
  if (available) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Upload folder is available: ", folder.toString());
  } else if (logger_->isEnabled(logger::ERROR)) {
    logger_->error(logPrefix(), "Upload folder is unavailable: ", folder.toString());
  }
  return available;
}

// Sorts each path into one of four outcomes: sent, held back for its name, gone, or outside the
// folder. The folder must already be resolved, because it is compared with resolved paths.
std::vector<fileops::FilePath> AutoDeliveryUpload::insideFolder(
    const std::vector<fileops::FilePath>& batch, const std::string& folder) {
  std::vector<fileops::FilePath> inside;
  for (const auto& path : batch) {
    const std::string resolved = realPath(path.toString());
    if (!resolved.empty() && isInside(resolved, folder) &&
        !utf8_text::isWellFormed(path.toString())) {
      // The portal's requests are JSON text: a name that is no UTF-8 would
      // reach them as another name. Such a file stays, unsent, until renamed.
      if (namesTold_.size() >= 4096) namesTold_.clear();
      if (namesTold_.insert(path.toString()).second && logger_->isEnabled(logger::WARN)) {
        logger_->warn(logPrefix(), "Not uploading ", utf8_text::escape(path.toString()),
                      ": its name is not UTF-8 text, which the portal cannot take; rename it to "
                      "upload it");
      }
    } else if (!resolved.empty() && isInside(resolved, folder)) {
      // The path goes on as the queue spelled it, not in its resolved form; resolving serves the
      // check only.
      inside.push_back(path);
    } else if (resolved.empty()) {
      if (logger_->isEnabled(logger::DEBUG))
        logger_->debug(logPrefix(), "Not uploading a path that is gone: ", path.toString());
    } else if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(logPrefix(), "Not uploading a path outside the folder: ", path.toString());
    }
  }
  return inside;
}

bool AutoDeliveryUpload::uploadFiles(const std::vector<fileops::FilePath>& batch, bool force) {
  // The exchange sets the flag and returns its old value in one step, so of two callers arriving
  // together just one gets past this line.
  if (setTransferInProgress()) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Last transfer is not complete yet.");
    return false;
  }
  const std::string folder = realPath(getFolderPath().toString());
  if (folder.empty()) {
    // The folder is away (unmounted, removed): the batch waits for it.
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(logPrefix(), "Upload folder cannot be resolved: ", getFolderPath().toString(),
                     "; ", batch.size(), " files wait for it");
    }
    notifyMonitorDone();
    return false;
  }
  const std::vector<fileops::FilePath> files = insideFolder(batch, folder);
  // The files not sent before, as they are now; a sync (the folder itself)
  // stands for every file in it.
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.toString());
  // take() marks these versions as sending. From here each way out has to settle them as delivered
  // or failed, or later batches would skip them as already under way.
  const std::vector<DeliveredFiles::Entry> entries = delivered_->take(paths);
  if (entries.empty()) {
    // Nothing that may go, or all of it went already: taken, so it is not
    // offered again.
    if (logger_->isEnabled(logger::DEBUG) && !files.empty())
      logger_->debug(logPrefix(), "Nothing new to upload in a batch of ", files.size());
    // No transfer was started, so no completion will follow to end this batch; the flag is given
    // back here.
    clearTransferInProgress();
    return true;
  }
  // A queued sync (the folder itself) covers every file in it.
  std::vector<fileops::FilePath> sending;
  for (const auto& file : files) {
    // The folder replaces whatever was gathered: a batch of the folder and one file in it sends
    // just the folder, while entries still lists the single files for the record.
    if (realPath(file.toString()) == folder) sending = {file};
  }
  if (sending.empty()) {
    // Sends what was claimed rather than what was offered: of a batch with a and b where a went
    // before, only b goes.
    for (const auto& entry : entries) sending.emplace_back(entry.path);
  }
  const bool started = startUpload(sending, entries);
  // The refused batch stays queued. Without this release its next offer would find the versions
  // still marked as sending, and the batch would be taken as nothing new.
  if (!started) delivered_->failed(entries);
  return started;
}

// Passes a chain of checks before anything is started, and returns true only when the transfer was
// accepted. Each refusal ends the pass with notifyMonitorDone() and leaves the entries for
// uploadFiles() to release.
bool AutoDeliveryUpload::startUpload(const std::vector<fileops::FilePath>& files,
                                     const std::vector<DeliveredFiles::Entry>& entries) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "Getting transfer config for upload...");
  const auto request = getTransferRequest(files);
  if (!request) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Cannot get upload transfer config");
    notifyMonitorDone();
    return false;
  }
  const auto queue = hotFolder();
  if (request->hasNoFolderAccess()) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn(logPrefix(),
                    "Upload autodelivery transfer deferred, portal-side configuration error "
                    "\"no.folder.access\". Verify autodelivery folders are present and valid");
    }
    // The mark stays on the queue until a later request comes back without this error, which
    // clears it below.
    if (queue) queue->setTransferDeferred(true);
    notifyMonitorDone();
    return false;
  }
  if (queue) queue->setTransferDeferred(false);
  // The folder the user picked for this subscription's uploads is its grant.
  const std::string id = subscription()->getAutoDeliveryId();
  TransferGrant grant;
  grant.direction = TransferDirection::upload;
  grant.folder = ChosenFolders::resolve(getFolderPath().toString());
  grant.who = TransferGrant::For::subscription;
  grant.whom = id;
  // The grant is attached only after this check, made on the same resolved folder that the grant
  // names.
  if (!ChosenFolders().isDeliveryFolder(id, grant.folder, subscription_keys::kUpload)) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn(logPrefix(), "No upload: the folder was not picked here for its uploads: ",
                    grant.folder);
    }
    notifyMonitorDone();
    return false;
  }
  request->setGrant(grant);
  request->setConfigValue(kRestarts, ioc::Container::get<IJsonConfig>()->getUploadKavlRestarts());
  {
    // Before the start: its end may come before the start's answer.
    std::lock_guard<std::mutex> lock(queueMutex_);
    inFlight_ = entries;
  }
  // Subscribed before the creation, so that a transfer that ends at once is still heard.
  subscribeTransferComplete();
  bool started = false;
  // An exception counts as a transfer that did not start, so the cleanup below runs for it too.
  try {
    started = createTransferwithPromise(request);
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error(logPrefix(), "Cannot create or start transfer: ", e.what());
  }
  if (started) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Start upload transfer successful");
    return true;
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "Start upload transfer failed. Notifying transfer complete");
  // Emptied so that a later end cannot settle these entries; the result is dropped because the
  // caller holds the same list.
  takeInFlight();
  unsubscribeTransferComplete();
  notifyMonitorDone();
  return false;
}

// The swap hands the entries to one caller only. A second end of the same transfer gets an empty
// list, which changes nothing in the record.
std::vector<DeliveredFiles::Entry> AutoDeliveryUpload::takeInFlight() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  std::vector<DeliveredFiles::Entry> entries;
  entries.swap(inFlight_);
  return entries;
}

void AutoDeliveryUpload::notDelivered(const std::vector<DeliveredFiles::Entry>& entries) {
  // Forgotten by the record and by the watching alike: a later look at the
  // folder, or the next start of the program, sends them again.
  delivered_->failed(entries);
  // The queue let go of these files when uploadFiles() returned true, so unlike a refused batch
  // they have to be forgotten there as well.
  if (const auto queue = hotFolder()) queue->forgetReleased(entries);
}

std::shared_ptr<AutoDeliveryTransferRequest> AutoDeliveryUpload::getTransferRequest(
    const std::vector<fileops::FilePath>& batch) {
  DVUploadTransferConfigRestCall call(subscription());
  call.setFiles(batch);
  auto request = call.send();
  requestDvTransferId(request);
  return request;
}

// Turns the asynchronous answer into a return value by blocking for at most
// timing_.createAnswerWait. True means an ok answer came in time; a null answer, another status or
// silence gives false.
bool AutoDeliveryUpload::createTransferwithPromise(
    std::shared_ptr<AutoDeliveryTransferRequest> request) {
  // Shared with the callback: an answer after the wait finds it still there
  // and knows it came too late.
  struct Wait {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> ok;
    bool givenUp = false;
  };
  auto wait = std::make_shared<Wait>();
  std::weak_ptr<AutoDeliveryUpload> weak = weakSelf<AutoDeliveryUpload>();
  generate(request, [weak, wait](std::shared_ptr<CommandResponse> answer) {
    const bool ok = answer && answer->status() == CommandStatus::ok;
    bool late = false;
    {
      std::lock_guard<std::mutex> lock(wait->mutex);
      // givenUp and ok are both settled under this mutex, so exactly one side wins: either the
      // waiter sees the answer or the callback learns that it is late.
      late = wait->givenUp;
      if (!late) wait->ok = ok;
    }
    const auto self = weak.lock();
    if (late) {
      // Its batch is queued again: the transfer must not run as well.
      if (ok && self) self->cancelStarted(getTransferId(*answer), [] {});
      return;
    }
    if (self) self->handleGenerateResult(answer);
    wait->answered.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The optional tells no answer yet from a refusal: a refusal holds false and ends the wait at
    // once.
    if (wait->answered.wait_for(lock, timing_.createAnswerWait,
                                [&] { return wait->ok.has_value(); }))
      return *wait->ok;
    wait->givenUp = true;
  }
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error(logPrefix(),
                   "Cannot create or start transfer because BrevantoClient did not send any "
                   "response.");
  }
  abandonPendingCommand();
  return false;
}

void AutoDeliveryUpload::handleGenerateResult(std::shared_ptr<CommandResponse> answer) {
  // A refusal needs nothing here, because the waiting startUpload() gets false and cleans up.
  if (answer && answer->status() == CommandStatus::ok) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Create and start transfer succeeded");
    watchTransfer();
  }
}

void AutoDeliveryUpload::handleTransferComplete(const UserCommandMessage& message) {
  if (!isOwnTransferComplete(message)) return;
  // The entries are settled before the pass is reported as done, so a following pass meets an
  // up-to-date record. A missing or different completion value counts as not delivered.
  const auto entries = takeInFlight();
  if (message.getParam(user_command_params::kTransferCompleted) == user_command_params::kTrue) {
    delivered_->delivered(entries);
  } else {
    notDelivered(entries);
  }
  unsubscribeTransferComplete();
  notifyMonitorDone();
}

void AutoDeliveryUpload::onTransferLost() {
  // Without a known outcome the entries are released, not recorded: a file may go twice rather
  // than be left out.
  notDelivered(takeInFlight());
  unsubscribeTransferComplete();
  notifyMonitorDone();
}

void AutoDeliveryUpload::shutdownNow() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "shutting down AutoDeliveryUpload");
  // Set before stopWatching(), as startPass() relies on, and start() does not reset it.
  ended_ = true;
  // Leaving the flag set makes uploadFiles() refuse any batch that still arrives.
  setTransferInProgress();
  AutoDeliveryTransferGenerator::shutdownNow();
  stopWatching();
}

void AutoDeliveryUpload::shutdownLater() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "marked AutoDeliveryUpload for shutdown");
  // Blocks new batches as in shutdownNow(), but ended_ stays untouched, so a later start() can
  // clear the flag and go on.
  setTransferInProgress();
  AutoDeliveryTransferGenerator::shutdownLater();
  stopWatching();
}

void AutoDeliveryUpload::stopWatching() {
  std::string task;
  std::shared_ptr<HotFolderQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The id is taken out under the lock and the task stopped after it, so queueMutex_ is held
    // neither during stopTask() nor while waiting for watchMutex_.
    task.swap(retryTaskId_);
    queue = hotFolder_;
  }
  stopTask(task);
  std::lock_guard<std::mutex> watch(watchMutex_);
  if (queue) queue->stop();
}
