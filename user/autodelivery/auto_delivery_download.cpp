/*
 * Runs a download subscription as a chain of separate passes. A pass checks the destination
 * folder, works out the grant, asks the portal for a transfer request and hands it to the client.
 * Whether it gives up early, fails or sees its transfer end while running, it finishes by
 * scheduling one timer. That timer starts no download itself: it sends the monitor-done notice, on
 * which the adapter validates the subscription again and so brings about the next start().
 */
#include "user/autodelivery/auto_delivery_download.h"

#include <sys/stat.h>

#include "foundation/config/i_json_config.h"
#include "foundation/fileops/file_stat_unix.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/task_scheduler.h"
#include "user/portal/chosen_folders.h"
#include "user/portal/dv_download_transfer_config_rest_call.h"

namespace {

constexpr char kRestarts[] = "com.brevanto.interactivetransfer.engine.restarts";

}  // namespace

AutoDeliveryDownload::AutoDeliveryDownload(std::shared_ptr<DVUserSubscription> subscription,
                                           AutoDeliveryTiming timing)
    : AutoDeliveryTransferGenerator(std::move(subscription), timing, "AutoDeliveryDownload") {}

void AutoDeliveryDownload::start() {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug(logPrefix(), "Starting download with subscription: ",
                   subscription()->getPortalSubscriptionJson(), "id: ", getId());
  }
  // The adapter starts an existing generator again with the refreshed subscription, so a stop mark
  // left from before is cleared ahead of the queued pass.
  setStopped(false);
  post([](AutoDeliveryTransferGenerator& self) {
    auto& download = static_cast<AutoDeliveryDownload&>(self);
    try {
      download.createDownload();
    } catch (const std::exception& e) {
      // A pass that cannot go on still ends, so the next one comes.
      if (download.logger_->isEnabled(logger::ERROR))
        download.logger_->error(download.logPrefix(), "Download pass failed: ", e.what());
      // The exception can come from before or after subscribeTransferComplete(), so this also runs
      // when nothing was subscribed yet.
      download.unsubscribeTransferComplete();
      download.schedulePoll();
    }
  });
}

void AutoDeliveryDownload::shutdownNow() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "shutting down AutoDeliveryDownload");
  AutoDeliveryTransferGenerator::shutdownNow();
  std::string task;
  {
    // The id is swapped out under the lock and stopped after it is released, so the scheduler is
    // not called with pollMutex_ held. The swap leaves the member empty, so a second shutdown does
    // not stop the same task twice.
    std::lock_guard<std::mutex> lock(pollMutex_);
    task.swap(pollTaskId_);
  }
  stopTask(task);
}

void AutoDeliveryDownload::shutdownLater() {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "marked AutoDeliveryDownload for shutdown");
  AutoDeliveryTransferGenerator::shutdownLater();
}

// Local checks come before the portal call, and each early return schedules the poll first; a
// return without it would end the chain of passes.
void AutoDeliveryDownload::createDownload() {
  if (!isDestinationFolderAvailable()) {
    folderWasUnavailable_ = true;
    if (logger_->isEnabled(logger::INFO)) {
      logger_->info(logPrefix(), "Waiting ", transferFrequency(), " seconds before re-trying ...");
    }
    schedulePoll();
    return;
  }
  // What the user allowed or picked here for this subscription's downloads
  // travels as its grant: the client runs nothing else.
  const std::string id = subscription()->getAutoDeliveryId();
  TransferGrant grant;
  grant.direction = TransferDirection::download;
  grant.folder = ChosenFolders().downloadGrantFolder(id, getFolderPath().toString());
  grant.who = TransferGrant::For::subscription;
  grant.whom = id;
  if (grant.folder.empty()) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn(logPrefix(), "No download: nothing allowed or picked here takes ",
                    getFolderPath().toString());
    }
    schedulePoll();
    return;
  }
  const auto request = getTransferRequest();
  if (!request) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Not creating download transfer, transferRequest is null");
    schedulePoll();
    return;
  }
  if (request->hasNoFolderAccess()) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn(logPrefix(),
                    "Download autodelivery transfer deferred, portal-side configuration error "
                    "\"no.folder.access\". Verify autodelivery folders are present and valid");
    }
    schedulePoll();
    return;
  }
  request->setGrant(grant);
  request->setConfigValue(kRestarts, ioc::Container::get<IJsonConfig>()->getDownloadKavlRestarts());
  // The client lets it into a folder picked for this subscription only.
  request->setConfigValue(TransferConfigProperties::kAutoDeliveryId, id);
  // The flag outlives the pass that set it and is cleared only here, past all checks. Folder
  // missing in passes 1 and 2, back in pass 3 but no request from the portal, request in pass 4:
  // the event is reported once, in pass 4.
  if (folderWasUnavailable_) reportAnalyticsEvent("auto-delivery-reestablish-success");
  folderWasUnavailable_ = false;
  // Subscribed ahead of generate(), so that a transfer ending before the answer is handled is
  // still noticed.
  subscribeTransferComplete();
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "Creating download auto delivery transfer");
  std::weak_ptr<AutoDeliveryDownload> weak = weakSelf<AutoDeliveryDownload>();
  generate(request, [weak](std::shared_ptr<CommandResponse> answer) {
    if (const auto self = weak.lock()) self->handleGenerateResult(std::move(answer));
  });
}

