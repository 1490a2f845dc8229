#pragma once
// Whether auto-delivery is configured here, as the adapter reports it and the
// page's "getautodeliveryinfo" is answered from it.

#include <json/value.h>

#include <string>
#include <vector>

#include "user/messaging/session_message.h"

enum class AutoDeliveryConfigState { NOT_CONFIGURED = 0, CONFIGURING = 1, CONFIGURED = 2 };

// What reports the state: the auto-delivery adapter.
class AutoDeliveryStateSource {
 public:
  virtual ~AutoDeliveryStateSource() = default;
  // NOT_CONFIGURED without stored tokens; CONFIGURED (with the valid
  // subscriptions' {"autoDeliveryId", "emailAddress"} in `valid`) when every
  // held subscription is valid; CONFIGURING otherwise.
  virtual AutoDeliveryConfigState reportConfigurationState(std::vector<Json::Value>& valid) = 0;
  // The page or link session of `request` set up the subscription `id`
  // (what a link's session may be told of).
  virtual bool setUpBy(const MessagingService::SessionMessage& request, const std::string& id) {
    (void)request;
    (void)id;
    return false;
  }
};
