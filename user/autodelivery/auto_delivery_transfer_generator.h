#pragma once
// The common part of the two auto-delivery generators (download polling and
// upload of a watched folder): one per subscription, kept by the adapter
// under the subscription's id. It has BrevantoClient create and start each
// transfer (the base), asks the portal for the transfer's id, makes the
// transfer's event handler, learns the end of its transfer from "Transfer
// completed" with its own id as requester, and ends every pass with "Auto
// Delivery monitor done", after which the adapter validates the
// subscription again and starts the generator for the next pass.
//
// Each generator has its own worker for its portal calls. A transfer whose
// events stop for a number of checks, one per transfer interval, is asked
// after at BrevantoClient ("query_transfer"): one it still runs is waited
// for (a slow transfer stays this pass's, so no pass starts beside it);
// one it does not know, or a BrevantoClient that does not answer (gone), is
// given up and the pass ends as after a transfer.
// Every log line begins with "ID-" and the first six characters of the
// generator's random id.
//
// Held by a shared pointer; the bus, the scheduler and the worker hold it
// only weakly.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/fileops/file_path.h"
#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "net/analytics/i_ga_reporter.h"
#include "requests/auto_delivery_transfer_request.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/autodelivery/auto_delivery_timing.h"
#include "user/autodelivery/subscription_worker.h"
#include "user/portal/base_transfer_generator.h"

class AutoDeliveryTransferGenerator : public BaseTransferGenerator {
 public:
  AutoDeliveryTransferGenerator(std::shared_ptr<DVUserSubscription> subscription,
                                AutoDeliveryTiming timing, const char* loggerName);
  ~AutoDeliveryTransferGenerator() override;

  // One pass; returns at once, the pass runs on the worker.
  virtual void start() = 0;
  // Leaves the bus and drops the pending command; the worker takes no more.
  virtual void shutdownNow();
  // Marks the generator stopped; a running transfer still ends its pass.
  virtual void shutdownLater();
  virtual std::string getName() const = 0;
  bool isRunning() const;

  // The 36-character random id; the requester id of its transfers.
  std::string getId() const { return id_; }
  const std::string& logPrefix() const { return logPrefix_; }
  void setStopped(bool stopped);
  void reportAnalyticsEvent(const std::string& action);

  // The subscription the next pass works with (a refreshed portal side).
  void updateSubscription(std::shared_ptr<DVUserSubscription> subscription);
  std::shared_ptr<DVUserSubscription> subscription() const;

  // Tests give a reporter; otherwise one is made on first use.
  void setAnalyticsReporter(std::shared_ptr<IGAReporter> reporter);

 protected:
  void registerEventHandler(const std::string& transferId,
                            std::shared_ptr<TransferRequest> request) override;
  std::shared_ptr<TransferEventHandler> createEventHandler(
      std::shared_ptr<TransferRequest> request) override;

  void subscribeTransferComplete();
  void unsubscribeTransferComplete();
  virtual void handleTransferComplete(const UserCommandMessage& message) = 0;
  // Whether a "Transfer completed" is this generator's running transfer's
  // (logged); ends the watch of it when it is.
  bool isOwnTransferComplete(const UserCommandMessage& message);
  void notifyMonitorDone();
  // Sets the portal's transfer id; nothing for no request or a deferred one.
  void requestDvTransferId(const std::shared_ptr<AutoDeliveryTransferRequest>& request);
  virtual void handleGenerateResult(std::shared_ptr<CommandResponse> answer) = 0;
  virtual std::string getAnalyticsLabel() const = 0;
  fileops::FilePath getFolderPath() const;
  std::uint32_t transferFrequency() const;

  // Runs the task on the generator's worker while the generator lives.
  void post(std::function<void(AutoDeliveryTransferGenerator&)> task);
  template <typename Derived>
  std::weak_ptr<Derived> weakSelf() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }

  // Watches the transfer that was just started; a transfer that stays
  // silent ends with onTransferLost.
  void watchTransfer();
  void endWatch();
  virtual void onTransferLost() = 0;
  // Stops a scheduled task of ours; an empty id does nothing.
  static void stopTask(const std::string& task);

  std::shared_ptr<logger::logger> logger_;
  const AutoDeliveryTiming timing_;
  std::shared_ptr<SubscriptionWorker> worker_ = std::make_shared<SubscriptionWorker>();

 private:
  void checkTransfer(std::uint64_t watch, std::uint64_t seen, unsigned silent);
  void onCheck(std::uint64_t watch, std::uint64_t seen, unsigned silent);
  void onQueryAnswer(std::uint64_t watch, std::uint64_t seen, unsigned quiet,
                     const std::string& transferId, const std::shared_ptr<CommandResponse>& answer);
  void giveUpTransfer(std::uint64_t watch, unsigned quiet, const std::string& transferId);

  const std::string id_;
  const std::string logPrefix_;
  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<DVUserSubscription> subscription_;
  std::optional<std::uint64_t> completeConnection_;
  std::shared_ptr<IGAReporter> reporter_;
  bool stopped_ = false;
  std::uint64_t watch_ = 0;  // the watched transfer's number; 0 for none
  std::uint64_t watches_ = 0;
  std::string watchedTransferId_;
  std::string lastTransferId_;      // the last transfer registered
  std::string finishedTransferId_;  // the last one completed or given up
  std::string watchTaskId_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};
