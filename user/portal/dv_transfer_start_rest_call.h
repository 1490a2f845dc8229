#pragma once
// Tells the portal that an auto-delivery transfer has started: status
// "STARTING", with the protocol of the transfer's pre-transfer event.

#include <memory>
#include <string>

#include "user/portal/dv_transfer_event_rest_call.h"

class DVTransferStartRestCall : public DVTransferEventRestCall {
 public:
  DVTransferStartRestCall(std::shared_ptr<DVUserSubscription> subscription,
                          std::shared_ptr<AutoDeliveryTransferRequest> request,
                          std::string protocol);

  // 11.
  RestCallType getCallType() override;
  std::string getStatus() override;

 private:
  std::shared_ptr<logger::logger> logger_;
};
