/*
 * Reports the figures of one progress event for the file of a transfer. Sending and assembling
 * stay with the base class, whose buildRequest calls the overrides here. buildBody replaces the
 * base body instead of extending it, so a field added there does not appear here. Ids come from
 * the request, while size, rate, remaining time, protocol and file name come from the event.
 */
#include "user/portal/dv_transfer_progress_rest_call.h"

#include "user/portal/portal_rest_words.h"

namespace {

constexpr std::uint64_t kMillisecondsPerSecond = 1000;

}  // namespace

DVTransferProgressRestCall::DVTransferProgressRestCall(
    std::shared_ptr<DVUserSubscription> subscription,
    std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol,
    std::shared_ptr<ApplicationLayer::AutoDeliveryProgressEvent> progress)
    : DVTransferEventRestCall(std::move(subscription), std::move(request), std::move(protocol)),
      logger_(logger::getLogger("DVTransferProgressRestCall")),
      progress_(std::move(progress)) {}

RestCallType DVTransferProgressRestCall::getCallType() {
  return RestCallType::transferProgressStats;
}

std::string DVTransferProgressRestCall::getStatus() { return portal_rest::kInProgress; }

Json::Value DVTransferProgressRestCall::buildBody() {
  const std::string& path = progress_->getFilePath();
  // Only the last part of the path is sent: "/data/in/a.txt" gives "a.txt". A path without a slash
  // is sent whole, and one that ends in a slash gives an empty name.
  const std::size_t slash = path.rfind('/');
  Json::Value body(Json::objectValue);
  body[portal_rest::kContentDelivery] = portal_rest::kVelquinard;
  body[portal_rest::kDownloadId] = request_->getRootString(portal_rest::kDownloadId);
  body[portal_rest::kFileName] = slash == std::string::npos ? path : path.substr(slash + 1);
  body[portal_rest::kFileId] = request_->getFirstFileId();
  // The cast names JsonCpp's own 64-bit type, which keeps the choice of constructor clear and
  // sizes above 4 GiB whole.
  body[portal_rest::kFileSize] = Json::UInt64(progress_->getBytesTotal());
  body[portal_rest::kPackageId] = request_->getRootString(portal_rest::kPackageId);
  body[portal_rest::kPortalId] = subscription_->getPortalSubscription()->getPortalId();
  body[portal_rest::kProtocol] = progress_->getProtocol();
  body[portal_rest::kStatus] = getStatus();
  body[portal_rest::kTransferId] = request_->getDvId();
  body[portal_rest::kRate] = std::to_string(progress_->getTransferRate());
  // Turns seconds into milliseconds, so 90 is sent as "90000". The factor is 64 bits wide, which
  // widens an integer count before the product could outgrow 32 bits.
  body[portal_rest::kTransferEta] =
      std::to_string(progress_->getTimeRemaining() * kMillisecondsPerSecond);
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Transfer progress rest call: ", masked(body));
  return body;
}

std::string DVTransferProgressRestCall::getUrl() {
  // Extends the base address by the file id that the body also carries; for "f3" it ends in
  // "/file/f3".
  return transferUrl().words(portal_rest::kFile).segment(request_->getFirstFileId()).text();
}

void DVTransferProgressRestCall::handleResponse(const std::string& answer) {
  if (logger_->isEnabled(logger::DEBUG))
    logger_->debug("Progress rest call response: ", masked(answer));
}
