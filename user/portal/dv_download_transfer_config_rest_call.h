#pragma once
// The configuration of an auto-delivery download of the subscribed portal
// folder: POST "/share/download" on the portal's host with the portal and
// member folders. A successful answer's request downloads into the
// subscription's local folder and names the subscription's exclusion list,
// so files delivered before are not fetched again.

#include <json/value.h>

#include <memory>
#include <string>

#include "user/portal/dv_transfer_config_rest_call.h"

class DVDownloadTransferConfigRestCall : public DVTransferConfigRestCall {
 public:
  explicit DVDownloadTransferConfigRestCall(std::shared_ptr<DVUserSubscription> subscription);

  // Call type 1.
  RestCallInfo buildRequest() override;
  TransferDirection direction() const override { return TransferDirection::download; }
  // The engine's "destination_dir" and the root "manifest".
  void customizeRequest(AutoDeliveryTransferRequest& request) override;
  // The subscription's exclusion list file; empty when it has none.
  virtual std::string getExclusionListPath();

  // {"portalFolder", "memberFolderPath"}.
  Json::Value buildBody();

 private:
  std::shared_ptr<logger::logger> logger_;
};
