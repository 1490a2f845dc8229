/*
 * Applies portal answers to a subscription and ends portal sessions with retries. Both parse
 * methods fill the given object in place and return the same pointer, so a caller may ignore the
 * result. Ending a session is a loop: invalidateToken makes the call, handleInvalidateToken judges
 * the answer, and a failure schedules invalidateToken again with the next attempt number. The
 * object has to be owned by a shared_ptr, since a retry reaches it through weak_from_this.
 */
#include "user/autodelivery/auto_delivery_init_helper.h"

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "user/portal/dv_rest_client.h"

AutoDeliveryInitHelper::AutoDeliveryInitHelper(AutoDeliveryTiming timing)
    : retries_(std::make_shared<PortalRetries>(timing)),
      logger_(logger::getLogger("AutoDeliveryInitHelper")) {}

std::shared_ptr<DVUserSubscription> AutoDeliveryInitHelper::parseUserInfo(
    std::shared_ptr<DVUserSubscription> subscription, const std::string& body) {
  subscription->setUserInfoFromJson(body);
  if (subscription->getEmailAddress().empty()) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("User email is invalid or incomplete. Removing token from config file.");
    removeToken(subscription->getAutoDeliveryId());
  } else if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("token is valid");
  }
  return subscription;
}

std::shared_ptr<DVUserSubscription> AutoDeliveryInitHelper::parseUserSubscription(
    std::shared_ptr<DVUserSubscription> subscription, const std::string& body) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Received user subscription. Attempting to parse...");
  subscription->setPortalSubscriptionFromJson(body);
  if (subscription->isValid()) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("User subscription is complete");
  } else if (logger_->isEnabled(logger::ERROR)) {
    // Only logged here: the token is still stored on return, and
    // AutoDeliveryInitLocal::handlePortalSubscription removes it after its own isValid() check.
    logger_->error("User subscription is invalid or incomplete. Removing token from config file.");
  }
  return subscription;
}

void AutoDeliveryInitHelper::invalidateToken(std::shared_ptr<DVUserSubscription> subscription) {
  invalidateToken(std::move(subscription), 0);
}

void AutoDeliveryInitHelper::invalidateToken(std::shared_ptr<DVUserSubscription> subscription,
                                             unsigned attempt) {
  const auto response = ioc::Container::get<IDVRestClient>()->invalidateToken(subscription);
  handleInvalidateToken(response, std::move(subscription), attempt);
}

void AutoDeliveryInitHelper::handleInvalidateToken(const std::shared_ptr<RestResponse>& response,
                                                   std::shared_ptr<DVUserSubscription> subscription,
                                                   unsigned attempt) {
  const int status = response ? response->getStatusCode() : -1;
  // 401, 403 and 404 end the loop like 200, because the portal no longer accepts or knows the
  // token. A missing response counts as -1 and is retried, as a 503 is.
  if (status == 200 || status == 401 || status == 403 || status == 404) {
    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("token is invalidated successfully");
    return;
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("retrying to invalidate token for failed rest call");
  std::weak_ptr<AutoDeliveryInitHelper> weak = weak_from_this();
  // With a strong pointer a waiting retry would keep the helper alive; with the weak one it does
  // nothing once the helper is gone.
  retries_->schedule(attempt, [weak, subscription](unsigned next) {
    if (const auto self = weak.lock()) self->invalidateToken(subscription, next);
  });
}

void AutoDeliveryInitHelper::retryNow() { retries_->runNow(); }

void AutoDeliveryInitHelper::removeToken(const std::string& autoDeliveryId) {
  ioc::Container::get<IJsonConfig>()->removeToken(autoDeliveryId);
}
