/*
 * Stateless helpers that turn input into short results: a check's error text, a duration in one
 * unit, or a colour. Nothing is kept between calls, and bad input is answered with a value, not an
 * exception.
 */
#include "user/ui/controls.h"

#include <cctype>
#include <cstdio>

namespace ui {

std::string Validator::validateFeildIsEmpty(const std::string& field, const std::string& error) {
  return field.empty() ? error : std::string();
}

// Runs the single-field check on each field and reads an empty answer as passed, then picks the
// error by which of the two failed.
std::string Validator::validateFeildsAreEmpty(const std::string& field1, const std::string& field2,
                                              const std::string& error1, const std::string& error2,
                                              const std::string& error3) {
  const bool first = validateFeildIsEmpty(field1, error1).empty();
  const bool second = validateFeildIsEmpty(field2, error2).empty();
  if (first && second) return {};
  if (first) return error2;
  if (second) return error1;
  return error3;
}

std::string Validator::validateIsEmailAddress(const std::string& address,
                                              const std::string& error) {
  const std::size_t at = address.find('@');
  if (at != std::string::npos && at > 0 && address.find('.', at) != std::string::npos) return {};
  return error;
}

namespace {

std::string unit(std::int64_t count, char suffix) { return std::to_string(count) + suffix; }

}  // namespace

// Divisions cut off, so the remainder is dropped and not rounded: 7199 gives "1h", and 90061, a
// day, an hour, a minute and a second, gives "1d".
std::string TimeFormatter::formatTime(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kHour = 3600;
  const std::int64_t days = seconds / kDay;
  const std::int64_t rest = seconds - days * kDay;
  const std::int64_t hours = rest / kHour;
  const std::int64_t minutesPart = rest - hours * kHour;
  if (seconds >= kDay) return unit(days, 'd');
  if (rest >= kHour) return unit(hours, 'h');
  if (minutesPart >= 60) return unit(minutesPart / 60, 'm');
  return unit(minutesPart % 60, 's');
}

std::string TimeFormatter::calculateTimeinterval(std::int64_t nowSeconds,
                                                 std::int64_t lastSeconds) {
  const std::int64_t elapsed = nowSeconds - lastSeconds;
  std::string text = "Last transfer ";
  // The largest unit is tried first and cut down to a whole number: 119 s elapsed reads "1m ago",
  // 172799 s reads "1d ago".
  if (elapsed / 86400 >= 1) return text + unit(elapsed / 86400, 'd') + " ago";
  if (elapsed / 3600 >= 1) return text + unit(elapsed / 3600, 'h') + " ago";
  if (elapsed / 60 >= 1) return text + unit(elapsed / 60, 'm') + " ago";
  return text + "less than 1m ago";
}

Rgb colorFromHexString(const std::string& text) {
  if (text.size() < 2) return {};
  unsigned value = 0;
  int digits = 0;
  // The first character is skipped whatever it is, and reading ends at the first one that is not a
  // hexadecimal digit. Eight digits fill 32 bits; of those the masks below drop the top two, so
  // "#ff78d3ff" gives the same colour as "#78d3ff": 120, 211, 255.
  for (std::size_t i = 1; i < text.size() && digits < 8; ++i, ++digits) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) break;
    value =
        value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  if (digits == 0) return {};
  return Rgb{static_cast<std::uint8_t>((value >> 16) & 0xFF),
             static_cast<std::uint8_t>((value >> 8) & 0xFF),
             static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace ui
