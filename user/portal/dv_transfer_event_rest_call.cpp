/*
 * Reports one stage of an auto-delivery transfer to the portal by PUT. send calls buildRequest,
 * which gathers body, headers, URL and call type, most of them from virtual methods, so that a
 * subclass replaces only what differs. The request object supplies the package id and the service
 * transfer id to body and URL alike. Nothing is returned to the caller, whether the answer goes to
 * handleResponse or to handleFailure.
 */
#include "user/portal/dv_transfer_event_rest_call.h"

#include "user/portal/portal_rest_words.h"

namespace {

constexpr std::int32_t kOk = 200;

}  // namespace

DVTransferEventRestCall::DVTransferEventRestCall(
    std::shared_ptr<DVUserSubscription> subscription,
    std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol)
    : DovraneSvcRestCall(std::move(subscription)),
      request_(std::move(request)),
      protocol_(std::move(protocol)),
      logger_(logger::getLogger("DVTransferEventRestCall")) {}

void DVTransferEventRestCall::send() {
  const auto response = sendOrRefuse([this] { return httpClient()->sendPutMsg(buildRequest()); });
  // Only exactly 200 is a success; a 204 goes to handleFailure too.
  if (response->getStatusCode() != kOk) {
    handleFailure(response);
  } else {
    handleResponse(response->getBody());
  }
}

RestCallInfo DVTransferEventRestCall::buildRequest() {
  RestCallInfo info;
  info.headAndBody[portal_rest::kBody] = buildBody();
  info.headAndBody[portal_rest::kHead] = getHeaders();
  info.url = getUrl();
  info.callType = getCallType();
  return info;
}

Json::Value DVTransferEventRestCall::buildBody() {
  Json::Value body(Json::objectValue);
  body[portal_rest::kContentDelivery] = portal_rest::kVelquinard;
  body[portal_rest::kPackageId] = request_->getRootString(portal_rest::kPackageId);
  body[portal_rest::kPortalId] = subscription_->getPortalSubscription()->getPortalUrl();
  body[portal_rest::kProtocol] = protocol_;
  body[portal_rest::kStatus] = getStatus();
  // The same id goes into the URL in transferUrl, so body and address name one transfer.
  body[portal_rest::kTransferId] = request_->getDvId();
  body[portal_rest::kDownloadId] = request_->getRootString(portal_rest::kDownloadId);
  if (logger_->isEnabled(logger::TRACE)) logger_->trace("Status rest call body: ", masked(body));
  return body;
}

PortalUrl DVTransferEventRestCall::transferUrl() {
  PortalUrl url = portalUrl();
  // The calls change url itself, which is why the chain's result can be dropped. Package "p1" with
  // transfer id "t9" appends "/package/p1/transfer/t9". The builder is returned unfinished so that
  // a subclass can add further parts before text().
  url.words(portal_rest::kPackageSlash)
      .segment(request_->getRootString(portal_rest::kPackageId))
      .words(portal_rest::kTransferSlash)
      .segment(request_->getDvId());
  return url;
}

std::string DVTransferEventRestCall::getUrl() { return transferUrl().text(); }

void DVTransferEventRestCall::handleResponse(const std::string& answer) {
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("Status rest call response: ", masked(answer));
}
