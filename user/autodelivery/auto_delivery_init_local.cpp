/*
 * Checks a stored token with two portal calls and publishes the outcome. validateToken asks for
 * the session, and once an address has been read from the answer requestPortalSubscription asks
 * for the configuration. Each passes its response to a handle method that moves on, gives up or
 * has the same call retried through handleRestFailure. validateMonitorSubscription joins at the
 * second call when a token is stored. Retries work on copies, so an outcome reached by a retry
 * shows in the published event and not in the caller's object.
 */
#include "user/autodelivery/auto_delivery_init_local.h"

#include "foundation/config/i_json_config.h"
#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "user/portal/dv_rest_client.h"

namespace {

constexpr int kOk = 200;

int statusOf(const std::shared_ptr<RestResponse>& response) {
  // A missing response becomes -1, which is no HTTP status, so it takes the retry branch of
  // handleRestFailure.
  return response ? response->getStatusCode() : -1;
}

// What a retry starts from: id, token and address as they are now.
std::shared_ptr<DVUserSubscription> retryCopy(const DVUserSubscription& subscription) {
  return std::make_shared<DVUserSubscription>(subscription);
}

}  // namespace

AutoDeliveryInitLocal::AutoDeliveryInitLocal(AutoDeliveryTiming timing)
    : helper_(std::make_shared<AutoDeliveryInitHelper>(timing)),
      retries_(std::make_shared<PortalRetries>(timing)),
      logger_(logger::getLogger("AutoDeliveryInitLocal")) {}

void AutoDeliveryInitLocal::startValidation(std::shared_ptr<DVUserSubscription> subscription) {
  validateToken(std::move(subscription), 0);
}

void AutoDeliveryInitLocal::validateToken(std::shared_ptr<DVUserSubscription> subscription,
                                          unsigned attempt) {
  const auto response = ioc::Container::get<IDVRestClient>()->validateToken(subscription);
  handleTokenValidation(response, std::move(subscription), attempt);
}

void AutoDeliveryInitLocal::handleTokenValidation(const std::shared_ptr<RestResponse>& response,
                                                  std::shared_ptr<DVUserSubscription> subscription,
                                                  unsigned attempt) {
  if (statusOf(response) != kOk) {
    handleRestFailure(
        response, subscription, attempt,
        [copy = retryCopy(*subscription)](AutoDeliveryInitLocal& self, unsigned next) {
          // The call and the parse steps after it write into the object they get, so each run
          // starts from a new copy and the captured one stays as it was at the failure.
          self.validateToken(std::make_shared<DVUserSubscription>(*copy), next);
        });
    return;
  }
  helper_->parseUserInfo(subscription, response->getBody());
  if (subscription->getEmailAddress().empty()) {
    helper_->removeToken(subscription->getAutoDeliveryId());
    publishEvent(subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_INVALID));
    return;
  }
  // The attempt count starts again at 0: pauses that grew while the session call failed do not
  // carry over to the configuration call.
  requestPortalSubscription(std::move(subscription), 0);
}

void AutoDeliveryInitLocal::requestPortalSubscription(
    std::shared_ptr<DVUserSubscription> subscription, unsigned attempt) {
  const auto response = ioc::Container::get<IDVRestClient>()->readConfiguration(subscription);
  handlePortalSubscription(response, std::move(subscription), attempt);
}

void AutoDeliveryInitLocal::handlePortalSubscription(
    const std::shared_ptr<RestResponse>& response, std::shared_ptr<DVUserSubscription> subscription,
    unsigned attempt) {
  if (statusOf(response) != kOk) {
    handleRestFailure(
        response, subscription, attempt,
        [copy = retryCopy(*subscription)](AutoDeliveryInitLocal& self, unsigned next) {
          // Resumes at the configuration call. The session answer was already accepted, and the
          // address read from it travels in the copy.
          self.requestPortalSubscription(std::make_shared<DVUserSubscription>(*copy), next);
        });
    return;
  }
  helper_->parseUserSubscription(subscription, response->getBody());
  if (subscription->isValid()) {
    publishEvent(subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_VALID));
    return;
  }
  // parseUserSubscription leaves the token stored, so it is removed here. Ending the portal
  // session may go on in the helper's retries; the event does not wait for that.
  helper_->removeToken(subscription->getAutoDeliveryId());
  helper_->invalidateToken(subscription);
  publishEvent(subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_INVALID));
}

void AutoDeliveryInitLocal::handleRestFailure(
    const std::shared_ptr<RestResponse>& response,
    const std::shared_ptr<DVUserSubscription>& subscription, unsigned attempt,
    std::function<void(AutoDeliveryInitLocal&, unsigned)> retry) {
  const int status = statusOf(response);
  // A 403, for example, removes the token and reports the subscription invalid at once. A 503 or a
  // missing response (-1) goes on to the retry below, and nothing is published until a later
  // attempt settles the matter.
  if (status == 401 || status == 403 || status == 404) {
    if (logger_->isEnabled(logger::ERROR)) {
      logger_->error(
          "Auto-Delivery user is either unauthorized or config not found. Removing token from "
          "config file. response code =",
          status);
    }
    helper_->removeToken(subscription->getAutoDeliveryId());
    publishEvent(subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_INVALID));
    return;
  }
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("retrying failed rest call");
  std::weak_ptr<AutoDeliveryInitLocal> weak = weak_from_this();
  // Id and token are copied as they were at the failure, so that the retry can compare them with
  // what the configuration holds when it runs.
  retries_->schedule(
      attempt, [weak, retry = std::move(retry), id = subscription->getAutoDeliveryId(),
                token = subscription->getToken()](unsigned next) {
        const auto self = weak.lock();
        if (!self) return;
        // Ended by the page meanwhile: not brought back by a late answer.
        if (ioc::Container::get<IJsonConfig>()->getToken(id) != token) {
          if (self->logger_->isEnabled(logger::DEBUG))
            self->logger_->debug("not retrying: the token of ", id, " is no longer stored");
          return;
        }
        retry(*self, next);
      });
}

void AutoDeliveryInitLocal::retryNow() {
  retries_->runNow();
  helper_->retryNow();
}

void AutoDeliveryInitLocal::validateMonitorSubscription(const UserCommandMessage& command,
                                                        const std::string& lastToken) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("validate Monitor Subscription: ",
                   command.getParam(user_command_params::kRequesterId));
  }
  auto subscription = std::make_shared<DVUserSubscription>(command);
  const std::string stored =
      ioc::Container::get<IJsonConfig>()->getToken(subscription->getAutoDeliveryId());
  if (!stored.empty()) {
    // The stored token is used even when it differs from lastToken.
    subscription->setToken(stored);
    requestPortalSubscription(std::move(subscription), 0);
    return;
  }
  // Set before the call below, so that the subscription handed to invalidateToken carries the
  // token whose session is to end. With an empty lastToken there is no session to end, but the
  // invalid event still goes out.
  subscription->setToken(lastToken);
  if (!lastToken.empty()) helper_->invalidateToken(subscription);
  publishEvent(subscription->toCommandMessage(UserCommandType::SUBSCRIPTION_INVALID));
}

void AutoDeliveryInitLocal::publishEvent(const UserCommandMessage& message) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("publish event: ", UserCommandMessage::typeName(message.getType()));
  ioc::Container::get<IEventNotifier>()->notify(message);
}
