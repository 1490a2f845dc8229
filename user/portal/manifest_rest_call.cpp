#include "user/portal/manifest_rest_call.h"

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "foundation/format/json_forms.h"
#include "foundation/logging/secret_names.h"
#include "framework/link/secret_masker.h"
#include "net/httpclient/i_http_client_adapter.h"
#include "net/httpclient/outbound_endpoint.h"
#include "user/portal/portal_rest_words.h"
#include "user/portal/portal_url.h"

namespace {

std::string stringMember(const Json::Value& document, const char* key) {
  if (!document.isObject()) return {};
  const Json::Value& member = document[key];
  return member.isString() ? member.asString() : std::string();
}

}  // namespace

ManifestRestCall::ManifestRestCall() : logger_(logger::getLogger("ManifestRestCall")) {}

std::string ManifestRestCall::endpointOf(const Json::Value& manifest) {
  return stringMember(manifest, portal_rest::kManifestEndpoint);
}

std::shared_ptr<RestResponse> ManifestRestCall::send(const Json::Value& manifest) {
  const std::string endpoint = endpointOf(manifest);
  const std::string domain = ioc::Container::get<IJsonConfig>()->getRestServer();
  std::string refusal;
  if (!outbound_endpoint::isAllowed(endpoint, domain)) {
    refusal = "Refused manifest endpoint: not an https address in the portal domain " + domain;
  } else {
    try {
      checkHeaderValue("manifest token", stringMember(manifest, portal_rest::kManifestToken));
    } catch (const std::invalid_argument& e) {
      refusal = std::string("Refused manifest token: ") + e.what();
    }
  }
  if (!refusal.empty()) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error(refusal, ": ", secrets::shownUrl(endpoint));
    auto response = std::make_shared<RestResponse>();
    response->setBody(refusal);
    return response;
  }
  std::shared_ptr<RestResponse> response =
      ioc::Container::get<IHttpClientAdapter>()->sendPostMsg(buildRequest(manifest));
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("manifest response msg: ", secrets::maskJsonText(response->getBody()));
  }
  return response;
}

RestCallInfo ManifestRestCall::buildRequest(const Json::Value& manifest) {
  RestCallInfo info;
  info.callType = portal_call_type::kTransferManifest;
  info.headAndBody = buildHeadAndBody(manifest);
  info.url = endpointOf(manifest);
  info.compressBody = true;
  return info;
}

Json::Value ManifestRestCall::buildHeadAndBody(const Json::Value& manifest) {
  Json::Value head(Json::objectValue);
  head[portal_rest::kAuthorization] =
      portal_rest::kBearerPrefix + stringMember(manifest, portal_rest::kManifestToken);
  Json::Value document(Json::objectValue);
  document[portal_rest::kHead] = head;
  document[portal_rest::kBody] = manifest;
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("Transfer manifest rest call: ",
                   secrets::maskJsonText(json_forms::styled(document)));
  }
  return document;
}
