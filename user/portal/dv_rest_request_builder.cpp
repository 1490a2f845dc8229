/*
 * Assembles the head object that carries a session token and the complete requests of the three
 * account calls. Each account call starts in accountRequest, which sets the call type and puts the
 * result of buildHeaders under the head member, then adds its own URL on the account host. The
 * token is read from the subscription for each request, so a request carries the one held at that
 * moment. Nothing is sent here; the caller gets a RestCallInfo.
 */
#include "user/portal/dv_rest_request_builder.h"

#include "platform/linux_config_checker.h"
#include "platform/os_release.h"
#include "platform/version_checker_linux.h"
#include "user/portal/portal_rest_words.h"
#include "user/portal/portal_url.h"

DVRestRequestBuilder::DVRestRequestBuilder() : DVRestRequestBuilder(LinuxConfigChecker::create()) {}

DVRestRequestBuilder::DVRestRequestBuilder(std::shared_ptr<OSConfigInterface> osConfig)
    : osConfig_(std::move(osConfig)), logger_(logger::getLogger("DVRestRequestBuilder")) {}

std::string DVRestRequestBuilder::getAppVersion() {
  return VersionCheckerLinux().getCurrentVersion();
}

std::string DVRestRequestBuilder::getOsText() const {
  // The os-release name wins, and only it gets the prefix: "Debian 12" becomes "Linux Debian 12",
  // while the fallback text is used as it comes.
  const std::string name = platform::osReleaseName();
  return name.empty() ? osConfig_->getOsVersion() : "Linux " + name;
}

Json::Value DVRestRequestBuilder::buildHeaders(const std::string& token) {
  // Must run before the token is joined into a header, because a line break inside the value would
  // end that header and start another.
  checkHeaderValue("session token", token);
  Json::Value headers(Json::objectValue);
  headers[portal_rest::kAuthorization] = portal_rest::kTokenPrefix + token;
  headers[portal_rest::kUserAgent] = portal_rest::kAppName + getAppVersion() + " (" + getOsText() +
                                     " / " + osConfig_->getArchitecture() + ")";
  headers[portal_rest::kAccept] = portal_rest::kApplicationJson;
  return headers;
}

Json::Value DVRestRequestBuilder::buildHeadObject(const std::string& token) {
  Json::Value document(Json::objectValue);
  document[portal_rest::kHead] = buildHeaders(token);
  return document;
}

RestCallInfo DVRestRequestBuilder::accountRequest(
    const std::shared_ptr<DVUserSubscription>& subscription, RestCallType callType) {
  RestCallInfo info;
  info.callType = callType;
  info.headAndBody = buildHeadObject(subscription->getToken());
  return info;
}

RestCallInfo DVRestRequestBuilder::buildValidateTokenRequest(
    const std::shared_ptr<DVUserSubscription>& subscription) {
  RestCallInfo info = accountRequest(subscription, RestCallType::validateToken);
  info.url = PortalUrl::account().words(portal_rest::kSessionRefresh).text();
  return info;
}

RestCallInfo DVRestRequestBuilder::buildReadConfigurationRequest(
    const std::shared_ptr<DVUserSubscription>& subscription) {
  RestCallInfo info = accountRequest(subscription, RestCallType::readConfiguration);
  // The slash belongs to the fixed words, so the id follows directly: "a1" ends the path with
  // "app/config/a1".
  info.url = PortalUrl::account()
                 .words(std::string(portal_rest::kAppConfig) + "/")
                 .segment(subscription->getAutoDeliveryId())
                 .text();
  return info;
}

RestCallInfo DVRestRequestBuilder::buildInvalidateTokenRequest(
    const std::shared_ptr<DVUserSubscription>& subscription) {
  RestCallInfo info = accountRequest(subscription, RestCallType::invalidateToken);
  info.url = PortalUrl::account().words(portal_rest::kAuthSession).text();
  return info;
}
