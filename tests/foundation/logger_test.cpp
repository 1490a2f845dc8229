/*
 * Checks the logger library through its public calls and, with LogCapture or a delegate, through
 * the lines it writes. Loggers come from two places: getLogger hands out shared ones from a
 * process-wide registry, while tests of the exact line text build their own with a fixed name and
 * process tag. LoggerTest resets the default level after a test, and LineFormatTest adds a pinned
 * time zone on top, so its SetUp and TearDown must run in pairs. The stream tests write through
 * LoggerStream into a registry logger and look at what a flush produces.
 */
#include "foundation/logging/logger.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging/logger_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::LogCapture;
using brevanto::test::ScopedEnv;

// Formats the calling thread's handle as the expected lines show it, so it has to run on the
// thread that does the logging. The thread test below calls it inside each worker for that reason.
std::string threadHandle() {
  char text[32];
  std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(pthread_self()));
  return text;
}

// Loggers are process-wide; each test uses names of its own and puts the
// default level back to where a process starts.
class LoggerTest : public ::testing::Test {
 protected:
  // setLogLevel also reaches loggers that already exist, so this puts back both the default and
  // the levels of registry loggers left over from earlier tests.
  void TearDown() override { logger::setLogLevel(logger::ERROR); }

  // Appends the running test's name to the base, so two tests that both ask for "Shared" get
  // different registry entries. current_test_info() is null outside a running test, so call this
  // from a test body or a fixture's SetUp or TearDown.
  static std::string uniqueName(const std::string& base) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return base + "." + info->name();
  }
};

TEST_F(LoggerTest, SameNameGivesTheSameLoggerAndLaterRequestsLeaveItsLevelAlone) {
  const std::string name = uniqueName("Registry");
  logger::setLogLevel(logger::WARN);
  auto first = logger::getLogger(name);
  // TRACE differs from the WARN default, so a second getLogger that reapplied the default would
  // show up in the checks below.
  first->setLevel(logger::TRACE);
  auto second = logger::getLogger(name);

  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(second->isEnabled(logger::TRACE)) << "a repeated request must not reset the level";

  // A new default replaces the logger's own TRACE: INFO stays enabled and DEBUG goes off.
  logger::setLogLevel(logger::INFO);
  EXPECT_TRUE(first->isEnabled(logger::INFO));
  EXPECT_FALSE(first->isEnabled(logger::DEBUG));
}

TEST_F(LoggerTest, NewLoggersStartAtTheDefaultLevelCurrentAtTheirCreation) {
  logger::setLogLevel(logger::DEBUG);
  auto early = logger::getLogger(uniqueName("Early"));
  // The default changes between the two creations. The early logger started at DEBUG and must drop
  // to WARN, while the late one must start there.
  logger::setLogLevel(logger::WARN);
  auto late = logger::getLogger(uniqueName("Late"));

  EXPECT_FALSE(early->isEnabled(logger::INFO)) << "setLogLevel reaches existing loggers";
  EXPECT_TRUE(late->isEnabled(logger::WARN));
  EXPECT_FALSE(late->isEnabled(logger::INFO));
}

// One row of the filter table. The array index is the numeric level, so the INFO row {true, true,
// true, false, false} means levels 0 to 2 pass and 3 and 4 do not.
struct LevelCase {
  logger::level setTo;
  std::array<bool, logger::kLevelCount> enabled;  // ERROR, WARN, INFO, DEBUG, TRACE
};

class LevelFilterTest : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelFilterTest, ALoggerEmitsItsLevelAndEveryMoreSevereOne) {
  const LevelCase& c = GetParam();
  auto viaDefault = logger::getLogger(uniqueName("ViaDefault") + std::to_string(c.setTo));
  auto viaSetLevel = logger::getLogger(uniqueName("ViaSetLevel") + std::to_string(c.setTo));

  // This comes before the setLevel calls because it changes existing loggers too, viaSetLevel
  // among them.
  logger::setLogLevel(c.setTo);
  // Moves the logger off the level that setLogLevel has just given it. Otherwise the next setLevel
  // could do nothing and the test would still pass, except in the TRACE row, where both calls set
  // the same level.
  viaSetLevel->setLevel(logger::TRACE);
  viaSetLevel->setLevel(c.setTo);

