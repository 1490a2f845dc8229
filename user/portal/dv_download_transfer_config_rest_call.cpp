/*
 * Supplies the download side of a transfer configuration call: the body that asks the portal, and
 * the two values that customizeRequest puts into the transfer request. Both steps read the
 * subscription when they run.
 */
#include "user/portal/dv_download_transfer_config_rest_call.h"

#include "framework/process/app_environment.h"
#include "requests/subscription/auto_delivery_exclusion_file_writer.h"
#include "user/portal/portal_rest_words.h"

DVDownloadTransferConfigRestCall::DVDownloadTransferConfigRestCall(
    std::shared_ptr<DVUserSubscription> subscription)
    : DVTransferConfigRestCall(std::move(subscription)),
      logger_(logger::getLogger("DVDownloadTransferConfigRestCall")) {}

RestCallInfo DVDownloadTransferConfigRestCall::buildRequest() {
  return portalRequest(RestCallType::transferConfigForDownload, portal_rest::kShareDownload,
                       buildBody());
}

// Only the portal's own folders go into the body; the local folder stays out of it and reaches the
// transfer request through customizeRequest.
Json::Value DVDownloadTransferConfigRestCall::buildBody() {
  const auto portal = subscription_->getPortalSubscription();
  Json::Value body(Json::objectValue);
  body[portal_rest::kPortalFolder] = portal->getPortalFolder();
  body[portal_rest::kMemberFolderPath] = portal->getMemberFolderPath();
  // The level check spares formatting and masking the whole body when TRACE is off.
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("DV download transfer config REST call body: ", masked(body));
  }
  return body;
}

std::string DVDownloadTransferConfigRestCall::getExclusionListPath() {
  return AutoDeliveryExclusionFileWriter(AppEnvironment::create())
      .getExclusionListPath(subscription_)
      .toString();
}

void DVDownloadTransferConfigRestCall::customizeRequest(AutoDeliveryTransferRequest& request) {
  request.setConfigValue(portal_rest::kDestinationDir,
                         subscription_->getPortalSubscription()->getFolder());
  // Set without a check, so a subscription with no exclusion list gives an empty manifest value.
  request.setManifest(getExclusionListPath());
}
