/*
 * The scalar getters follow one path: fetch the member through getValue, with the caller's default
 * wrapped as a JSON value for the fallback, then check the kind of what came back. A missing
 * member therefore arrives as a value of the right kind and leaves no log line. The 16 and 32 bit
 * getters add a range check on top of getUInt. getStringArray looks for the member itself first,
 * because an absent list is silent while an empty one is logged.
 */
#include "foundation/format/json_value_helper.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <limits>

#include "foundation/logging/secret_names.h"

namespace {

// The unsigned char parameter matters: std::tolower is undefined for a negative char, which a byte
// of 0x80 or above can be.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// jsoncpp's styled rendering: strings keep their quotes, the text ends in a
// newline. Members whose values are secrets are never written to the log in
// the clear, not even when they have the wrong kind.
std::string rendered(const Json::Value& value, const std::string& key) {
  // The mask gets the newline that toStyledString ends with, so masked and plain values leave the
  // log line in the same shape.
  return secrets::isSecretName(key) ? std::string(secrets::kMask) + "\n"
                                    : value.toStyledString();
}

bool isUnsignedInteger(const Json::Value& value) {
  // jsoncpp's parser stores a small positive number such as 5 as a signed integer, so both integer
  // kinds have to be taken. A value of -1 is refused here, before asLargestUInt could throw on it.
  if (value.type() == Json::uintValue) return true;
  return value.type() == Json::intValue && value.asLargestInt() >= 0;
}

}  // namespace

JsonValueHelper::JsonValueHelper() : logger_(logger::getLogger("JsonValueHelper")) {}

Json::Value JsonValueHelper::getValue(const Json::Value& root, const std::string& key,
                                      const Json::Value& fallback) const {
  // jsoncpp's lookup by name fails on an array or a scalar, so a root of another kind has to leave
  // here for the getters not to throw.
  if (!root.isObject()) return fallback;
  return root.get(key, fallback);
}

std::string JsonValueHelper::getString(const Json::Value& root, const std::string& key,
                                       const std::string& defaultValue) const {
  Json::Value value = getValue(root, key, Json::Value(defaultValue));
  if (value.type() == Json::stringValue) return value.asString();
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("json value \"", rendered(value, key), "\" for key \"", key,
                  "\" is not a string. Using default: ",
                  secrets::shown(key, defaultValue));
  }
  return defaultValue;
}

bool JsonValueHelper::getBool(const Json::Value& root, const std::string& key,
                              bool defaultValue) const {
  Json::Value value = getValue(root, key, Json::Value(defaultValue));
  if (value.type() == Json::booleanValue) return value.asBool();
  // Text is settled within this branch, so "TRUE" gives true and "yes" the default; a number, even
  // 1, goes on to the warning.
  if (value.type() == Json::stringValue) {
    const std::string text = lowered(value.asString());
    if (text == "true") return true;
    if (text == "false") return false;
    return defaultValue;
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("json value \"", rendered(value, key), "\" for key \"", key,
                  "\" is not a boolean. Using default: ", defaultValue ? 1 : 0);
  }
  return defaultValue;
}

std::uint64_t JsonValueHelper::getUInt(const Json::Value& root, const std::string& key,
                                       std::uint64_t defaultValue) const {
  // The fallback is built as UInt64, so a default above the signed range still passes as an
  // unsigned integer.
  Json::Value value = getValue(root, key, Json::Value(Json::UInt64(defaultValue)));
  if (isUnsignedInteger(value)) return value.asLargestUInt();
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("json value \"", rendered(value, key), "\" for key \"", key,
                  "\" is not an unsigned integer. Using default: ", defaultValue);
  }
  return defaultValue;
}

std::uint16_t JsonValueHelper::getUInt16(const Json::Value& root, const std::string& key,
                                         std::uint16_t defaultValue) const {
  // A member of the wrong kind has already been logged by getUInt, and the default it then returns
  // fits 16 bits, so one bad value gives one warning. Only an integer such as 65536 gets past the
  // check below to the second message.
  const std::uint64_t number = getUInt(root, key, defaultValue);
  if (number <= std::numeric_limits<std::uint16_t>::max()) {
    return static_cast<std::uint16_t>(number);
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("json value \"", secrets::shown(key, std::to_string(number)),
                  "\" for key \"", key, "\" is not a 16 bit unsigned integer. Using default: ",
                  static_cast<unsigned>(defaultValue));
  }
  return defaultValue;
}

std::uint32_t JsonValueHelper::getUInt32(const Json::Value& root, const std::string& key,
                                         std::uint32_t defaultValue) const {
  // Works as getUInt16 does: 4294967295 is returned, 4294967296 gives the default.
  const std::uint64_t number = getUInt(root, key, defaultValue);
  if (number <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(number);
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("json value \"", secrets::shown(key, std::to_string(number)),
                  "\" for key \"", key, "\" is not a 32 bit unsigned integer. Using default: ",
                  defaultValue);
  }
  return defaultValue;
}

float JsonValueHelper::getFloat(const Json::Value& root, const std::string& key,
                                float defaultValue) const {
  Json::Value value = getValue(root, key, Json::Value(static_cast<double>(defaultValue)));
  switch (value.type()) {
    case Json::realValue:
    case Json::intValue:
    case Json::uintValue: {
      // Beyond the float range the value would silently become infinity.
      const double number = value.asDouble();
      // The test is made on the double, before the cast: 1e39 is finite there but above FLT_MAX
      // (about 3.4e38), so it leaves the switch for the warning.
      if (std::isfinite(number) && std::fabs(number) <= FLT_MAX) return static_cast<float>(number);
      break;
    }
    default:
      break;
  }
  if (logger_->isEnabled(logger::WARN)) {
    logger_->warn("json value \"", rendered(value, key), "\" for key \"", key,
                  "\" is not a float decimal number. Using default: ", defaultValue);
  }
  return defaultValue;
}

std::vector<std::string> JsonValueHelper::getStringArray(
    const Json::Value& root, const std::string& key,
    const std::vector<std::string>& defaultValue) const {
  // A missing member gives the default silently, as with every other getter.
  if (!root.isObject() || !root.isMember(key)) return defaultValue;
  Json::Value value = getValue(root, key, Json::Value());
  // An empty text says "no list" as null and [] do.
  if (value.isString() && value.asString().empty()) value = Json::Value();
  if (!value.isArray() && !value.isNull()) {
    if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("json value \"", rendered(value, key), "\" for key \"", key,
                    "\" is not an array. Using default.");
    }
    return defaultValue;
  }
  if (value.empty()) {
    if (logger_->isEnabled(logger::INFO)) {
      logger_->info("json value for key \"", key, "\" is empty. Using default.");
    }
    return defaultValue;
  }
  std::vector<std::string> result;
  result.reserve(value.size());
  // Dropped elements do not bring the default back: [1, "a"] gives one string, and [1] gives an
  // empty list even when the default has entries.
  for (const Json::Value& element : value) {
    if (element.type() == Json::stringValue) {
      result.push_back(element.asString());
    } else if (logger_->isEnabled(logger::WARN)) {
      logger_->warn("discarding non-string array value \"", rendered(element, key),
                    "\" for json key \"", key, "\"");
    }
  }
  return result;
}

Json::Value JsonValueHelper::toJsonArray(const std::vector<std::string>& list) const {
  Json::Value array;  // null: stays null for an empty list
  for (const std::string& text : list) array.append(text);
  return array;
}
