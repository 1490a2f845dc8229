// libFuzzer target for what the portal answers about a subscription: the
// configuration (the portal side) and the session refresh (the user's
// address), and for a subscription read back from the command bus: what was
// read arrives on the other side of the bus as it left.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "requests/subscription/dv_user_subscription.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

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
  const auto portal = subscription.getPortalSubscription();
  const std::string portalText = subscription.getPortalSubscriptionJson();
  check(portal->isValid() != portalText.empty());
  // Whatever was read travels on the bus and back unchanged.
  UserCommandMessage message = subscription.toCommandMessage(UserCommandType::SUBSCRIPTION_VALID);
  DVUserSubscription back(message);
  check(back.getPortalSubscription()->isValid() == portal->isValid());
  check(back.getPortalSubscriptionJson() == portalText);
  check(back.getEmailAddress() == subscription.getEmailAddress());
  check(back.getAutoDeliveryId() == subscription.getAutoDeliveryId());
  // A frequency that is no number is read as some number, without a fault.
  message.setParam("transferFrequency", text);
  DVUserSubscription(message).isValid();
  return 0;
}
