#pragma once
// Whether auto-delivery is configured here, as the adapter reports it and the
// page's "getautodeliveryinfo" is answered from it.

#include <json/value.h>

#include <vector>

enum class AutoDeliveryConfigState { NOT_CONFIGURED = 0, CONFIGURING = 1, CONFIGURED = 2 };

// What reports the state: the auto-delivery adapter.
class AutoDeliveryStateSource {
 public:
  virtual ~AutoDeliveryStateSource() = default;
  // NOT_CONFIGURED without stored tokens; CONFIGURED (with the valid
  // subscriptions' {"autoDeliveryId", "emailAddress"} in `valid`) when every
  // held subscription is valid; CONFIGURING otherwise.
  virtual AutoDeliveryConfigState reportConfigurationState(std::vector<Json::Value>& valid) = 0;
};
