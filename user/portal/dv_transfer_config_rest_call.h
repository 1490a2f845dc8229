#pragma once
// The two portal calls that hand out an auto-delivery transfer's
// configuration before it starts: a download of the subscribed portal folder
// (DVDownloadTransferConfigRestCall) or an upload of local files into it
// (DVUploadTransferConfigRestCall). Both POST to the portal's own host and
// turn a successful answer into a request ready for the transfer generator,
// with manifest generation on and the subscription's local folder written
// in. An answer that refuses the transfer for lack of folder access becomes
// a request flagged for it, so auto-delivery can defer instead of failing.
//
// Result of send: empty for no transfer (the reason is in the log); flagged
// (hasNoFolderAccess) for "no.folder.access"; otherwise a complete request.
// A call object may be sent any number of times, from one thread at a time.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_call_info.h"
#include "requests/auto_delivery_transfer_request.h"
#include "user/portal/dovrane_svc_rest_call.h"

class DVTransferConfigRestCall : public DovraneSvcRestCall {
 public:
  explicit DVTransferConfigRestCall(std::shared_ptr<DVUserSubscription> subscription);

  virtual std::shared_ptr<AutoDeliveryTransferRequest> send();
  // Throws PortalRequestRefused for a portal label it cannot address.
  virtual RestCallInfo buildRequest() = 0;
  // Writes what the kind of call adds to a successful answer's request.
  virtual void customizeRequest(AutoDeliveryTransferRequest& request) = 0;
  virtual std::shared_ptr<AutoDeliveryTransferRequest> handleResponse(const std::string& answer);

  // "result" is exactly "SUCCESS"; any other "result" is logged at WARN
  // with the "resultCode".
  bool isSuccess(const std::string& answer);
  // "resultCode" is exactly "no.folder.access".
  bool isNoFolderAccess(const std::string& answer);

 protected:
  // POST to the subscription's portal + `path` with the head object and `body`.
  RestCallInfo portalRequest(int callType, const std::string& path, const Json::Value& body);

 private:
  std::shared_ptr<logger::logger> logger_;
};
