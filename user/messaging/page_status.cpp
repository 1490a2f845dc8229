/*
 * Builds a JSON status object: success carries a null "error", failure the given text and a fixed
 * code.
 */
#include "user/messaging/page_status.h"

#include "framework/link/command_status.h"

namespace messaging {

Json::Value statusValue(const std::string& status, const std::string& error) {
  const bool success = command_status::of(status) == CommandStatus::ok || status == kStatusSuccess;
  Json::Value value(Json::objectValue);
  if (success) {
    // An explicit null keeps the "error" key present on success.
    value["error"] = Json::Value();
  } else {
    value["error"]["message"] = error;
    value["error"]["code"] = "code";
  }
  value["status"] = success ? kStatusSuccess : kStatusFail;
  return value;
}

}  // namespace messaging
