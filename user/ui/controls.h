#pragma once
// The small reusable pieces of the interface that decide something: the
// form validator, the duration and last-transfer texts, and colours written
// as "#rrggbb". The hover buttons and cells are the views' own.

#include <cstdint>
#include <string>

namespace ui {

// Each check answers the empty text when the input passes, else the error
// text it was given.
class Validator {
 public:
  // Only the empty text fails (a blank passes).
  static std::string validateFeildIsEmpty(const std::string& field, const std::string& error);
  // error1 or error2 for one missing field, error3 for both; an empty error
  // text counts as a passed check.
  static std::string validateFeildsAreEmpty(const std::string& field1, const std::string& field2,
                                            const std::string& error1, const std::string& error2,
                                            const std::string& error3);
  // At least one character before the first "@" and a "." after it.
  static std::string validateIsEmailAddress(const std::string& address, const std::string& error);
};

class TimeFormatter {
 public:
  // One unit, never combined: "1d", "23h", "1m", "59s"; negative counts
  // keep the seconds form ("-15s" for -75).
  static std::string formatTime(std::int64_t seconds);
  // "Last transfer 1m ago", ... "Last transfer less than 1m ago"; a last
  // transfer after now counts as less than a minute.
  static std::string calculateTimeinterval(std::int64_t nowSeconds, std::int64_t lastSeconds);
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// "#78d3ff" and the like; anything that does not read as hexadecimal after
// the first character gives black.
Rgb colorFromHexString(const std::string& text);

}  // namespace ui
