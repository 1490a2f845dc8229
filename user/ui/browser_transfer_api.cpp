/*
 * Publishes each answer through the adapter the container returns at that moment; a std::exception
 * from the lookup or the publishing ends in the log, so the caller is not told of the loss.
 */
#include "user/ui/browser_transfer_api.h"

#include <exception>

#include "foundation/logging/logger.h"
#include "foundation/module/ioc_container.h"
#include "user/browser/api_event_handler.h"

namespace ui {

void TransferApiResponder::publishResponse(const SessionMessage& response) {
  try {
    ioc::Container::get<IApiTransferAdapter>()->publishResponse(response);
  } catch (const std::exception& e) {
    auto logger = logger::getLogger("AppApiEventHandler");
    if (logger->isEnabled(logger::ERROR))
      logger->error("no transfer API for the answer to ", response.context, ": ", e.what());
  }
}

}  // namespace ui
