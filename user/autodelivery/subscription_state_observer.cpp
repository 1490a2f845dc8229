#include "user/autodelivery/subscription_state_observer.h"

#include <functional>
#include <stdexcept>

#include "foundation/module/ioc_container.h"
#include "framework/link/brevanto_constants.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/autodelivery/subscription/dv_portal_subscription.h"
#include "user/messaging/message_formatter.h"
#include "user/messaging/msg_provider.h"

namespace {

using Listener = std::function<void(const std::string&, const std::vector<Json::Value>&)>;

std::shared_ptr<MsgProvider> provider() { return ioc::Container::find<MsgProvider>(); }

}  // namespace

SubscriptionStateObserver::SubscriptionStateObserver()
    : waiting_(std::make_shared<bv::qsk::BroadcastOnceSignal>()),
      log_(logger::getLogger("SubscriptionStateObserver")) {}

SubscriptionStateObserver::~SubscriptionStateObserver() { stop(); }

void SubscriptionStateObserver::stop() { waiting_->stop(); }

void SubscriptionStateObserver::subscribe() {
  const auto messaging = provider();
  if (!messaging) return;
  if (log_->isEnabled(logger::DEBUG))
    log_->debug("SUBSCRIBE ", brevanto_constants::kGetAutoDeliveryInfo, " in sub channel");
  messaging->subscribe(brevanto_constants::kGetAutoDeliveryInfo,
                       [this](const Request& request) { onRequest(request); });
}

void SubscriptionStateObserver::unsubscribe() {
  const auto messaging = provider();
  if (!messaging) return;
  if (log_->isEnabled(logger::DEBUG))
    log_->debug("UNSUBSCRIBE ", brevanto_constants::kGetAutoDeliveryInfo);
  messaging->unsubscribe(brevanto_constants::kGetAutoDeliveryInfo);
}

void SubscriptionStateObserver::onRequest(const Request& request) {
  if (log_->isEnabled(logger::DEBUG)) log_->debug("Received request message ", request.context);
  observe(request);
  publishState();
}

void SubscriptionStateObserver::observe(const Request& request) {
  waiting_->connect(
      Listener([this, request](const std::string& configured, const std::vector<Json::Value>& ids) {
        publishMessage(formatResponse(request, configured, ids));
      }));
}

void SubscriptionStateObserver::publishState() {
  const auto adapter = ioc::Container::find<AutoDeliveryAdapter>();
  if (!adapter) {
    if (log_->isEnabled(logger::ERROR))
      log_->error("No auto delivery adapter to ask for the state");
    return;
  }
  publishState(*adapter);
}

void SubscriptionStateObserver::publishState(AutoDeliveryAdapter& adapter) {
  std::vector<Json::Value> ids;
  const AutoDeliveryConfigState state = adapter.reportConfigurationState(ids);
  switch (state) {
    case AutoDeliveryConfigState::CONFIGURING: return;
    case AutoDeliveryConfigState::CONFIGURED: broadcastState("true", ids); return;
    default: broadcastState("false", ids);
  }
}

void SubscriptionStateObserver::broadcastState(const std::string& configured,
                                               const std::vector<Json::Value>& ids) {
  waiting_->broadcast(configured, ids);
}

void SubscriptionStateObserver::publishMessage(const Request& message) {
  if (const auto messaging = provider()) messaging->publish(message);
}

SubscriptionStateObserver::Request SubscriptionStateObserver::formatResponse(
    const Request& request, const std::string& configured, const std::vector<Json::Value>& ids) {
  // The adapter lists its subscriptions as objects; the page gets their ids.
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> held;
  for (const Json::Value& id : ids) {
    if (id.isObject()) {
      names.push_back(id.get(subscription_keys::kAutoDeliveryId, "").asString());
      if (id[subscription_keys::kHeld].isString())
        held.emplace_back(names.back(), id[subscription_keys::kHeld].asString());
    } else if (id.isString()) {
      names.push_back(id.asString());
    }
  }
  return MessageFormatter().formatAutoDeliveryInfoResponse(request, configured, names, held);
}
