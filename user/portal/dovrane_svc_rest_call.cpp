/*
 * Joins a subscription to the request builder, the HTTP client and the command bus for the portal
 * calls that derive from it. The headers are built again from the subscription's token on every
 * request for them, so no copy of the token is kept here. A derived call can build and send inside
 * sendOrRefuse and hand an answer it does not accept to handleFailure.
 */
#include "user/portal/dovrane_svc_rest_call.h"

#include "foundation/module/i_event_notifier.h"
#include "foundation/module/ioc_container.h"
#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"
#include "user/portal/dv_rest_request_builder.h"

namespace {

constexpr std::int32_t kUnauthorized = 401;
constexpr std::int32_t kForbidden = 403;

}  // namespace

DovraneSvcRestCall::DovraneSvcRestCall(std::shared_ptr<DVUserSubscription> subscription)
    : subscription_(std::move(subscription)), logger_(logger::getLogger("DovraneSvcRestCall")) {}

Json::Value DovraneSvcRestCall::getHeaders() {
  return DVRestRequestBuilder().buildHeaders(subscription_->getToken());
}

Json::Value DovraneSvcRestCall::getHeadObject() {
  return DVRestRequestBuilder().buildHeadObject(subscription_->getToken());
}

// A refused request, which carries status -1, ends at the TRACE line: only 401 and 403 say
// something about the subscription itself.
void DovraneSvcRestCall::handleFailure(const std::shared_ptr<RestResponse>& response) {
  const std::int32_t status = response->getStatusCode();
  if (status == kForbidden || status == kUnauthorized) {
    notifySubscriptionInvalid();
    return;
  }
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Rest call failed with code: ", status);
}

void DovraneSvcRestCall::notifySubscriptionInvalid() {
  if (logger_->isEnabled(logger::ERROR)) logger_->error("Auto-Delivery subscription is invalid");
  const UserCommandMessage message =
      subscription_->toCommandMessage(UserCommandType::SUBSCRIPTION_INVALID);
  ioc::Container::get<IEventNotifier>()->notify(message);
}

PortalUrl DovraneSvcRestCall::portalUrl() const {
  return PortalUrl::portal(subscription_->getPortalSubscription()->getPortalUrl());
}

// The request has to be built inside `exchange`, or a refusal thrown while building it misses this
// catch. Other exceptions, such as std::out_of_range for a missing module, pass through to the
// caller.
std::shared_ptr<RestResponse> DovraneSvcRestCall::sendOrRefuse(
    const std::function<std::shared_ptr<RestResponse>()>& exchange) const {
  try {
    return exchange();
  } catch (const PortalRequestRefused& e) {
    return refusedResponse(e, *logger_);
  }
}

std::string DovraneSvcRestCall::masked(const std::string& text) {
  return secrets::maskJsonText(text);
}

std::string DovraneSvcRestCall::masked(const Json::Value& value) {
  return secrets::maskJsonText(json_forms::styled(value));
}

std::shared_ptr<IHttpClientAdapter> DovraneSvcRestCall::httpClient() {
  return ioc::Container::get<IHttpClientAdapter>();
}
