/*
 * Exercises the trace object: how a line gets its prefix and line feed, where it is cut, and
 * whether it goes to a callback, a file or the ring. The fixture pins the clock, creates the
 * object and offers two sinks, one that records lines in memory and one without a callback, which
 * lets them reach the file descriptor. Lines printed before the output is set wait in the ring,
 * and trace_set_output either writes them out or drops them. Further tests cover writers on
 * several threads and the bounded formatter.
 */
#include "engine/runtime/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/runtime/thread.h"
#include "tests/support/temp_dir.h"

namespace {

using brevanto::test::TempDir;

// 2024-03-05 14:07:09.045678 UTC.
int64_t pinned_time_us() {
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, so 2 is March.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // timegm reads the fields as UTC, whatever the local time zone. The extra 45678 microseconds
  // appear as .045 in a stamp, cut and not rounded.
  return (int64_t)timegm(&tm) * 1000000 + 45678;
}

int pinned_clock(int64_t* out) {
  *out = pinned_time_us();
  return 0;
}

struct Line {
  int channel_line;
  std::string text;
};

// A sink that keeps every line it is given.
struct Recorder {
  // The context points back at this very object, so a copied Recorder would still send its lines
  // to the original.
  trace_sink sink{&Recorder::take, this};
  std::vector<Line> lines;
  // Storing the text in a std::string copies it, so the record does not depend on the caller's
  // buffer after the call.
  static void take(const trace_sink* sink, int channel_line, const char* line) {
    static_cast<Recorder*>(sink->context)->lines.push_back({channel_line, line});
  }
};

// Each test gets a new trace object with the pinned clock. TearDown frees it without closing its
// descriptor; the destructor runs after that and closes what open_file opened, so no descriptor is
// closed twice or while the object still uses it.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_set_clock(pinned_clock);
    trace = trace_create();
    ASSERT_NE(trace, nullptr);
  }
  void TearDown() override {
    trace_free(trace, 0);
    trace_set_clock(nullptr);
  }

  // Sends lines to the recorder only (ring off).
  void record() {
    trace->sink = &recorder.sink;
    // No descriptor (-1), output enabled (1), and lines already in the ring dropped (0).
    trace_set_output(trace, -1, 1, 0);
  }

  // Opens a fresh file that receives the lines; the trace keeps no callback.
  int open_file(const char* name) {
    int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  std::string file(const char* name) { return TempDir::read(dir / name); }

  ~Trace() override {
    for (int fd : fds) close(fd);
  }

  TempDir dir;
  trace_object* trace = nullptr;
  Recorder recorder;
  // A sink must be set for anything to be written, but one with a null callback sends the lines to
  // the descriptor. Tests that read a file back point the trace at this one.
  trace_sink file_sink{nullptr, nullptr};
  std::vector<int> fds;
};

struct SeqLine {
  trace_object* trace;
  int seq;
};

int print_on_engine_thread(void* arg) {
  auto* job = static_cast<SeqLine*>(arg);
  // The number belongs to the calling thread, so it has to be read here and handed back through
  // the job.
  job->seq = thread_self_seq();
  trace_print(job->trace, 0, "hello %s", "there");
  return 0;
}

TEST_F(Trace, PrefixCarriesUtcTimeAndThreadNumber) {
  record();
  SeqLine job{trace, -1};
  int handle = thread_create(print_on_engine_thread, &job);
  ASSERT_GE(handle, 0);
  // The join comes before job.seq and the recorded lines are read, as the other thread writes
  // both.
  ASSERT_EQ(thread_join(handle, nullptr, 20000), THREAD_WAIT_DONE);
  ASSERT_GT(job.seq, 0);
  ASSERT_EQ(recorder.lines.size(), 1u);
  EXPECT_EQ(recorder.lines[0].text,
            "2024-03-05 14:07:09.045 (" + std::to_string(job.seq) + ") hello there\n");
  EXPECT_EQ(recorder.lines[0].channel_line, 0);
}

TEST_F(Trace, ThreadZeroGetsTwoBlanksUnlessAStampIsAsked) {
  // Only thread 0 gets the two blanks, so the expected lines hold only if this thread has that
  // number.
  if (thread_self_seq() != 0)
    GTEST_SKIP() << "the thread module was set up on another thread of this process";
  record();
  trace_print(trace, 0, "plain");
  trace_print(trace, TRACE_STAMP, "stamped");
  trace_print(trace, TRACE_ALWAYS, "always");
  ASSERT_EQ(recorder.lines.size(), 3u);
  EXPECT_EQ(recorder.lines[0].text, "  plain\n");
  EXPECT_EQ(recorder.lines[1].text, "2024-03-05 14:07:09.045 (0) stamped\n");
  EXPECT_EQ(recorder.lines[2].text, "  always\n");
}