  // Uses l both as array index and as level, which holds as long as the levels are numbered from 0
  // to kLevelCount - 1.
  for (int l = 0; l < logger::kLevelCount; ++l) {
    auto lvl = static_cast<logger::level>(l);
    EXPECT_EQ(viaDefault->isEnabled(lvl), c.enabled[l]) << "setLogLevel, level " << l;
    EXPECT_EQ(viaSetLevel->isEnabled(lvl), c.enabled[l]) << "setLevel, level " << l;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryLevel, LevelFilterTest,
    ::testing::Values(LevelCase{logger::ERROR, {true, false, false, false, false}},
                      LevelCase{logger::WARN, {true, true, false, false, false}},
                      LevelCase{logger::INFO, {true, true, true, false, false}},
                      LevelCase{logger::DEBUG, {true, true, true, true, false}},
                      LevelCase{logger::TRACE, {true, true, true, true, true}}));

TEST_F(LoggerTest, APerLoggerLevelChangesOnlyThatLoggerUntilTheNextDefaultLevel) {
  logger::setLogLevel(logger::INFO);
  auto overridden = logger::getLogger(uniqueName("Overridden"));
  auto other = logger::getLogger(uniqueName("Other"));

  overridden->setLevel(logger::DEBUG);
  EXPECT_TRUE(overridden->isEnabled(logger::DEBUG));
  EXPECT_FALSE(other->isEnabled(logger::DEBUG));

  logger::setLogLevel(logger::WARN);
  EXPECT_FALSE(overridden->isEnabled(logger::INFO)) << "the default level overrides the category";
}

TEST_F(LoggerTest, LevelNamesAreExactAndCaseSensitive) {
  const std::map<std::string, logger::level> expected = {{"error", logger::ERROR},
                                                         {"warning", logger::WARN},
                                                         {"info", logger::INFO},
                                                         {"debug", logger::DEBUG},
                                                         {"trace", logger::TRACE}};
  // Comparing the whole map makes an additional name fail as well as a missing one. WARN is looked
  // up as "warning", although a log line prints it as WARN.
  EXPECT_EQ(logger::getLevelNames(), expected);
  for (const auto& [name, level] : expected) EXPECT_EQ(logger::getLevelFromName(name), level);

  for (const char* refused : {"warn", "WARNING", "Warning", "Info", "", "fatal"}) {
    EXPECT_THROW(logger::getLevelFromName(refused), std::out_of_range) << refused;
  }
}

// The line time is local time; the tests pin the zone to UTC.
class LineFormatTest : public LoggerTest {
 protected:
  void SetUp() override {
    // TZ has to be set before tzset(), which reads it from the environment.
    env_.emplace();
    env_->set("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    LoggerTest::TearDown();
    // Destroying the ScopedEnv comes first, so that tzset() reads the environment as it stands
    // after the override has ended.
    env_.reset();
    tzset();
  }

  // Builds a timeval from calendar fields in UTC. std::tm counts years from 1900 and months from
  // 0, so at(2024, 1, 5, ...) stores 124 and 0. timegm() ignores the local zone, and micros is
  // passed on unchecked, so keep it within 0 to 999999.
  static timeval at(int year, int month, int day, int hour, int minute, int second, long micros) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timeval{timegm(&fields), micros};
  }

