#pragma once
// The generator of a DOWNLOAD subscription: each pass checks that the local
// folder is writable, asks the portal for a download of the subscribed
// portal folder and its transfer id, and has BrevantoClient run it into the
// folder. One transfer interval after the transfer ends (or after any reason
// not to transfer) the pass ends with "Auto Delivery monitor done", and the
// adapter starts the next. What was delivered before is in the exclusion
// list the request names, so BrevantoClient fetches only what is new.

#include <memory>
#include <string>

#include "user/autodelivery/auto_delivery_transfer_generator.h"

class AutoDeliveryDownload : public AutoDeliveryTransferGenerator {
 public:
  explicit AutoDeliveryDownload(std::shared_ptr<DVUserSubscription> subscription,
                                AutoDeliveryTiming timing = {});

  void start() override;
  // Also stops the pending poll.
  void shutdownNow() override;
  void shutdownLater() override;
  std::string getName() const override { return "AutoDeliveryDownload"; }

 protected:
  void handleTransferComplete(const UserCommandMessage& message) override;
  void handleGenerateResult(std::shared_ptr<CommandResponse> answer) override;
  std::string getAnalyticsLabel() const override { return "Auto delivery download"; }
  void onTransferLost() override;

  // The configured request (or a deferred one, or none), with its portal id.
  virtual std::shared_ptr<AutoDeliveryTransferRequest> getTransferRequest();
  // One pass, on the worker.
  virtual void createDownload();
  // The end of the pass, one transfer interval from now.
  virtual void schedulePoll();
  virtual bool isDestinationFolderAvailable();

 private:
  std::mutex pollMutex_;
  std::string pollTaskId_;
  bool folderWasUnavailable_ = false;  // only on the worker
};
