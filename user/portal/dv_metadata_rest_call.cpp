/*
 * Sends file metadata with a PUT whose address and token come from the page's message, not from a
 * stored subscription. send calls buildRequest, which has buildHeadAndBody make the document and
 * then composes the URL; only a complete request reaches the HTTP client.
 */
#include "user/portal/dv_metadata_rest_call.h"

#include "foundation/module/ioc_container.h"
#include "foundation/format/json_forms.h"
#include "foundation/format/secret_masker.h"
#include "net/httpclient/i_http_client_adapter.h"
#include "user/portal/dv_rest_request_builder.h"
#include "user/portal/portal_request_refused.h"
#include "user/portal/portal_rest_words.h"
#include "user/portal/portal_url.h"

namespace {

constexpr char kPortalUrl[] = "portalurl";
constexpr char kEndpoint[] = "endpoint";
constexpr char kToken[] = "token";

}  // namespace

DVMetadataRestCall::DVMetadataRestCall() : logger_(logger::getLogger("DVMetadataRestCall")) {}

std::shared_ptr<RestResponse> DVMetadataRestCall::send(const Json::Value& metadata,
                                                       const Json::Value& message) {
  const RestCallInfo info = buildRequest(metadata, message);
  return ioc::Container::get<IHttpClientAdapter>()->sendPutMsg(info);
}

RestCallInfo DVMetadataRestCall::buildRequest(const Json::Value& metadata,
                                              const Json::Value& message) {
  // Read ahead of the try, whose catch takes only PortalRequestRefused: a value of the wrong type
  // leaves as the JSON library's exception, without the ERROR line below.
  const std::string label = message[kPortalUrl].asString();
  const std::string endpoint = message[kEndpoint].asString();
  RestCallInfo info;
  info.callType = RestCallType::metadata;
  try {
    // The document is built and traced before the URL, so a request refused for its label or
    // endpoint still leaves its masked text at TRACE.
    info.headAndBody = buildHeadAndBody(metadata, message);
    if (logger_->isEnabled(logger::TRACE)) {
      logger_->trace("metadata request",
                     secrets::maskJsonText(json_forms::styled(info.headAndBody)));
    }
    // The endpoint may hold several segments, so it goes through path: "files/meta" ends the URL
    // with "/REST/v5.0/files/meta".
    info.url = PortalUrl::portalV5(label).path(endpoint).text();
  } catch (const PortalRequestRefused& e) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("Metadata request refused: ", e.what());
    // Thrown on rather than turned into a response, so the caller of send has to catch a refusal
    // as well as judge the status.
    throw;
  }
  return info;
}

Json::Value DVMetadataRestCall::buildHeadAndBody(const Json::Value& metadata,
                                                 const Json::Value& message) {
  Json::Value document(Json::objectValue);
  document[portal_rest::kHead] = DVRestRequestBuilder().buildHeaders(message[kToken].asString());
  document[portal_rest::kBody] = metadata;
  return document;
}
