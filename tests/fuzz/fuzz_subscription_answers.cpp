// libFuzzer target for what the portal answers about a subscription: the
// configuration (the portal side) and the session refresh (the user's
// address), and for a subscription read back from the command bus.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "requests/subscription/dv_user_subscription.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::setLogLevel(logger::TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  DVUserSubscription subscription;
  subscription.setPortalSubscriptionFromJson(text);
  subscription.setUserInfoFromJson(text);
  subscription.isValid();
  subscription.getPortalSubscriptionJson();
  // Whatever was read travels on the bus and back without a fault.
  UserCommandMessage message = subscription.toCommandMessage(UserCommandType::SUBSCRIPTION_VALID);
  message.setParam("transferFrequency", text);
  DVUserSubscription back(message);
  back.isValid();
  return 0;
}
