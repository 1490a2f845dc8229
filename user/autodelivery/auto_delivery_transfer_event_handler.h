#pragma once
// Follows one auto-delivery transfer from BrevantoClient's first event to its
// manifest: reports its start, its file progress and its end to the portal,
// shows progress and the end in the menu (command bus), posts the manifest,
// records a download's delivered files in the subscription's exclusion list,
// and tells the generator that made the transfer that it is over ("Transfer
// completed" with the generator's id as "requesterid").
//
// Events arrive on the link's thread; the portal calls they cause run, in
// event order, on the subscription's worker, so a slow portal holds up
// neither the link nor the bus. A manifest the portal did not take is not
// deleted: it goes to the manifest queue when it names an endpoint of its
// own, else it stays where BrevantoClient wrote it (logged).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "requests/auto_delivery_transfer_request.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/autodelivery/subscription_worker.h"
#include "user/portal/transfer_event_handler.h"

class AutoDeliveryTransferEventHandler
    : public TransferEventHandler,
      public std::enable_shared_from_this<AutoDeliveryTransferEventHandler> {
 public:
  // `activity` counts the events seen, for the generator's check that the
  // transfer still lives; `worker` runs the portal calls.
  AutoDeliveryTransferEventHandler(std::shared_ptr<AutoDeliveryTransferRequest> request,
                                   std::shared_ptr<DVUserSubscription> subscription,
                                   std::string requesterId,
                                   std::shared_ptr<SubscriptionWorker> worker,
                                   std::shared_ptr<std::atomic<std::uint64_t>> activity);

  void handleEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  void handleProgressEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  void handleFinalMetadataEvent(std::shared_ptr<AppTransferEventIdentifier> event) override;
  void handlePreFileEvent(std::shared_ptr<AppTransferEvent> event) override;
  void handlePreTransferEvent(std::shared_ptr<AppTransferEvent> event) override;
  void handlePostTransferEvent(std::shared_ptr<AppTransferEvent> event) override;

  std::string getTypeName() const override { return "AutoDeliveryTransferEventHandler"; }
  std::shared_ptr<TransferRequest> getTransferRequest() const override { return request_; }
  // "AD_" and the portal's transfer id.
  std::string getId() const override;
  std::string getExternalId() const override;
  std::string autoDeliveryId() const override { return subscription_->getAutoDeliveryId(); }

  // Replaces the exclusion list, for a DOWNLOAD subscription only.
  virtual void writeExclusionList(const std::string& text);
  // Posts the manifest: true when the portal took it.
  virtual bool sendManifest(const std::string& text);

  // The list to record from a manifest's text: every file of a completed
  // transfer, only those delivered ("SUCCESS") or already there ("SKIPPED")
  // of any other; as styled JSON, empty when there is none or the text is no
  // manifest.
  static std::string extractExclusionFiles(const std::string& manifestText);

 private:
  // Runs on the worker.
  void finishTransfer(const std::string& manifestPath, std::shared_ptr<ManifestObject> manifest,
                      const std::string& transferId);
  void keepManifest(const std::string& manifestPath, const ManifestObject& manifest);
  void reportCompletionStatus(const std::string& text, const std::string& transferId);
  // "Transfer completed", saying whether the manifest says so.
  void notifyTransferComplete(const std::string& transferId, bool completed);
  void post(std::function<void()> task);

  std::string protocol_;
  std::string currentFile_;
  std::shared_ptr<AutoDeliveryTransferRequest> request_;
  std::shared_ptr<DVUserSubscription> subscription_;
  const std::string requesterId_;
  std::shared_ptr<SubscriptionWorker> worker_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_;
  std::shared_ptr<logger::logger> logger_;
};
