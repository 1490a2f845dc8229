/*
 * Turns a finished transfer's manifest into one POST and judges the answer. send runs the steps in
 * order: buildRequest wraps the manifest with the headers and addresses it by the ids in the
 * transfer request, post sends it, and the status picks handleSuccess or handleFailure.
 */
#include "user/portal/dv_manifest_rest_call.h"

#include "foundation/format/json_forms.h"
#include "user/portal/portal_rest_words.h"

namespace {

constexpr std::int32_t kOk = 200;

}  // namespace

DVManifestRestCall::DVManifestRestCall(std::shared_ptr<DVUserSubscription> subscription,
                                       std::shared_ptr<AutoDeliveryTransferRequest> request)
    : DovraneSvcRestCall(std::move(subscription)),
      request_(std::move(request)),
      logger_(logger::getLogger("DVManifestRestCall")) {}

void DVManifestRestCall::send(const std::string& manifest) {
  // Building happens inside the callable, so an id the URL refuses becomes a response with status
  // -1 and takes the handleFailure branch like a failed post.
  const auto response = sendOrRefuse([&] { return post(buildRequest(manifest)); });
  if (response->getStatusCode() == kOk) {
    handleSuccess(response->getBody());
  } else {
    handleFailure(response);
  }
}

RestCallInfo DVManifestRestCall::buildRequest(const std::string& manifest) {
  RestCallInfo info;
  info.callType = RestCallType::transferManifest;
  info.compressBody = true;
  info.headAndBody = parseManifest(manifest);
  // Fixed text goes in through words and the ids through segment: package "p1" and transfer "t1"
  // give "package/p1/transfer/t1/stat".
  info.url = portalUrl()
                 .words(portal_rest::kPackageSlash)
                 .segment(request_->getRootString(portal_rest::kPackageId))
                 .words(portal_rest::kTransferSlash)
                 .segment(request_->getDvId())
                 .words(portal_rest::kStat)
                 .text();
  return info;
}

std::shared_ptr<RestResponse> DVManifestRestCall::post(const RestCallInfo& info) {
  return httpClient()->sendPostMsg(info);
}

void DVManifestRestCall::handleSuccess(const std::string& answer) {}

Json::Value DVManifestRestCall::parseManifest(const std::string& manifest) {
  Json::Value document(Json::objectValue);
  document[portal_rest::kHead] = getHeaders();
  Json::Value body;
  // The read must stay the first operand: it fills `body`, and with the level check in front the
  // manifest would be left out whenever ERROR logging is off.
  if (!json_forms::read(manifest, body) && logger_->isEnabled(logger::ERROR)) {
    logger_->error("Failed to parse manifest: ", masked(manifest));
  }
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Transfer manifest rest call: ", masked(body));
  document[portal_rest::kBody] = body;
  return document;
}