  // Optional so that the override begins in SetUp and ends in the middle of TearDown, ahead of the
  // second tzset(), not when the fixture is destroyed.
  std::optional<ScopedEnv> env_;
};

struct HeaderCase {
  const char* shows;
  timeval time;
  const char* header;
};

// Milliseconds are cut, not rounded: 42999 microseconds give 042, where rounding would give 043.
// For 999999, rounding would carry into the next second and here even into the next year.
TEST_F(LineFormatTest, TheTimeHeaderIsZeroPaddedToTheMillisecond) {
  const HeaderCase cases[] = {
      {"truncated, zero-padded milliseconds", at(2024, 1, 5, 3, 4, 5, 42999),
       "2024-01-05 03:04:05.042"},
      {"no milliseconds", at(2024, 1, 5, 3, 4, 5, 0), "2024-01-05 03:04:05.000"},
      {"last microsecond of a second", at(2023, 12, 31, 23, 59, 59, 999999),
       "2023-12-31 23:59:59.999"},
      {"the epoch", at(1970, 1, 1, 0, 0, 0, 1000), "1970-01-01 00:00:00.001"},
      {"a leap day", at(2028, 2, 29, 12, 0, 9, 500000), "2028-02-29 12:00:09.500"},
  };
  LogCapture capture;
  // The tag brings its own leading space. Together with the separator after the thread handle,
  // that makes the two spaces in the expected text.
  logger::logger line("LineFormat", " BrevantoUser[4711]");
  for (const HeaderCase& c : cases) {
    // The capture is shared by all rows, so it is emptied to let the size check below see one
    // row's output.
    capture.clear();
    // The lambda refers to the loop's current row, so it is replaced in each round before anything
    // is logged.
    line.setTimeSource([&] { return c.time; });
    line.info("text");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.shows;
    EXPECT_EQ(lines[0], std::string(c.header) + " " + threadHandle() +
                            "  BrevantoUser[4711] [LineFormat-INFO] text")
        << c.shows;
  }
}

// One row of the prefix table. afterThread is the rest of the line from just behind the thread
// handle; with an empty tag the two separating spaces meet, so it still starts with two.
struct PrefixCase {
  const char* shows;
  std::string processTag;
  logger::level level;
  std::string afterThread;
};

TEST_F(LineFormatTest, EachLevelHasItsWordAndTheProcessTagPrecedesIt) {
  const PrefixCase cases[] = {
      {"error", " BrevantoUser[4711]", logger::ERROR, "  BrevantoUser[4711] [JsonConfig-ERROR] m"},
      {"warn", " BrevantoUser[4711]", logger::WARN, "  BrevantoUser[4711] [JsonConfig-WARN] m"},
      {"info", " BrevantoUser[4711]", logger::INFO, "  BrevantoUser[4711] [JsonConfig-INFO] m"},
      {"debug", " BrevantoUser[4711]", logger::DEBUG, "  BrevantoUser[4711] [JsonConfig-DEBUG] m"},
      {"trace", " BrevantoUser[4711]", logger::TRACE, "  BrevantoUser[4711] [JsonConfig-TRACE] m"},
      {"before log set-up: no tag", "", logger::INFO, "  [JsonConfig-INFO] m"},
  };
  const timeval fixed = at(2024, 6, 1, 8, 30, 0, 0);
  for (const PrefixCase& c : cases) {
    LogCapture capture;
    logger::logger target("JsonConfig", c.processTag);
    target.setTimeSource([&] { return fixed; });
    // Each level has its own method, so the row's level picks the call. The checks then compare
    // both the level handed to the capture and the word in the text.
    switch (c.level) {
      case logger::ERROR: target.error("m"); break;
      case logger::WARN: target.warn("m"); break;
      case logger::INFO: target.info("m"); break;
      case logger::DEBUG: target.debug("m"); break;
      case logger::TRACE: target.trace("m"); break;
    }
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u) << c.shows;
    EXPECT_EQ(entries[0].level, c.level) << c.shows;
    EXPECT_EQ(entries[0].line, "2024-06-01 08:30:00.000 " + threadHandle() + c.afterThread)
        << c.shows;
  }
}

TEST_F(LoggerTest, ArgumentsAreAppendedInOrderWithNumbersInDecimal) {
  LogCapture capture;
  logger::logger target("Args", "");
  const std::string host = "example.test";
  // Mixes string and number types on purpose. The ' ' must come out as a character and not as its
  // numeric code, and -7 must keep its sign.
  target.debug("connect ", host, ":", static_cast<unsigned short>(443), " try ", 2u, " of ", 5ul,
               " offset ", -7, ' ', std::string_view("end"));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[Args-DEBUG] connect example.test:443 try 2 of 5 offset -7 end"))
      << lines[0];
}

TEST_F(LoggerTest, TheProcessTagReachesOnlyLoggersCreatedAfterInitialize) {
  LogCapture capture;
  logger::initialize(logger::INFO, "ProcA", "11");
  auto before = logger::getLogger(uniqueName("Before"));
  // The second initialize changes the tag for new loggers, but the first logger must go on
  // printing ProcA[11].
  logger::initialize(logger::INFO, "ProcB", "22");
  auto after = logger::getLogger(uniqueName("After"));
  EXPECT_TRUE(after->isEnabled(logger::INFO)) << "initialize sets the default level";

  before->info("x");
  after->info("y");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("  ProcA[11] [" + before->name() + "-INFO] x"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("  ProcB[22] [" + after->name() + "-INFO] y"), std::string::npos)
      << lines[1];
}

