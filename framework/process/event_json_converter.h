#pragma once
// The JSON forms of the application events on the local link: one object
// whose "type" names the message, the event's fields beside it. Readers give
// an empty pointer for a rejected document and log one ERROR line that names
// the event type; a member of the wrong JSON kind throws the JSON library's
// error to the caller, whose dispatcher logs it.

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"
#include "framework/process/app_events.h"

class JsonConverterBase {
 public:
  // The shared first step of every reader: an object (or null) with the
  // expected "type" and every required key. Logs the first failure.
  static bool validate(const Json::Value& in, const std::string& typeName, const std::string& expectedType,
                       const std::vector<std::string>& requiredKeys, logger::logger& log);
};

template <typename T>
class JsonConverter;

template <>
class JsonConverter<AppTransferEvent> : public JsonConverterBase {
 public:
  JsonConverter();
  void toJson(const std::shared_ptr<AppTransferEvent>& event, Json::Value& out) const;
  std::shared_ptr<AppTransferEvent> fromJson(const Json::Value& in) const;

 private:
  std::shared_ptr<logger::logger> logger_;
};

template <>
class JsonConverter<AppTransferProgressEvent> : public JsonConverterBase {
 public:
  JsonConverter();
  void toJson(const std::shared_ptr<AppTransferProgressEvent>& event, Json::Value& out) const;
  std::shared_ptr<AppTransferProgressEvent> fromJson(const Json::Value& in) const;

 private:
  std::shared_ptr<logger::logger> logger_;
};

template <>
class JsonConverter<SessionEvent> : public JsonConverterBase {
 public:
  JsonConverter();
  // "type" "session_event", "state" ("begun", "ended"; left out, logged, for
  // any other state) and "_sid".
  void toJson(const SessionEvent& event, Json::Value& out) const;
  std::shared_ptr<SessionEvent> fromJson(const Json::Value& in) const;

 private:
  std::shared_ptr<logger::logger> logger_;
};

template <>
class JsonConverter<SystemStatusEvent> : public JsonConverterBase {
 public:
  JsonConverter();
  // "type" "system_status" and "status" (left out, logged, when empty).
  void toJson(const SystemStatusEvent& event, Json::Value& out) const;
  std::shared_ptr<SystemStatusEvent> fromJson(const Json::Value& in) const;

 private:
  std::shared_ptr<logger::logger> logger_;
};