std::shared_ptr<AutoDeliveryTransferRequest> AutoDeliveryDownload::getTransferRequest() {
  auto request = DVDownloadTransferConfigRestCall(subscription()).send();
  requestDvTransferId(request);
  return request;
}

// A null answer counts as a failure. On success no poll is scheduled here:
// handleTransferComplete() or onTransferLost() does that, so no new pass comes while the transfer
// runs.
void AutoDeliveryDownload::handleGenerateResult(std::shared_ptr<CommandResponse> answer) {
  if (answer && answer->status() == CommandStatus::ok) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Create and start transfer succeeded");
    watchTransfer();
    return;
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug(logPrefix(), "Create or start transfer failed. Waiting for next transfer");
  unsubscribeTransferComplete();
  schedulePoll();
}

void AutoDeliveryDownload::handleTransferComplete(const UserCommandMessage& message) {
  if (!isOwnTransferComplete(message)) return;
  unsubscribeTransferComplete();
  if (isRunning()) {
    schedulePoll();
  } else {
    // Once stopped there is no next pass to wait for, so the notice goes out at once instead of
    // after the period.
    notifyMonitorDone();
  }
}

void AutoDeliveryDownload::onTransferLost() {
  unsubscribeTransferComplete();
  if (isRunning()) {
    schedulePoll();
  } else {
    notifyMonitorDone();
  }
}

void AutoDeliveryDownload::schedulePoll() {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace(logPrefix(), "polling AutoDeliveryDownload...");
  std::weak_ptr<AutoDeliveryDownload> weak = weakSelf<AutoDeliveryDownload>();
  // The period counts from the end of a pass: with a frequency of 300, a transfer that took 1000
  // seconds is followed by the notice about 1300 seconds after it began. The weak pointer lets a
  // removed generator go, and its timer then does nothing.
  const std::string task =
      ioc::Container::get<TaskScheduler>()->scheduleTask(transferFrequency(), [weak] {
        if (const auto self = weak.lock()) self->notifyMonitorDone();
      });
  std::lock_guard<std::mutex> lock(pollMutex_);
  // Only the latest id is kept for shutdownNow() to stop, so a pass must schedule one poll at
  // most.
  pollTaskId_ = task;
}

bool AutoDeliveryDownload::isDestinationFolderAvailable() {
  const fileops::FilePath folder = getFolderPath();
  // A download lands in a real folder of its own, not through a link.
  struct stat status {};
  // lstat() describes a link itself, so a folder path that is a link to a writable directory fails
  // S_ISDIR and counts as unavailable. A missing path fails the first test, and status is then not
  // read.
  const bool available = ::lstat(folder.toString().c_str(), &status) == 0 &&
                         S_ISDIR(status.st_mode) && fileops::FileStatUnix(folder).isWritable();
  if (available) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug(logPrefix(), "Destination folder is available: ", folder.toString());
  } else if (logger_->isEnabled(logger::INFO)) {
    logger_->info(logPrefix(), "Destination folder is unavailable: ", folder.toString());
  }
  return available;
}
