#pragma once
// Typed reads of one member of a parsed JSON object. Every JSON-backed class
// reads its values through this: a missing member gives the caller's default
// silently, a member of the wrong kind gives the default and a WARN line on the
// "JsonValueHelper" logger. Nothing here throws. Kinds are checked here rather
// than left to jsoncpp, which would silently convert e.g. a number to a string.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"

class JsonValueHelper {
 public:
  JsonValueHelper();

  // The member unchanged (a member holding null comes back as null); the
  // fallback when `root` is no object or has no such member. Never logs.
  Json::Value getValue(const Json::Value& root, const std::string& key,
                       const Json::Value& fallback) const;

  std::string getString(const Json::Value& root, const std::string& key,
                        const std::string& defaultValue) const;
  // Accepts a boolean, or the text "true"/"false" in any letter case (any
  // other text gives the default without a message).
  bool getBool(const Json::Value& root, const std::string& key, bool defaultValue) const;
  // Accepts a non-negative integer only (no reals, not even 5.0).
  std::uint64_t getUInt(const Json::Value& root, const std::string& key,
                        std::uint64_t defaultValue) const;
  std::uint16_t getUInt16(const Json::Value& root, const std::string& key,
                          std::uint16_t defaultValue) const;
  std::uint32_t getUInt32(const Json::Value& root, const std::string& key,
                          std::uint32_t defaultValue) const;
  // Accepts a real or an integer within the float range; a larger magnitude
  // gives the default and a WARN line, like any refused value.
  float getFloat(const Json::Value& root, const std::string& key, float defaultValue) const;
  // The string elements of an array, in order (others dropped with a WARN);
  // the default for a missing member, a non-array, an empty array, null or
  // an empty text (the last three with an INFO line, a non-array with a WARN).
  std::vector<std::string> getStringArray(const Json::Value& root, const std::string& key,
                                          const std::vector<std::string>& defaultValue) const;

  // A JSON array of the strings; an empty list gives null.
  Json::Value toJsonArray(const std::vector<std::string>& list) const;

 private:
  std::shared_ptr<logger::logger> logger_;
};