TEST_F(Trace, ChannelLinesGetTheirPrefixAndAreMarked) {
  record();
  trace_printf_control(trace, "x=%d\n", 5);
  trace_printf_data(trace, "y=%d\n", 6);
  // With both channel flags set, the data prefix wins and the line appears once.
  trace_print(trace, TRACE_DATA_CHANNEL | TRACE_CONTROL_CHANNEL, "both");
  trace_print(trace, TRACE_CONTROL_CHANNEL | TRACE_STAMP, "stamp flag ignored");
  trace_printf_general(trace, "general");
  ASSERT_EQ(recorder.lines.size(), 5u);
  EXPECT_EQ(recorder.lines[0].text, "CONTROL_CHANNEL: x=5\n");
  EXPECT_EQ(recorder.lines[0].channel_line, 1);
  EXPECT_EQ(recorder.lines[1].text, "DATA_CHANNEL: y=6\n");
  EXPECT_EQ(recorder.lines[1].channel_line, 1);
  EXPECT_EQ(recorder.lines[2].text, "DATA_CHANNEL: both\n");
  EXPECT_EQ(recorder.lines[3].text, "CONTROL_CHANNEL: stamp flag ignored\n");
  EXPECT_EQ(recorder.lines[4].channel_line, 0);
}

// A line feed is added only if the message does not already end in one. "a\n\n" therefore keeps
// its two and gains none, and an empty message still yields a line.
TEST_F(Trace, EveryLineEndsWithExactlyOneAddedLineFeed) {
  record();
  const struct {
    const char* message;
    const char* line;
  } cases[] = {
      {"abc", "CONTROL_CHANNEL: abc\n"},
      {"abc\n", "CONTROL_CHANNEL: abc\n"},
      {"", "CONTROL_CHANNEL: \n"},
      {"a\n\n", "CONTROL_CHANNEL: a\n\n"},
      {"a\nb", "CONTROL_CHANNEL: a\nb\n"},
  };
  for (const auto& c : cases) {
    recorder.lines.clear();
    trace_print(trace, TRACE_CONTROL_CHANNEL, "%s", c.message);
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].text, c.line) << c.message;
  }
}

// Sixteen characters with the line feed. The callback and the file share this mark but keep
// different amounts of text before it.
const char kSinkCut[] = "... (truncated)\n";

// "CONTROL_CHANNEL: " is 17 characters: a message of 4078 makes a line of
// exactly 4096 with its line feed.
TEST_F(Trace, LongLinesAreCutForTheSink) {
  record();
  const struct {
    size_t message;
    bool cut;
  } cases[] = {{4078, false}, {4079, true}, {5000, true}};
  for (const auto& c : cases) {
    recorder.lines.clear();
    std::string message(c.message, 'm');
    trace_print(trace, TRACE_CONTROL_CHANNEL, "%s", message.c_str());
    ASSERT_EQ(recorder.lines.size(), 1u);
    std::string full = "CONTROL_CHANNEL: " + message.substr(0, 4095) + "\n";
    // A message of 4079 would make 17 + 4079 + 1 = 4097 characters, one too many. The line then
    // keeps 4076, prefix included, and the mark brings it to 4092.
    std::string want = c.cut ? full.substr(0, 4076) + kSinkCut : full;
    EXPECT_EQ(recorder.lines[0].text, want) << c.message;
  }
}

TEST_F(Trace, LongLinesAreCutForTheFile) {
  trace->sink = &file_sink;
  int fd = open_file("general.log");
  trace_set_output(trace, fd, 1, 0);
  std::string message(5000, 'm');
  trace_print(trace, TRACE_CONTROL_CHANNEL, "%s", message.c_str());
  trace_print(trace, TRACE_CONTROL_CHANNEL, "%s", std::string(4078, 'k').c_str());
  std::string first = "CONTROL_CHANNEL: " + message.substr(0, 4095) + "\n";
  std::string second = "CONTROL_CHANNEL: " + std::string(4078, 'k') + "\n";
  // The file keeps 4096 characters before the mark, so the cut line is 4112 long. The second line
  // is exactly 4096 with its line feed and stays whole, which also shows that a cut does not
  // disturb what follows.
  EXPECT_EQ(file("general.log"), first.substr(0, 4096) + kSinkCut + second);
}

TEST_F(Trace, SinkCallbackTakesThePlaceOfTheFile) {
  record();
  int fd = open_file("unused.log");
  // Setting a descriptor leaves the sink in place, so the callback from record() still gets the
  // line.
  trace_set_output(trace, fd, 1, 0);
  trace_print(trace, TRACE_CONTROL_CHANNEL, "to the callback");
  EXPECT_EQ(recorder.lines.size(), 1u);
  EXPECT_EQ(file("unused.log"), "");
}

