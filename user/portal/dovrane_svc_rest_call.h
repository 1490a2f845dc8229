#pragma once
// The base of every portal call made for an auto-delivery subscription: the
// transfer configurations, the transfer id, the transfer's status and
// progress, its manifest. It binds a call to the subscription, supplies the
// subscription's header set and head object, and gives all these calls one
// answer to a failure: 401 and 403 mean the portal no longer accepts the
// subscription, which the rest of the program learns from the command bus
// (one "Subscription invalid" command per failed call); any other failure is
// only logged. Each derived call builds its own request and judges success.
//
// Calls run on their caller's thread and take no lock; a missing module in
// the registry throws std::out_of_range to the caller.

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/httpclient/i_http_client_adapter.h"
#include "net/httpclient/rest_response.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/portal/portal_request_refused.h"
#include "user/portal/portal_url.h"

class DovraneSvcRestCall {
 public:
  explicit DovraneSvcRestCall(std::shared_ptr<DVUserSubscription> subscription);
  virtual ~DovraneSvcRestCall() = default;

  // The header set of the subscription's token, from a builder made for
  // this call.
  virtual Json::Value getHeaders();
  // {"head": getHeaders()}.
  virtual Json::Value getHeadObject();
  // For an answer other than 200: 401 and 403 notify "Subscription invalid";
  // anything else (-1 included) is a TRACE line.
  virtual void handleFailure(const std::shared_ptr<RestResponse>& response);

  // ERROR "Auto-Delivery subscription is invalid", then command 30 with the
  // subscription's parameters on the command bus.
  void notifySubscriptionInvalid();

 protected:
  // The URL of the subscription's portal: "https://<label>.<server><version>
  // portal/<label>".
  PortalUrl portalUrl() const;
  // What `exchange` (which builds and sends a request) gives; a request
  // refused while it was built comes back as a call without an answer
  // (refusedResponse).
  std::shared_ptr<RestResponse> sendOrRefuse(
      const std::function<std::shared_ptr<RestResponse>()>& exchange) const;
  // Text from the portal or a request, as a log line may show it.
  static std::string masked(const std::string& text);
  static std::string masked(const Json::Value& value);

  static std::shared_ptr<IHttpClientAdapter> httpClient();

  std::shared_ptr<DVUserSubscription> subscription_;

 private:
  std::shared_ptr<logger::logger> logger_;
};
