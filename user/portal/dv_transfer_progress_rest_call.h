#pragma once
// Tells the portal how the file of an auto-delivery transfer progresses: a
// PUT to the transfer's file (the request's first file id) with the bytes,
// rate and remaining time of one progress event.

#include <memory>
#include <string>

#include "framework/process/auto_delivery_progress_event.h"
#include "user/portal/dv_transfer_event_rest_call.h"

class DVTransferProgressRestCall : public DVTransferEventRestCall {
 public:
  DVTransferProgressRestCall(std::shared_ptr<DVUserSubscription> subscription,
                             std::shared_ptr<AutoDeliveryTransferRequest> request,
                             std::string protocol,
                             std::shared_ptr<ApplicationLayer::AutoDeliveryProgressEvent> progress);

  // 9.
  RestCallType getCallType() override;
  // "IN PROGRESS".
  std::string getStatus() override;
  // Its own body: "portalId" is the portal's id here, not its label;
  // "fileSize" a number; "rate" and "transferEta" (milliseconds) decimal texts.
  Json::Value buildBody() override;
  // The base URL + "/file/" + the first file id.
  std::string getUrl() override;
  void handleResponse(const std::string& answer) override;

 private:
  std::shared_ptr<logger::logger> logger_;
  std::shared_ptr<ApplicationLayer::AutoDeliveryProgressEvent> progress_;
};