TEST_F(Trace, DisabledObjectWritesOnlyAlwaysLines) {
  trace->sink = &recorder.sink;
  // The third argument 0 disables the object. Only TRACE_ALWAYS passes that check, and it still
  // needs the sink set above.
  trace_set_output(trace, -1, 0, 0);
  trace_print(trace, TRACE_CONTROL_CHANNEL, "dropped");
  trace_printf_general(trace, "dropped");
  trace_printf_control(trace, "dropped");
  trace_printf_data(trace, "dropped");
  trace_print(trace, TRACE_CONTROL_CHANNEL | TRACE_ALWAYS, "kept");
  ASSERT_EQ(recorder.lines.size(), 1u);
  EXPECT_EQ(recorder.lines[0].text, "CONTROL_CHANNEL: kept\n");
}

TEST_F(Trace, WithoutASinkNothingIsWritten) {
  int fd = open_file("nosink.log");
  trace_set_output(trace, fd, 1, 0);
  // TRACE_ALWAYS overrides the disabled state but not the lack of a sink.
  trace_print(trace, TRACE_ALWAYS, "lost");
  trace_printf_general(trace, "lost");
  trace_print(nullptr, TRACE_ALWAYS, "no object");
  EXPECT_EQ(file("nosink.log"), "");
}

TEST_F(Trace, RingKeepsLinesUntilTheOutputIsSet) {
  trace->sink = &file_sink;
  trace_print(trace, TRACE_CONTROL_CHANNEL, "one");
  trace_print(trace, TRACE_DATA_CHANNEL, "two\n");
  trace_print(trace, TRACE_CONTROL_CHANNEL, "%s", std::string(5000, 'r').c_str());
  int fd = open_file("kept.log");
  trace_set_output(trace, fd, 1, 1);
  trace_print(trace, TRACE_CONTROL_CHANNEL, "after");
  // The ring has its own cut: 4092 characters, prefix included, then "...\n", which makes 4096 in
  // all.
  std::string cut = ("CONTROL_CHANNEL: " + std::string(5000, 'r')).substr(0, 4092) + "...\n";
  // The file got nothing before its output was set; then the kept lines, then the new one.
  EXPECT_EQ(file("kept.log"),
            "CONTROL_CHANNEL: one\nDATA_CHANNEL: two\n" + cut + "CONTROL_CHANNEL: after\n");
}

TEST_F(Trace, RingKeepsTheNewestWholeLinesOldestFirst) {
  trace->sink = &file_sink;
  std::string all;
  for (int i = 0; i < 400; ++i) {
    char head[32];
    snprintf(head, sizeof head, "line %03d ", i);
    // Three digits cover 0 to 399, so all lines have the same length: 17 + 9 + 300 + 1 = 327. The
    // division and the remainder check below rely on this.
    std::string line = std::string("CONTROL_CHANNEL: ") + head + std::string(300, 'p') + "\n";
    trace_print(trace, TRACE_CONTROL_CHANNEL, "%s%s", head, std::string(300, 'p').c_str());
    all += line;
  }
  int fd = open_file("ring.log");
  trace_set_output(trace, fd, 1, 1);
  std::string kept = file("ring.log");
  size_t line_len = all.size() / 400;
  ASSERT_GT(kept.size(), 60000u - line_len);
  // In the ring each line also takes a terminating NUL, so one byte per kept line is added before
  // comparing with the ring's size.
  ASSERT_LE(kept.size() + kept.size() / line_len, (size_t)TRACE_RING_SIZE);  // with the NULs
  ASSERT_EQ(kept.size() % line_len, 0u);
  // Equality with the tail of everything sent proves that the newest lines were kept, in order and
  // without gaps.
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
}

TEST_F(Trace, OutputWithoutKeepingEmptiesTheRing) {
  trace->sink = &file_sink;
  trace_print(trace, TRACE_CONTROL_CHANNEL, "forgotten");
  int first = open_file("first.log");
  trace_set_output(trace, first, 1, 0);
  int second = open_file("second.log");
  // This call asks to keep the ring, so the empty start of second.log shows that the call before
  // it had already dropped "forgotten".
  trace_set_output(trace, second, 1, 1);
  trace_print(trace, TRACE_CONTROL_CHANNEL, "new");
  EXPECT_EQ(file("first.log"), "");
  EXPECT_EQ(file("second.log"), "CONTROL_CHANNEL: new\n");
}

