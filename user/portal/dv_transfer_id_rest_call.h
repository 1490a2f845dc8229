#pragma once
// Asks the portal for the service transfer id of an auto-delivery download:
// a POST with the status "STARTING" to the transfers of the download's
// package, naming the portal's download in the query. The id addresses the
// transfer in every later status call. The auto-delivery generator keeps one
// call per subscription and sets each request before it sends, from one
// thread at a time.
//
// The body travels as the request document's "body" member and itself holds
// one member "body" with the call's values:
//   {"body": {"contentDelivery", "downloadId", "packageId", "portalId", "status"}}
//
// Every failure gives the empty id; nothing is thrown for HTTP or body
// errors, and nothing is retried.

#include <json/value.h>

#include <memory>
#include <string>

#include "net/httpclient/rest_call_info.h"
#include "net/httpclient/rest_response.h"
#include "requests/auto_delivery_transfer_request.h"
#include "user/portal/dovrane_svc_rest_call.h"

class DVTransferIdRestCall : public DovraneSvcRestCall {
 public:
  explicit DVTransferIdRestCall(std::shared_ptr<DVUserSubscription> subscription);

  // The service transfer id; the empty text when the portal gave none. A
  // request must have been set.
  virtual std::string send();
  // Call type 8, to ".../package/<packageId>/transfer?downloadId=<downloadId>
  // &skipQueueCheck=false". Throws PortalRequestRefused for a value the URL
  // cannot carry.
  virtual RestCallInfo buildRequest();
  virtual std::shared_ptr<RestResponse> post(const RestCallInfo& info);
  // "transferId" read as text when "result" is exactly "SUCCESS"; otherwise
  // the empty text (a WARN line with the "resultCode" for another "result").
  virtual std::string handleResponse(const std::string& answer);

  void setTransferRequest(std::shared_ptr<AutoDeliveryTransferRequest> request);
  // {"body": {the five values}}.
  Json::Value buildBody();

 private:
  std::shared_ptr<AutoDeliveryTransferRequest> request_;
  std::shared_ptr<logger::logger> logger_;
};
