#pragma once
// The portal calls that tell the portal how an auto-delivery transfer goes:
// it started (DVTransferStartRestCall), how its file progresses
// (DVTransferProgressRestCall), how it ended (DVPostTransferRestCall). Each is
// a PUT to the transfer of a package, addressed by the service transfer id
// that the request keeps; constructed with what it reports, sent once, then
// dropped. The outcome is only logged (401 and 403 also raise "Subscription
// invalid"); any answer other than 200 counts as a failure.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/httpclient/rest_call_info.h"
#include "requests/auto_delivery_transfer_request.h"
#include "user/portal/dovrane_svc_rest_call.h"

class DVTransferEventRestCall : public DovraneSvcRestCall {
 public:
  DVTransferEventRestCall(std::shared_ptr<DVUserSubscription> subscription,
                          std::shared_ptr<AutoDeliveryTransferRequest> request,
                          std::string protocol);

  virtual RestCallType getCallType() = 0;
  virtual std::string getStatus() = 0;
  // PUT with {"body": buildBody(), "head": the header set}. Throws
  // PortalRequestRefused for a value the URL cannot carry.
  virtual RestCallInfo buildRequest();
  // Every value a text: "contentDelivery", "packageId", "portalId" (the
  // portal's label), "protocol", "status", "transferId", "downloadId".
  virtual Json::Value buildBody();
  // The subscription's portal + "/package/<packageId>/transfer/<dvId>".
  virtual std::string getUrl();
  // With the body of a 200 answer: a TRACE line.
  virtual void handleResponse(const std::string& answer);

  void send();

 protected:
  // The URL of getUrl as the builder has it, to append to.
  PortalUrl transferUrl();

  std::shared_ptr<AutoDeliveryTransferRequest> request_;
  std::string protocol_;

 private:
  std::shared_ptr<logger::logger> logger_;
};
