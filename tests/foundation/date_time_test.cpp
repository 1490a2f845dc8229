#include "foundation/format/date_time.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using BrevantoApp::DateTime;
using namespace std::chrono_literals;

// A time zone for the test, with its standard (not summer) offset: seconds to
// add to a UTC time to get the same wall-clock text read as local time.
struct Zone {
  const char* name;
  const char* tz;
  std::time_t standardOffset;
};

// Every test runs under each zone: the UTC texts must not depend on it, and the
// parsing must read local standard time whatever the season.
class DateTimeTest : public ::testing::TestWithParam<Zone> {
 protected:
  void SetUp() override {
    env_.emplace();
    env_->set("TZ", GetParam().tz);
    tzset();
  }
  void TearDown() override {
    env_.reset();
    tzset();
  }

  // The UTC time a text written with `format` stands for.
  static std::time_t readUtc(const std::string& text, const char* format) {
    std::tm broken{};
    const char* end = strptime(text.c_str(), format, &broken);
    EXPECT_NE(end, nullptr) << text;
    return timegm(&broken);
  }

  // Whether `text` is laid out as `shape` ('9' stands for any digit) followed
  // by `separator` and a count of 0 to 999 without leading zeros.
  static bool hasShape(const std::string& text, const std::string& shape, const std::string& separator = "") {
    std::string rest = text.substr(0, std::min(text.size(), shape.size()));
    if (rest.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(rest[i])) : rest[i] != shape[i]) return false;
    }
    std::string tail = text.substr(shape.size());
    if (separator.empty()) return tail.empty();
    if (tail.compare(0, separator.size(), separator) != 0) return false;
    std::string count = tail.substr(separator.size());
    if (count.empty() || count.size() > 3 || (count.size() > 1 && count[0] == '0')) return false;
    for (char c : count) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }

  DateTime dateTime_;

 private:
  std::optional<brevanto::test::ScopedEnv> env_;
};

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeTest,
                         ::testing::Values(Zone{"Utc", "UTC0", 0},
                                           Zone{"NewYorkWithSummerTime", "EST5EDT,M3.2.0,M11.1.0", 5 * 3600},
                                           Zone{"Kolkata", "IST-5:30", -(5 * 3600 + 1800)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DateTimeTest, CurrentTimeIsWrittenInUtc) {
  std::time_t before = std::time(nullptr);
  std::string text = dateTime_.currentTimeUtc(DateTime::DATE_TIME_FORMAT);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(hasShape(text, "9999-99-99 99:99:99")) << text;
  std::time_t shown = readUtc(text, "%Y-%m-%d %H:%M:%S");
  EXPECT_GE(shown, before);
  EXPECT_LE(shown, after);
}

TEST_P(DateTimeTest, FarFutureIsTwentyYearsOf365DaysAhead) {
  std::time_t before = std::time(nullptr);
  std::string text = dateTime_.farFutureTimeUtc(DateTime::FILE_NAME_FORMAT);
  std::time_t after = std::time(nullptr);
  std::time_t shown = readUtc(text, "%Y-%m-%d-%H-%M-%S");
  EXPECT_GE(shown, before + 630720000);
  EXPECT_LE(shown, after + 630720000);
}

TEST_P(DateTimeTest, ATextTooLongForTheBufferIsEmpty) {
  EXPECT_EQ(dateTime_.currentTimeUtc(std::string(127, 'x')), std::string(127, 'x'));
  EXPECT_EQ(dateTime_.currentTimeUtc(std::string(128, 'x')), "");
}

TEST_P(DateTimeTest, MillisecondsFollowWithTheFormatsSeparator) {
  std::string forFiles = dateTime_.currentTimeUtcWithMillis(DateTime::FILE_NAME_FORMAT);
  EXPECT_TRUE(hasShape(forFiles, "9999-99-99-99-99-99", "-")) << forFiles;
  std::string stored = dateTime_.currentTimeUtcWithMillis(DateTime::DATE_TIME_FORMAT);
  EXPECT_TRUE(hasShape(stored, "9999-99-99 99:99:99", ".")) << stored;
}

TEST_P(DateTimeTest, GivenTimesAreWrittenInUtcWithPaddedMilliseconds) {
  auto time = std::chrono::sys_seconds(std::chrono::seconds(1709647629)) + 42ms;  // 2024-03-05 14:07:09.042
  EXPECT_EQ(dateTime_.isoTimeUtc(time), "2024-03-05T14:07:09.042Z");
  EXPECT_EQ(dateTime_.formatTimeUtc(time, DateTime::DATE_TIME_FORMAT, false), "2024-03-05 14:07:09");
  EXPECT_EQ(dateTime_.formatTimeUtc(time + 958ms, DateTime::FILE_NAME_FORMAT, true), "2024-03-05-14-07-10.000");
  // Before 1970 the second is still the right one.
  auto early = std::chrono::sys_seconds(std::chrono::seconds(0)) - 500ms;
  EXPECT_EQ(dateTime_.isoTimeUtc(early), "1969-12-31T23:59:59.500Z");
}

struct ParseCase {
  const char* text;
  std::time_t utc;  // the UTC time of the same wall-clock text
};

TEST_P(DateTimeTest, ParseReadsLocalStandardTime) {
  const ParseCase cases[] = {
      {"2024-03-05 14:07:09", 1709647629},
      {"2024-07-01 12:00:00", 1719835200},  // summer, still read as standard time
      {"1999-12-31 23:59:59", 978307199},   // a year below 2001 is 2000
      {"2000-12-31 23:59:59", 978307199},
      {"2024-00-00 10:00:00", 1704103200},  // month and day below 2 are January and 1
      {"2023-13-01 00:00:00", 1704067200},  // month 13 carries into the next year
      {"2024-01-01 10:75:00", 1704107700},  // minute 75 carries into the next hour
      {"2024-02-30 00:00:00", 1709251200},  // 30 February is 1 March
      {"2024/01/01T10.00.00", 1704103200},  // any separators
      {"2024-01-01 10:00:", 1704103200},    // 17 characters: seconds 0
      {"2024-01-01 10:00:00.999", 1704103200},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(dateTime_.parseTime(c.text), c.utc + GetParam().standardOffset) << c.text;
  }
}

TEST_P(DateTimeTest, StoredTimesDifferByTheirUtcDifferenceAcrossASummerTimeChange) {
  // New York switched to summer time at 2024-03-10 02:00 local time.
  std::time_t before = dateTime_.parseTime("2024-03-10 01:30:00");
  std::time_t after = dateTime_.parseTime("2024-03-10 03:30:00");
  EXPECT_EQ(after - before, 7200);
  std::time_t stored = dateTime_.parseTime("2024-01-15 08:00:00");
  std::time_t now = dateTime_.parseTime("2024-07-15 08:00:00");
  EXPECT_EQ(now - stored, 182 * 86400);
}

TEST_P(DateTimeTest, ParseOfATextWrittenByCurrentTimeGivesItsUtcTimePlusTheOffset) {
  std::time_t before = std::time(nullptr);
  std::time_t parsed = dateTime_.parseTime(dateTime_.currentTimeUtc(DateTime::DATE_TIME_FORMAT));
  std::time_t after = std::time(nullptr);
  EXPECT_GE(parsed - GetParam().standardOffset, before);
  EXPECT_LE(parsed - GetParam().standardOffset, after);
}

TEST_P(DateTimeTest, ParseOfATooShortTextThrows) {
  for (const char* text : {"", "2024", "2024-01-01", "2024-01-01 10:00"}) {
    EXPECT_THROW(dateTime_.parseTime(text), std::out_of_range) << text;
  }
}

}  // namespace
