#pragma once
// The browser transfer API as the interface meets it, until its own adapter
// is wired here: the adapter hands the page requests that need the screen
// ("fileselect", "folderselect", "openfileselect", "openfolderselect",
// "openfileselectbubble", "opendragbubble", "openfolder") to one event
// handler, and publishes the handler's responses on the page's messaging
// session. The auto-delivery set-up answers its folder choice the same way.

#include <memory>

#include "foundation/logging/logger.h"
#include "user/messaging/session_message.h"

namespace ui {

using SessionMessage = MessagingService::SessionMessage;

class ApiEventHandler;

// Publishes a response on the page's session.
class PageResponder {
 public:
  virtual ~PageResponder() = default;
  virtual void publishResponse(const SessionMessage& response) = 0;
};

class BrowserTransferApi : public PageResponder {
 public:
  // The adapter keeps a plain pointer; the caller keeps the handler alive
  // (or sets none before it goes).
  virtual void setEventHandler(ApiEventHandler* handler) = 0;
};

// The interface's side of the page requests.
class ApiEventHandler {
 public:
  explicit ApiEventHandler(std::shared_ptr<PageResponder> responder);
  virtual ~ApiEventHandler() = default;

  // On the thread that delivers the request; the base does nothing.
  virtual void handleSessionMessage(const SessionMessage& request);
  virtual void publishResponse(const SessionMessage& response);

 private:
  std::shared_ptr<PageResponder> responder_;
  std::shared_ptr<logger::logger> logger_;
};

}  // namespace ui
