#include "user/ui/browser_transfer_api.h"

#include "user/messaging/message_formatter.h"

namespace ui {

ApiEventHandler::ApiEventHandler(std::shared_ptr<PageResponder> responder)
    : responder_(std::move(responder)), logger_(logger::getLogger("ApiTransferAdapter")) {}

void ApiEventHandler::handleSessionMessage(const SessionMessage&) {}

void ApiEventHandler::publishResponse(const SessionMessage& response) {
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("PUBLISH response message for: ", response.context, " ",
                   MessageFormatter().toMaskedJsonString(response));
  }
  if (responder_) responder_->publishResponse(response);
}

}  // namespace ui
