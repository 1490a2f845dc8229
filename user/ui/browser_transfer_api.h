#pragma once
// Where the interface's answers to the page go: the browser transfer API's
// adapter publishes them on the page's messaging session. The handlers take
// a responder, so they can be tested with one that records.

#include <memory>

#include "user/messaging/session_message.h"

namespace ui {

using SessionMessage = MessagingService::SessionMessage;

class PageResponder {
 public:
  virtual ~PageResponder() = default;
  virtual void publishResponse(const SessionMessage& response) = 0;
};

// Through the adapter registered as the process's IApiTransferAdapter,
// looked up at each answer; without one the answer is dropped (logged).
class TransferApiResponder : public PageResponder {
 public:
  void publishResponse(const SessionMessage& response) override;
};

}  // namespace ui
