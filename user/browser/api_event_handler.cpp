/*
 * Gives the user interface's handlers a logger and passes their answers to the registered adapter.
 */
#include "user/browser/api_event_handler.h"

#include "foundation/module/ioc_container.h"

ApiEventHandler::ApiEventHandler() : logger_(logger::getLogger("ApiTransferAdapter")) {}

void ApiEventHandler::publishResponse(const MessagingService::SessionMessage& message) {
  ioc::Container::get<IApiTransferAdapter>()->publishResponse(message);
}
