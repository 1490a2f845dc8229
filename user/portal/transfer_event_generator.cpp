/*
 * Picks a marshaller by the event's category and lets it build the page message. A null event, a
 * category without a marshaller and a standard exception from the marshaller itself end in the
 * same catch, so the caller must check for a null pointer.
 */
#include "user/portal/transfer_event_generator.h"

#include <exception>
#include <stdexcept>

#include "user/portal/transfer_event_mapper.h"

TransferEventGenerator::TransferEventGenerator()
    : marshallers_{
          {kCategoryProgress, std::make_shared<ProgressEventMarshaller>()},
          {kCategoryStatus, std::make_shared<StatusEventMarshaller>()},
          {kCategoryEvent, std::make_shared<EventEventMarshaller>()},
          {kCategoryError, std::make_shared<ErrorEventMarshaller>()},
      },
      logger_(logger::getLogger("TransferEventGenerator")) {}

std::shared_ptr<MessagingService::SessionMessage> TransferEventGenerator::makeEventMessage(
    const std::shared_ptr<AppTransferEventIdentifier>& event) {
  // Worked out before the try so that the catch can log it; a null event is logged as 0.
  const std::uint32_t category = event ? eventCategory(*event) : 0;
  try {
    if (!event) throw std::runtime_error("no event");
    const auto found = marshallers_.find(category);
    if (found == marshallers_.end())
      throw std::runtime_error("did not find the corresponding marshaller");
    return found->second->toSessionMessage(event);
  } catch (const std::exception&) {
    if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Don't have corresponding marshaller for event type : ", category);
    }
    return nullptr;
  }
}
