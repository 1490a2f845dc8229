#pragma once
// The "session-active" event a messaging session sends the page once it can
// carry messages: the application's version, the page API version and the
// encryption in force. When the page's encryption offer had to be refused,
// the same event carries the refusal instead (a failed status with its
// reason), so the page learns why no session follows.

#include <string>

#include "user/messaging/session_message.h"

// Who the application's messages come from.
inline constexpr char kAppOriginator[] = "brevanto-app";

class SessionActiveMessage {
 public:
  // An event of the context "session-active" for the session, with a new
  // random message id; its content is set by the two operations below.
  explicit SessionActiveMessage(const std::string& sessionId);
  virtual ~SessionActiveMessage() = default;

  // The running program's version.
  virtual std::string getAppVersion() const;

  // {"app_api_version", "app_encryption", "app_version"}, compact.
  std::string getContent(const std::string& encryption) const;
  // The event with that content.
  MessagingService::SessionMessage toSessionMessage(const std::string& encryption);

  // {"app_api_version", "app_version", "error": {"code": "code", "message":
  // reason}, "status": "fail"}, compact.
  std::string getRefusalContent(const std::string& reason) const;
  // The event with that content.
  MessagingService::SessionMessage toRefusalMessage(const std::string& reason);

 private:
  MessagingService::SessionMessage message_;
};
