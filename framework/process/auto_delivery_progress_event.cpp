/*
 * Flattens an auto-delivery progress event into text parameters for the command bus: the figures
 * of the base progress event become decimal strings, and the texts kept by this class go in as
 * they are, empty ones included.
 */
#include "framework/process/auto_delivery_progress_event.h"

namespace ApplicationLayer {

UserCommandMessage AutoDeliveryProgressEvent::toUserCommandMessage() const {
  UserCommandMessage message(UserCommandType::AUTO_DELIVERY_PROGRESS_EVENT);
  message.setParam("filePath", filePath_);
  message.setParam("percentComplete", std::to_string(getPercentComplete()));
  message.setParam("totalBytes", std::to_string(getBytesTotal()));
  message.setParam("eta", std::to_string(getTimeRemaining()));
  message.setParam("bytesTransferred", std::to_string(getBytesTransferred()));
  message.setParam("transferDirection", transferDirection_);
  message.setParam("folder", folder_);
  message.setParam("portalUrl", portalUrl_);
  return message;
}

}  // namespace ApplicationLayer
