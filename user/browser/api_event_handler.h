#pragma once
// The base of the user interface's handler of the page requests that need
// it (choosers, drop zones, opening a folder). The adapter hands them over;
// the handler answers through publishResponse.

#include <memory>

#include "foundation/logging/logger.h"
#include "user/messaging/session_message.h"

class ApiEventHandler {
 public:
  ApiEventHandler();
  virtual ~ApiEventHandler() = default;

  virtual void handleSessionMessage(const MessagingService::SessionMessage& request) {}
  // Through the adapter registered as "19IApiTransferAdapter".
  virtual void publishResponse(const MessagingService::SessionMessage& message);

 protected:
  std::shared_ptr<logger::logger> logger_;
};

// The adapter's face to the user interface and to the transfers' handlers.
class IApiTransferAdapter {
 public:
  virtual ~IApiTransferAdapter() = default;
  // Not owned; must be unregistered before it goes away.
  virtual void registerEventHandler(ApiEventHandler* handler) = 0;
  virtual void unregisterEventHandler() = 0;
  virtual void publishResponse(const MessagingService::SessionMessage& message) = 0;
};
