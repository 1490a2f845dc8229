#pragma once
// Turns a stored token back into a running subscription without the page:
// at start for every token in the configuration, and after every pass of a
// subscription's generator. It asks the portal for the session behind the
// token and for the subscription's configuration, retries while the portal
// cannot be reached (for as long as the program runs, with growing pauses
// up to a cap, and at once when the network is back), removes tokens the
// portal rejects, and reports the outcome as "Subscription valid" (29) or
// "Subscription invalid" (30) on the command bus. The bus carries no token:
// its holders look it up by the auto-delivery id.
//
// Calls run on the caller's thread (the adapter's worker); retries on the
// task scheduler's. Held by a shared pointer; retries hold it weakly.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "net/httpclient/rest_response.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/autodelivery/auto_delivery_init_helper.h"
#include "user/autodelivery/auto_delivery_timing.h"
#include "user/autodelivery/portal_retries.h"

class AutoDeliveryInitLocal : public std::enable_shared_from_this<AutoDeliveryInitLocal> {
 public:
  explicit AutoDeliveryInitLocal(AutoDeliveryTiming timing = {});
  virtual ~AutoDeliveryInitLocal() = default;

  // The subscription holds its id and token; it is filled in place when the
  // portal answers at once.
  virtual void startValidation(std::shared_ptr<DVUserSubscription> subscription);
  // After a pass ("Auto Delivery monitor done"): reads the configuration
  // again when the token is still stored; otherwise ends the portal session
  // of `lastToken` (the one the pass ran with) and reports 30.
  void validateMonitorSubscription(const UserCommandMessage& command, const std::string& lastToken);
  // The network is back: every waiting retry, also the helper's, runs now.
  void retryNow();

 protected:
  void validateToken(std::shared_ptr<DVUserSubscription> subscription, unsigned attempt);
  void requestPortalSubscription(std::shared_ptr<DVUserSubscription> subscription,
                                 unsigned attempt);
  void handleTokenValidation(const std::shared_ptr<RestResponse>& response,
                             std::shared_ptr<DVUserSubscription> subscription, unsigned attempt);
  void handlePortalSubscription(const std::shared_ptr<RestResponse>& response,
                                std::shared_ptr<DVUserSubscription> subscription, unsigned attempt);
  // 401, 403, 404: the token goes, 30; otherwise `retry` later.
  void handleRestFailure(const std::shared_ptr<RestResponse>& response,
                         const std::shared_ptr<DVUserSubscription>& subscription, unsigned attempt,
                         std::function<void(AutoDeliveryInitLocal&, unsigned)> retry);
  virtual void publishEvent(const UserCommandMessage& message);

  std::shared_ptr<AutoDeliveryInitHelper> helper_;
  std::shared_ptr<PortalRetries> retries_;
  std::shared_ptr<logger::logger> logger_;
};
