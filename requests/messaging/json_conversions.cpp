/*
 * Both conversions report a value of the wrong type as std::runtime_error, so a caller does not
 * depend on the JSON library's own exception types.
 */
#include "requests/messaging/json_conversions.h"

#include <exception>
#include <stdexcept>

namespace messaging::detail {

std::string textOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return std::string();
    case Json::stringValue: return value.asString();
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    // Numbers end here too: 12 is refused instead of becoming the text "12".
    default: throw std::runtime_error("Type is not convertible to string");
  }
}

std::uint32_t unsignedOf(const Json::Value& value) {
  try {
    return value.asUInt();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace messaging::detail