TEST_F(Trace, FreeClosesTheFileOnlyWhenAsked) {
  trace_object* keep = trace_create();
  trace_object* close_it = trace_create();
  ASSERT_NE(keep, nullptr);
  ASSERT_NE(close_it, nullptr);
  // Opened directly and not through open_file, whose descriptors the fixture closes again at the
  // end; trace_free is to close one of these itself.
  int kept_fd = open((dir / "a.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int closed_fd = open((dir / "b.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  trace_set_output(keep, kept_fd, 1, 0);
  trace_set_output(close_it, closed_fd, 1, 0);
  trace_free(keep, 0);
  EXPECT_NE(fcntl(kept_fd, F_GETFD), -1);
  close(kept_fd);
  trace_free(close_it, 1);
  // Cleared first, so that EBADF can only come from this fcntl call, which fails because the
  // descriptor is closed.
  errno = 0;
  EXPECT_EQ(fcntl(closed_fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

struct Writer {
  trace_object* trace;
  int id;
};

constexpr int kWriters = 8;
constexpr int kLinesEach = 400;

int write_lines(void* arg) {
  auto* w = static_cast<Writer*>(arg);
  // Each writer has its own letter and length, from 200 times 'a' to 459 times 'h', so a piece of
  // another writer's line would break the comparison. The lines stay far below the cut.
  std::string body(200 + 37 * w->id, (char)('a' + w->id));
  for (int i = 0; i < kLinesEach; ++i)
    trace_print(w->trace, TRACE_DATA_CHANNEL, "w%d n%d %s", w->id, i, body.c_str());
  return 0;
}

TEST_F(Trace, LinesFromManyThreadsNeverInterleave) {
  trace->sink = &file_sink;
  int fd = open_file("threads.log");
  trace_set_output(trace, fd, 1, 0);
  Writer writers[kWriters];
  int handles[kWriters];
  for (int i = 0; i < kWriters; ++i) {
    // Filled in before the thread starts, since the thread reads it through the pointer. The array
    // must outlive the joins below.
    writers[i] = {trace, i};
    handles[i] = thread_create(write_lines, &writers[i]);
    ASSERT_GE(handles[i], 0);
  }
  for (int handle : handles) ASSERT_EQ(thread_join(handle, nullptr, 60000), THREAD_WAIT_DONE);

  std::string text = file("threads.log");
  std::map<int, int> next;  // writer -> next expected line number
  size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    int id = -1, n = -1, used = 0;
    // %n stores the offset where the body starts and does not count as a conversion, hence the
    // expected 2.
    ASSERT_EQ(sscanf(line.c_str(), "DATA_CHANNEL: w%d n%d %n", &id, &n, &used), 2) << line;
    ASSERT_TRUE(id >= 0 && id < kWriters) << line;
    EXPECT_EQ(line.substr((size_t)used), std::string(200 + 37 * id, (char)('a' + id))) << line;
    // The map starts each writer at 0, so its lines must arrive in the order it printed them.
    // Order between writers is left open.
    EXPECT_EQ(n, next[id]++) << line;
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kWriters * kLinesEach);
}

// Unlike snprintf, the result is the number of characters stored, not the number needed: "abcdef"
// into 4 bytes gives 3, where snprintf would return 6.
TEST(BoundedFormat, StoresWhatFitsAndAlwaysTerminates) {
  const struct {
    size_t size;
    int result;
    const char* stored;
  } cases[] = {{4, 3, "abc"}, {6, 5, "abcde"}, {7, 6, "abcdef"}, {64, 6, "abcdef"}, {1, 0, ""}};
  for (const auto& c : cases) {
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(bounded_snprintf(buffer, c.size, "%s", "abcdef"), c.result) << c.size;
    EXPECT_STREQ(buffer, c.stored) << c.size;
  }
}

TEST(BoundedFormat, MissingArgumentsWriteNothing) {
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(bounded_snprintf(buffer, 0, "%s", "abc"), 0);
  EXPECT_EQ(bounded_snprintf(nullptr, 8, "%s", "abc"), 0);
  const char* no_format = nullptr;
  EXPECT_EQ(bounded_snprintf(buffer, 8, no_format), 0);
  EXPECT_EQ(buffer[0], '#');
}

// The "x" before the failing conversion must not remain either: the result is 0 and the buffer
// holds an empty string. This depends on the process still running in the C locale.
TEST(BoundedFormat, FormatterFailureLeavesTheEmptyText) {
  char buffer[16];
  memset(buffer, '#', sizeof buffer);
  // A wide character outside the C locale's range cannot be converted.
  EXPECT_EQ(bounded_snprintf(buffer, sizeof buffer, "x%ls", L"\x00e9"), 0);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