TEST_F(LoggerTest, AFailingDelegateReachesTheCallerAndLeavesNoTextForTheNextLine) {
  logger::logger target("Failing", "");
  bool fail = true;
  std::vector<std::string> written;
  // The delegate holds references to fail and written, so it has to be replaced before these
  // locals go out of scope.
  logger::setLogDelegate([&](logger::level, const std::string& line) {
    if (fail) throw std::runtime_error("disk full");
    written.push_back(line);
  });

  EXPECT_THROW(target.error("first ", "call"), std::runtime_error);
  fail = false;
  target.error("second");  // would deadlock if the mutex were still held
  logger::setLogDelegate({});

  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].ends_with("[Failing-ERROR] second")) << written[0];
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWholeAndCarryTheirOwnThread) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  LogCapture capture;
  auto shared = logger::getLogger(uniqueName("Shared"));
  shared->setLevel(logger::TRACE);

  // Sized before the threads start, so each worker writes its own element without a lock. The
  // elements are read after the joins.
  std::vector<std::string> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      handles[t] = threadHandle();
      for (int i = 0; i < kLines; ++i) shared->info("thread ", t, " line ", i);
    });
  }
  for (auto& thread : threads) thread.join();

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    auto at = line.find("-INFO] thread ");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, i = -1;
    // A result of 2 means both numbers were read, so a line cut off or mixed with another before
    // its line number fails here.
    ASSERT_EQ(std::sscanf(line.c_str() + at, "-INFO] thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // next[t] is the line number expected from thread t. It starts at 0 and rises by one per line,
    // so a lost, repeated or swapped line breaks the match.
    EXPECT_EQ(i, next[t]++) << "lines of one thread arrive in order";
    // The spaces around the handle keep it from matching as part of a longer one.
    EXPECT_NE(line.find(" " + handles[t] + " "), std::string::npos) << line;
  }
}

class LoggerStreamTest : public LoggerTest {};

TEST_F(LoggerStreamTest, EachFlushBecomesOneTraceLine) {
  LogCapture capture;
  auto target = logger::getLogger(uniqueName("Stream"));
  target->setLevel(logger::TRACE);
  LoggerStream stream(target);

  stream << "accepted " << 3 << " connections" << std::flush;
  // std::endl writes a newline and then flushes, so the newline is already in the buffer and
  // becomes part of the message.
  stream << "second message" << std::endl;

  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, logger::TRACE);
  EXPECT_TRUE(entries[0].line.ends_with("-TRACE] accepted 3 connections")) << entries[0].line;
  EXPECT_TRUE(entries[1].line.ends_with("-TRACE] second message\n"))
      << "the text is passed as written";
}

TEST_F(LoggerStreamTest, TextWrittenBelowTraceIsConsumedAndLost) {
  LogCapture capture;
  auto target = logger::getLogger(uniqueName("Quiet"));
  target->setLevel(logger::DEBUG);
  LoggerStream stream(target);

  stream << "dropped" << std::flush;
  EXPECT_TRUE(capture.lines().empty());

  // The level goes up on the same stream. Had the earlier text stayed in the buffer, the line
  // would end in "droppedkept".
  target->setLevel(logger::TRACE);
  stream << "kept" << std::flush;
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("-TRACE] kept")) << lines[0];
}

TEST_F(LoggerStreamTest, ANewlineArrivingOnAFullBufferEndsTheLineWithoutIt) {
  LogCapture capture;
  auto target = logger::getLogger(uniqueName("Overflow"));
  target->setLevel(logger::TRACE);
  LoggerStream stream(target);

  // An empty buffer has no room, so the first character goes through overflow.
  stream << '\n';
  // The newline ended an empty text, so this is the first message with content and must arrive
  // without a leading newline.
  stream << "after" << std::flush;
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << "an empty text makes no line";
  EXPECT_TRUE(lines[0].ends_with("-TRACE] after")) << lines[0];
}

}  // namespace
