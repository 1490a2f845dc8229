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
// The call, not the portal, decides what the transfer reads and writes: the
// direction is pinned (a download RECEIVEs into the subscription's folder,
// an upload SENDs from its watched folder), and an answer with any other
// member that would change the direction, the sources or the destination is
// refused with an ERROR line naming the member.
//
// Result of send: empty for no transfer (the reason is in the log); flagged
// (hasNoFolderAccess) for "no.folder.access"; otherwise a complete request.
// A call object may be sent any number of times, from one thread at a time.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_call_info.h"
#include "requests/auto_delivery_transfer_request.h"
#include "requests/transfer_direction.h"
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

  // The direction of this call's transfers.
  virtual TransferDirection direction() const = 0;

 protected:
  // The first member of the answer's "transferConfig" that would take the
  // transfer elsewhere than this call pins it, with its value; empty when
  // there is none.
  std::string refusedMember(const AutoDeliveryTransferRequest& request);

  // POST to the subscription's portal + `path` with the head object and `body`.
  RestCallInfo portalRequest(RestCallType callType, const std::string& path,
                             const Json::Value& body);

 private:
  std::shared_ptr<logger::logger> logger_;
};
