#pragma once
// Reports a finished auto-delivery transfer's manifest to the portal: POST
// the manifest, gzip-compressed, to the transfer's "stat" resource under its
// package and service transfer id. Made for one finished transfer, sent once
// from one thread, then dropped; a failure is only logged (401 and 403 also
// raise "Subscription invalid"), the manifest is neither kept nor retried.

#include <json/value.h>

#include <memory>
#include <string>

#include "net/httpclient/rest_call_info.h"
#include "net/httpclient/rest_response.h"
#include "requests/auto_delivery_transfer_request.h"
#include "user/portal/dovrane_svc_rest_call.h"

class DVManifestRestCall : public DovraneSvcRestCall {
 public:
  DVManifestRestCall(std::shared_ptr<DVUserSubscription> subscription,
                     std::shared_ptr<AutoDeliveryTransferRequest> request);

  // Call type 10, body compressed, to ".../package/<packageId>/transfer/<dvId>/stat".
  // Throws PortalRequestRefused for a label or id it cannot address.
  virtual RestCallInfo buildRequest(const std::string& manifest);
  virtual std::shared_ptr<RestResponse> post(const RestCallInfo& info);
  // Does nothing.
  virtual void handleSuccess(const std::string& answer);

  void send(const std::string& manifest);
  // {"head": the header set, "body": the manifest read as JSON (what the
  // reader made of it when it is not JSON, logged at ERROR)}.
  Json::Value parseManifest(const std::string& manifest);

 private:
  std::shared_ptr<AutoDeliveryTransferRequest> request_;
  std::shared_ptr<logger::logger> logger_;
};
