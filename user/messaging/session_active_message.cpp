/*
 * Prepares the envelope of one session event in the constructor and fills in its content on
 * request, either with the encryption in force or with a refusal. Both forms write into the same
 * stored message, so a later call replaces the content of an earlier one, while the caller gets a
 * copy.
 */
#include "user/messaging/session_active_message.h"

#include <json/value.h>

#include "foundation/format/json_forms.h"
#include "framework/process/random_uuid.h"
#include "platform/version_checker_linux.h"
#include "user/messaging/page_status.h"

namespace {

constexpr char kApiVersion[] = "1.6";

}  // namespace

SessionActiveMessage::SessionActiveMessage(const std::string& sessionId) {
  message_.sessionId = sessionId;
  message_.originator = kAppOriginator;
  // Drawn once per object: a second message made from the same object carries the same id.
  message_.messageid = randomUuid();
  message_.type = messaging::kEvent;
  message_.context = "session-active";
}

std::string SessionActiveMessage::getAppVersion() const {
  return VersionCheckerLinux().getCurrentVersion();
}

std::string SessionActiveMessage::getContent(const std::string& encryption) const {
  Json::Value content(Json::objectValue);
  content["app_version"] = getAppVersion();
  content["app_api_version"] = kApiVersion;
  content["app_encryption"] = encryption;
  return json_forms::compact(content);
}

MessagingService::SessionMessage SessionActiveMessage::toSessionMessage(
    const std::string& encryption) {
  message_.content = getContent(encryption);
  return message_;
}

std::string SessionActiveMessage::getRefusalContent(const std::string& reason) const {
  // The status object is made first and the versions are added to it, so a refused page still
  // learns them.
  Json::Value content = messaging::statusValue(messaging::kStatusFail, reason);
  content["app_version"] = getAppVersion();
  content["app_api_version"] = kApiVersion;
  return json_forms::compact(content);
}

MessagingService::SessionMessage SessionActiveMessage::toRefusalMessage(const std::string& reason) {
  message_.content = getRefusalContent(reason);
  return message_;
}
