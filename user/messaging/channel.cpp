/*
 * Builds a presence notice from JSON, testing each type before reading it, since JsonCpp throws
 * when an object is read as text.
 */
#include "user/messaging/channel.h"

#include "requests/messaging/json_conversions.h"

namespace messaging {

presence_event::presence_event(const Json::Value& root) {
  if (!root.isObject()) return;
  const Json::Value& value = root["action"];
  if (value.isString()) action = value.asString();
  const Json::Value& who = root["uuid"];
  if (who.isString()) uuid = who.asString();
}

}  // namespace messaging
