#pragma once
// IGAReporter: usage and update events of the programs, posted as analytics
// hits to the portal. Reports return at once and never throw; a hit that
// cannot be sent is lost (nothing is stored or retried).

#include <json/value.h>

#include <cstdint>
#include <string>

class IGAReporter {
 public:
  // The value of an event without one.
  static constexpr std::uint32_t kNoValue = 4294967295u;

  virtual ~IGAReporter() = default;

  // An event of the "BrevantoAppInstall" category whose action is the name of
  // `code` (see UpdateEventNames), "Unknown" for a code without one.
  virtual void sendUpdateEvent(std::int32_t code, const std::string& label) = 0;
  // Any hit; the custom dimensions are added.
  virtual void sendHit(const Json::Value& hit) = 0;
  // An empty label is sent as "none"; kNoValue sends no value.
  virtual void sendEvent(const std::string& category, const std::string& action, const std::string& label,
                         std::uint32_t value = kNoValue) = 0;
  // Cancels the hits under way and sends nothing from then on.
  virtual void cancelAllRequests() = 0;
};
