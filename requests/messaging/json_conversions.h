#pragma once
// Reads of page JSON values that are stricter than jsoncpp's own conversions,
// which turn numbers into text silently. For the messaging code only (this
// folder and user/messaging): what a page's message or request holds.

#include <json/value.h>

#include <cstdint>
#include <string>

namespace messaging::detail {

// null gives "", a string itself, a boolean "true" or "false"; anything else
// throws std::runtime_error "Type is not convertible to string".
std::string textOf(const Json::Value& value);

// The value as an unsigned 32-bit number by jsoncpp's rules (null 0, a
// boolean 0 or 1, a number in range, a real cut to its whole part); anything
// else throws std::runtime_error with the JSON library's text.
std::uint32_t unsignedOf(const Json::Value& value);

}  // namespace messaging::detail
