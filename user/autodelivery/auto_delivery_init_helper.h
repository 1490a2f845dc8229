#pragma once
// The steps that the set-up from the page and the start-up from stored
// tokens share: reading the user's address from the portal's session answer
// and the subscription from its configuration answer, ending a token's
// portal session (retried for as long as the program runs, with growing
// pauses up to a cap), and removing a token from the configuration. Keeps no state.
//
// Collaborators come from the module registry at each use: the portal
// account client, the configuration and the task scheduler. Held by a
// shared pointer; a retry holds it only weakly.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "net/httpclient/rest_response.h"
#include "requests/subscription/dv_user_subscription.h"
#include "user/autodelivery/auto_delivery_timing.h"
#include "user/autodelivery/portal_retries.h"

class AutoDeliveryInitHelper : public std::enable_shared_from_this<AutoDeliveryInitHelper> {
 public:
  explicit AutoDeliveryInitHelper(AutoDeliveryTiming timing = {});
  virtual ~AutoDeliveryInitHelper() = default;

  // Sets the address; an answer without one removes the stored token.
  virtual std::shared_ptr<DVUserSubscription> parseUserInfo(
      std::shared_ptr<DVUserSubscription> subscription, const std::string& body);
  // Sets the portal side (cleared when the answer is no subscription).
  virtual std::shared_ptr<DVUserSubscription> parseUserSubscription(
      std::shared_ptr<DVUserSubscription> subscription, const std::string& body);
  // Ends the token's portal session; an answer other than 200, 401, 403 or
  // 404 is retried.
  virtual void invalidateToken(std::shared_ptr<DVUserSubscription> subscription);
  virtual void removeToken(const std::string& autoDeliveryId);
  // The network is back: the waiting retries run now.
  void retryNow();

 protected:
  void invalidateToken(std::shared_ptr<DVUserSubscription> subscription, unsigned attempt);
  void handleInvalidateToken(const std::shared_ptr<RestResponse>& response,
                             std::shared_ptr<DVUserSubscription> subscription, unsigned attempt);

  std::shared_ptr<PortalRetries> retries_;
  std::shared_ptr<logger::logger> logger_;
};
