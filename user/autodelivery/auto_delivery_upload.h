#pragma once
// The generator of an UPLOAD subscription: it watches the subscription's
// local folder through a hot-folder queue and uploads each batch of complete
// new files it hands over; at its first start it uploads the folder's
// content once ("first-time sync"). One upload runs at a time: a batch
// offered meanwhile is refused and stays queued. Every transfer, and every
// failure to start one, ends the pass with "Auto Delivery monitor done"; the
// adapter's next start hands over what was queued meanwhile.
//
// A folder that is not there at start is tried again one transfer interval
// later; a start after shutdownLater watches the folder again, nothing after
// shutdownNow does (a pass still under way then, or one that a late answer
// starts, finds it over). Only paths inside the folder (links resolved) are
// ever sent.
//
// What went is recorded (DeliveredFiles): a file is sent once for each
// version of it, across rescans of the folder and restarts of the program.
// A batch sends only its files not sent before; a completed transfer makes
// its files delivered, any other end leaves them to be sent again by the
// next look through the folder or the next change to them. The
// first start syncs the folder only when nothing was ever delivered from
// it; otherwise the monitor's look through the folder finds what is new.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "user/autodelivery/auto_delivery_transfer_generator.h"
#include "user/autodelivery/delivered_files.h"
#include "user/autodelivery/hot_folder_queue.h"

class AutoDeliveryUpload : public AutoDeliveryTransferGenerator {
 public:
  using QueueFactory = std::function<std::shared_ptr<HotFolderQueue>()>;

  // `makeQueue` makes the folder's queue at the first start (a watching one
  // in the program, a plain queue in tests that hand batches in).
  explicit AutoDeliveryUpload(std::shared_ptr<DVUserSubscription> subscription,
                              AutoDeliveryTiming timing = {}, QueueFactory makeQueue = nullptr);

  void start() override;
  void shutdownNow() override;
  void shutdownLater() override;
  std::string getName() const override { return "AutoDeliveryUpload"; }

  // The hot folder's transfer callback: true when it took the batch.
  virtual bool uploadFiles(const std::vector<fileops::FilePath>& batch, bool force);
  // Null before the first start with an available folder.
  std::shared_ptr<HotFolderQueue> hotFolder() const;
  const std::shared_ptr<DeliveredFiles>& delivered() const { return delivered_; }

 protected:
  void handleTransferComplete(const UserCommandMessage& message) override;
  void handleGenerateResult(std::shared_ptr<CommandResponse> answer) override;
  std::string getAnalyticsLabel() const override { return "Auto delivery upload"; }
  void onTransferLost() override;

  // Generates the transfer and waits for its answers (the timing's bound).
  virtual bool createTransferwithPromise(std::shared_ptr<AutoDeliveryTransferRequest> request);
  virtual std::shared_ptr<AutoDeliveryTransferRequest> getTransferRequest(
      const std::vector<fileops::FilePath>& batch);
  virtual bool isUploadFolderAvailable();
  virtual bool hasFilesToSync();

  bool isLastTransferComplete() const { return !transferInProgress_; }
  void clearTransferInProgress() { transferInProgress_.exchange(false); }
  bool setTransferInProgress() { return transferInProgress_.exchange(true); }

 private:
  // On the worker.
  void startPass();
  void firstTimeSync(const std::shared_ptr<HotFolderQueue>& queue);
  void scheduleFolderRetry();
  // Both shutdowns: no folder retry, no watching, no callback.
  void stopWatching();
  // The batch's paths that lie inside the folder (resolved), links resolved,
  // and whose names the portal's requests can carry.
  std::vector<fileops::FilePath> insideFolder(const std::vector<fileops::FilePath>& batch,
                                              const std::string& folder);
  // Configures and starts the upload of `files` (the transfer of `entries`).
  bool startUpload(const std::vector<fileops::FilePath>& files,
                   const std::vector<DeliveredFiles::Entry>& entries);
  std::vector<DeliveredFiles::Entry> takeInFlight();
  // A started transfer of `entries` ended without delivering them.
  void notDelivered(const std::vector<DeliveredFiles::Entry>& entries);

  QueueFactory makeQueue_;
  mutable std::mutex queueMutex_;
  std::shared_ptr<HotFolderQueue> hotFolder_;
  std::string retryTaskId_;
  std::vector<DeliveredFiles::Entry> inFlight_;  // the running transfer's; under queueMutex_
  // The paths already told as not sent for their name; on the worker.
  std::unordered_set<std::string> namesTold_;
  const std::shared_ptr<DeliveredFiles> delivered_;
  std::atomic<bool> transferInProgress_{false};
  // A pass's start of the watching against a shutdown's stop of it, so the
  // watching never begins again behind a shutdown's back.
  std::mutex watchMutex_;
  std::atomic<bool> ended_{false};  // shutdownNow: for good
};
