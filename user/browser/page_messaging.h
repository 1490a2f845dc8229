#pragma once
// How the browser transfer API reaches the pages: handlers per page context
// for the requests that arrive, and publishing into the session a message
// names. BrowserSessions serves it over the browser listener's verified
// connections.

#include <functional>
#include <string>

#include "user/messaging/session_message.h"

class PageMessaging {
 public:
  using Handler = std::function<void(const MessagingService::SessionMessage&)>;

  virtual ~PageMessaging() = default;
  // One handler per context; a later one replaces it.
  virtual void subscribe(const std::string& context, Handler handler) = 0;
  virtual void unsubscribe(const std::string& context) = 0;
  // False when the message's session is not open.
  virtual bool publish(const MessagingService::SessionMessage& message) = 0;
};
