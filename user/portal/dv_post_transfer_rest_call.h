#pragma once
// Tells the portal how an auto-delivery transfer ended: its post-transfer
// event's outcome ("SUCCESS", "FAILURE", "CANCELLED") as the status
// "COMPLETED", "ERROR" or "CANCELLED" (the empty text for any other), with
// the file the transfer completed.

#include <memory>
#include <string>

#include "framework/process/app_events.h"
#include "user/portal/dv_transfer_event_rest_call.h"

class DVPostTransferRestCall : public DVTransferEventRestCall {
 public:
  DVPostTransferRestCall(std::shared_ptr<DVUserSubscription> subscription,
                         std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol,
                         std::shared_ptr<AppTransferEvent> event);

  // 12.
  RestCallType getCallType() override;
  std::string getStatus() override;
  // The base body and "completedFileIds" (the request's first file id; no
  // element when it has none), "fileNameCollisionsArray" null, "transferEta" "0".
  Json::Value buildBody() override;

 private:
  std::shared_ptr<logger::logger> logger_;
  std::shared_ptr<AppTransferEvent> event_;
};
