/*
 * Describes the end of a transfer as an extension of the transfer event call, which supplies the
 * common body and the request. The outcome is looked up in a fixed table when the status is asked
 * for, and buildBody adds the members that only the final report has.
 */
#include "user/portal/dv_post_transfer_rest_call.h"

#include <map>

#include "user/portal/portal_rest_words.h"

namespace {

// The post-transfer event's outcome and the status the portal is sent.
const std::map<std::string, std::string> kOutcomes = {
    {"SUCCESS", portal_rest::kCompleted},
    {"FAILURE", portal_rest::kError},
    {"CANCELLED", portal_rest::kCancelled},
};

}  // namespace

DVPostTransferRestCall::DVPostTransferRestCall(std::shared_ptr<DVUserSubscription> subscription,
                                               std::shared_ptr<AutoDeliveryTransferRequest> request,
                                               std::string protocol,
                                               std::shared_ptr<AppTransferEvent> event)
    : DVTransferEventRestCall(std::move(subscription), std::move(request), std::move(protocol)),
      logger_(logger::getLogger("DVPostTransferRestCall")),
      event_(std::move(event)) {}

RestCallType DVPostTransferRestCall::getCallType() { return RestCallType::postTransferEvent; }

// The match is exact: "FAILURE" gives kError, while "Failure" is not in the table and gives the
// empty text.
std::string DVPostTransferRestCall::getStatus() {
  const auto outcome = kOutcomes.find(event_->getCodeMsg());
  return outcome == kOutcomes.end() ? std::string() : outcome->second;
}

Json::Value DVPostTransferRestCall::buildBody() {
  // The base body comes first, so an assignment below replaces a base member of the same name.
  Json::Value body = DVTransferEventRestCall::buildBody();
  // The same file id as the progress calls; a request without one completes
  // no file rather than one named "".
  Json::Value completed(Json::arrayValue);
  const std::string fileId = request_->getFirstFileId();
  if (!fileId.empty()) completed.append(fileId);
  // With file id "f7" this is ["f7"]; without one it is [], not null, because the value was
  // created as an array.
  body[portal_rest::kCompletedFileIds] = completed;
  // A default Json::Value is null, so the member is sent with an explicit null instead of being
  // left out.
  body[portal_rest::kFileNameCollisions] = Json::Value();
  body[portal_rest::kTransferEta] = portal_rest::kZero;
  if (logger_->isEnabled(logger::TRACE))
    logger_->trace("Post Transfer rest call body: ", masked(body));
  return body;
}
