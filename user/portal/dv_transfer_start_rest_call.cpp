/*
 * Supplies the call type and the status that mark a transfer as started; the base class asks for
 * both while it builds the request, and its body, URL and sending serve unchanged.
 */
#include "user/portal/dv_transfer_start_rest_call.h"

#include "user/portal/portal_rest_words.h"

DVTransferStartRestCall::DVTransferStartRestCall(
    std::shared_ptr<DVUserSubscription> subscription,
    std::shared_ptr<AutoDeliveryTransferRequest> request, std::string protocol)
    : DVTransferEventRestCall(std::move(subscription), std::move(request), std::move(protocol)),
      logger_(logger::getLogger("DVTransferStartRestCall")) {}

RestCallType DVTransferStartRestCall::getCallType() { return RestCallType::transferStarted; }

std::string DVTransferStartRestCall::getStatus() { return portal_rest::kStarting; }
