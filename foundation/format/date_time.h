#pragma once
// Time stamps as text: the current time (or one twenty years ahead) in UTC with
// a strftime format, a millisecond suffix that keeps file names taken in the
// same second apart, and the reverse reading of a stored "%Y-%m-%d %H:%M:%S"
// text. Stored times are compared with each other, so parseTime only has to
// read two such texts the same way.

#include <chrono>
#include <ctime>
#include <string>

namespace BrevantoApp {

class DateTime {
 public:
  static inline const std::string DATE_TIME_FORMAT{"%Y-%m-%d %H:%M:%S"};
  static inline const std::string FILE_NAME_FORMAT{"%Y-%m-%d-%H-%M-%S"};
  static inline const std::string ISO_FORMAT{"%Y-%m-%dT%H:%M:%S"};
  static inline const std::string MILLIS_SEPARATOR{"."};
  static inline const std::string FILE_NAME_MILLIS_SEPARATOR{"-"};

  virtual ~DateTime() = default;

  // The current time in UTC; empty when the text would not fit in 127 bytes.
  std::string currentTimeUtc(const std::string& format) const;

  // currentTimeUtc, then "-" (for FILE_NAME_FORMAT) or "." and a count of 0 to
  // 999 without leading zeros. The count comes from the monotonic clock: it only
  // tells apart names made within one second and is not that second's fraction.
  std::string currentTimeUtcWithMillis(const std::string& format) const;

  // As currentTimeUtc for now plus 7300 days; stored to keep a check from
  // falling due.
  std::string farFutureTimeUtc(const std::string& format) const;

  // Reads "%Y-%m-%d %H:%M:%S" by position (any separators) as local standard
  // time: years below 2001 count as 2000, months and days below 2 as 1, values
  // out of range carry over. Throws std::out_of_range for a text shorter than 17
  // characters.
  std::time_t parseTime(const std::string& text) const;

  // `time` in UTC with `format`; with `withMillis` followed by "." and the
  // three-digit milliseconds of that second.
  std::string formatTimeUtc(std::chrono::system_clock::time_point time, const std::string& format,
                            bool withMillis) const;

  // ISO_FORMAT with milliseconds and "Z": 2024-03-05T14:07:09.042Z.
  std::string isoTimeUtc(std::chrono::system_clock::time_point time) const;
};

}  // namespace BrevantoApp
