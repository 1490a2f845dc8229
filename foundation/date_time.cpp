/*
 * Turns times into UTC text and reads stored time text back. The formatting methods all end in one
 * helper that breaks the time down with gmtime_r, which fills the caller's own structure, and
 * renders it with strftime. Parsing cuts number fields out of fixed positions instead.
 */
#include "foundation/format/date_time.h"

#include <cstdio>
#include <cstdlib>

namespace BrevantoApp {

namespace {

constexpr std::size_t kTextBuffer = 128;
// 7300 days are 20 years of 365 days, 630,720,000 seconds.
constexpr std::time_t kFarFutureSeconds = 7300LL * 86400;

std::string formatUtc(std::time_t time, const std::string& format) {
  std::tm broken{};
  if (gmtime_r(&time, &broken) == nullptr) return {};
  char buffer[kTextBuffer];
  // strftime returns 0 when the text and its NUL do not fit the 128 bytes, so too long a result
  // comes back empty, not cut.
  std::size_t written = std::strftime(buffer, sizeof buffer, format.c_str(), &broken);
  return std::string(buffer, written);
}

// One field of a stored time: atoi of the text at its position.
int field(const std::string& text, std::size_t position, std::size_t length) {
  return std::atoi(text.substr(position, length).c_str());
}

}  // namespace

std::string DateTime::currentTimeUtc(const std::string& format) const {
  return formatUtc(std::time(nullptr), format);
}

std::string DateTime::currentTimeUtcWithMillis(const std::string& format) const {
  const std::string& separator = format == FILE_NAME_FORMAT ? FILE_NAME_MILLIS_SEPARATOR : MILLIS_SEPARATOR;
  auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart).count() / 1000000 % 1000;
  return currentTimeUtc(format) + separator + std::to_string(millis);
}

std::string DateTime::farFutureTimeUtc(const std::string& format) const {
  return formatUtc(std::time(nullptr) + kFarFutureSeconds, format);
}

// Positions count, separators do not: "2024-03-05 07:08:09" gives tm_year 124, tm_mon 2 and
// tm_mday 5. The text needs at least 17 characters, since substr throws std::out_of_range for a
// start past the end.
std::time_t DateTime::parseTime(const std::string& text) const {
  std::tm broken{};
  int year = field(text, 0, 4);
  // Low or unreadable values are raised to the earliest date allowed: year 0, month 0, day 0
  // becomes 1 January 2000.
  broken.tm_year = (year < 2001 ? 2000 : year) - 1900;
  int month = field(text, 5, 2);
  broken.tm_mon = (month < 2 ? 1 : month) - 1;
  int day = field(text, 8, 2);
  broken.tm_mday = day < 2 ? 1 : day;
  broken.tm_hour = field(text, 11, 2);
  broken.tm_min = field(text, 14, 2);
  broken.tm_sec = field(text, 17, 2);
  broken.tm_isdst = 0;
  return std::mktime(&broken);
}

std::string DateTime::formatTimeUtc(std::chrono::system_clock::time_point time, const std::string& format,
                                    bool withMillis) const {
  // floor, not truncation: a time before 1970 still shows its own second.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::string text = formatUtc(std::chrono::system_clock::to_time_t(seconds), format);
  if (withMillis) {
    // Because seconds was floored, the rest is 0 to 999 even before 1970: -1.5 s splits into
    // second -2 and 500 ms.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(millis));
    text += MILLIS_SEPARATOR + digits;
  }
  return text;
}

std::string DateTime::isoTimeUtc(std::chrono::system_clock::time_point time) const {
  return formatTimeUtc(time, ISO_FORMAT, true) + "Z";
}

}  // namespace BrevantoApp
