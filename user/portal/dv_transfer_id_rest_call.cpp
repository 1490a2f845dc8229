/*
 * Asks the portal for the service transfer id of a download. setTransferRequest has to come before
 * send, because the request pointer starts out null and both buildRequest and buildBody read the
 * package and download ids through it. send posts the request and lets handleResponse pick the id
 * out of a 200 answer. A failed status, an unreadable body or a result other than success ends in
 * the empty text, so callers need to test for that alone.
 */
#include "user/portal/dv_transfer_id_rest_call.h"

#include <exception>

#include "foundation/format/json_forms.h"
#include "user/portal/portal_rest_words.h"

namespace {

constexpr std::int32_t kOk = 200;

}  // namespace

DVTransferIdRestCall::DVTransferIdRestCall(std::shared_ptr<DVUserSubscription> subscription)
    : DovraneSvcRestCall(std::move(subscription)),
      logger_(logger::getLogger("DVTransferIdRestCall")) {}

void DVTransferIdRestCall::setTransferRequest(
    std::shared_ptr<AutoDeliveryTransferRequest> request) {
  // The request stays set after a send, so sending again without a new one asks for the same
  // download.
  request_ = std::move(request);
}

std::string DVTransferIdRestCall::send() {
  // Sending goes through the virtual post, so an override can replace the transport while building
  // and answer handling stay the same.
  const auto response = sendOrRefuse([this] { return post(buildRequest()); });
  if (response->getStatusCode() != kOk) {
    handleFailure(response);
    return {};
  }
  return handleResponse(response->getBody());
}

RestCallInfo DVTransferIdRestCall::buildRequest() {
  RestCallInfo info;
  info.headAndBody[portal_rest::kBody] = buildBody();
  info.headAndBody[portal_rest::kHead] = getHeaders();
  // The download id in the query is read from the same root member as the one in the body, so the
  // two agree.
  info.url = portalUrl()
                 .words(portal_rest::kPackageSlash)
                 .segment(request_->getRootString(portal_rest::kPackageId))
                 .words(portal_rest::kTransfer)
                 .query(portal_rest::kDownloadId, request_->getRootString(portal_rest::kDownloadId))
                 .query(portal_rest::kSkipQueueCheck, portal_rest::kFalse)
                 .text();
  info.callType = RestCallType::transferId;
  return info;
}

std::shared_ptr<RestResponse> DVTransferIdRestCall::post(const RestCallInfo& info) {
  return httpClient()->sendPostMsg(info);
}

Json::Value DVTransferIdRestCall::buildBody() {
  Json::Value body(Json::objectValue);
  body[portal_rest::kContentDelivery] = portal_rest::kVelquinard;
  body[portal_rest::kDownloadId] = request_->getRootString(portal_rest::kDownloadId);
  body[portal_rest::kPackageId] = request_->getRootString(portal_rest::kPackageId);
  body[portal_rest::kPortalId] = subscription_->getPortalSubscription()->getPortalUrl();
  body[portal_rest::kStatus] = portal_rest::kStarting;
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("DV transfer ID (Sky Rath ID) REST call body: ", masked(body));
  }
  // Wrapped only after logging, so the log line shows the inner values. buildRequest puts this
  // result under another body member, which gives the nesting of two levels.
  Json::Value wrapped(Json::objectValue);
  wrapped[portal_rest::kBody] = body;
  return wrapped;
}

std::string DVTransferIdRestCall::handleResponse(const std::string& answer) {
  if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Skyrath id response: ", masked(answer));
  Json::Value value;
  // Lets through only an object with at least one member: broken JSON, 7, [1], null and {} all
  // give the empty id. The lookups below rely on this, since JsonCpp refuses a key lookup on an
  // array or a number.
  if (!json_forms::read(answer, value) || !(value.isObject() || value.isNull()) || value.empty())
    return {};
  // asString throws when a member is an array or an object, as in {"result": {}}; the catch turns
  // that into the empty id.
  try {
    if (value[portal_rest::kResult].asString() == portal_rest::kSuccess) {
      // A numeric id is converted, so 42 gives "42". A success without the member reads null as
      // text and gives the empty id.
      return value[portal_rest::kTransferId].asString();
    }
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("Sky Rath ID REST call returned 200 but failed due to: ",
                    value[portal_rest::kResultCode].asString());
    }
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("cannot parse Sky Rath ID REST response: ", e.what());
  }
  return {};
}
