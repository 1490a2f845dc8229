#pragma once
// A page message together with the id of the messaging session it came from
// or goes to. The session id never travels in the envelope: the JSON forms
// are the plain message's.

#include <string>
#include <utility>

#include "user/messaging/message.h"

namespace MessagingService {

class SessionMessage : public messaging::message {
 public:
  SessionMessage() = default;
  SessionMessage(const messaging::message& m, std::string sessionId)
      : messaging::message(m), sessionId(std::move(sessionId)) {}

  std::string sessionId;
};

}  // namespace MessagingService
