// The engine's output port: messages reach the message function with their
// arguments unformatted, trace lines arrive formatted and bounded, missing
// functions are skipped, and the always-written line reaches a switched-off
// trace object.

#include "engine/runtime/session_sinks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/msg.h"
#include "engine/runtime/trace.h"
#include "tests/support/sinks_recorder.h"

namespace {

using brevanto::test::RecordedMessage;
using brevanto::test::SinksRecorder;

TEST(SessionSinks, MessagesKeepTheirParameterFormatAndSeverity) {
  SinksRecorder recorder;
  SINKS_MESSAGE(recorder.sinks(), 41108, 0, "server='%s' err='%s'", "srv", "it's bad");
  SINKS_MESSAGE(recorder.sinks(), 41125, 1, "retries='%s'", "-1");
  // This text comes without arguments and contains "100% in", where "% i" is a valid printf
  // conversion. Used as a format it would consume an argument nobody passed, so it has to arrive
  // exactly as written.
  SINKS_MESSAGE(recorder.sinks(), MSG_ID_TEXT, 0, "a finished text with 100% in it");
  std::vector<RecordedMessage> messages = recorder.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].id, 41108u);
  EXPECT_EQ(messages[0].text, "server='srv' err='it's bad'");
  EXPECT_EQ(messages[1].severity, 1);
  EXPECT_EQ(messages[2].text, "a finished text with 100% in it");
}

TEST(SessionSinks, TraceAndMilestoneLinesArriveFormattedAndBounded) {
  SinksRecorder recorder;
  sinks_trace(recorder.sinks(), "The %s channel state is now: %s\n", "control", "idle");
  sinks_milestone(recorder.sinks(), "Will execute %s\n", "File agent");
  // Three times the limit forces a cut. The expected length is TRACE_MESSAGE_SIZE - 1 because the
  // last byte of the buffer is needed for the terminating null.
  sinks_trace(recorder.sinks(), "%s", std::string(3 * TRACE_MESSAGE_SIZE, 'x').c_str());
  std::vector<std::string> lines = recorder.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "The control channel state is now: idle\n");
  EXPECT_EQ(lines[1], "Will execute File agent\n");
  EXPECT_EQ(lines[2].size(), static_cast<size_t>(TRACE_MESSAGE_SIZE - 1));
}

TEST(SessionSinks, MissingRecordOrFunctionsAreSkipped) {
  session_sinks empty{};
  // One record is absent and the other has null members throughout, so both checks in the port are
  // exercised. Nothing is asserted: the test passes if each call returns.
  const session_sinks* records[] = {nullptr, &empty};
  for (const session_sinks* sinks : records) {
    SINKS_MESSAGE(sinks, 41104, 0, "");
    sinks_trace(sinks, "line %d\n", 1);
    sinks_milestone(sinks, "line %d\n", 2);
    sinks_trace_always(sinks, "line %d\n", 3);
  }
}

// A trace object whose lines are kept.
struct TraceLines {
  TraceLines() {
    trace = trace_create();
    // The trace object keeps a pointer into this struct and the sink's context is this, so a
    // TraceLines must stay where it was built. The destructor body frees the trace object while
    // the sink member still exists.
    trace->sink = &sink;
  }
  ~TraceLines() { trace_free(trace, 0); }
  static void take(const trace_sink* sink, int, const char* line) {
    static_cast<TraceLines*>(sink->context)->lines.push_back(line);
  }
  trace_sink sink{&TraceLines::take, this};
  trace_object* trace = nullptr;
  std::vector<std::string> lines;
};

TEST(SessionSinks, AlwaysLineReachesASwitchedOffTraceObject) {
  TraceLines trace;
  trace_set_output(trace.trace, -1, 0, 0);  // switched off, no ring
  session_sinks sinks{};
  sinks.trace = trace_printf_general;
  sinks.trace_context = trace.trace;
  sinks_trace(&sinks, "ordinary line\n");
  sinks_trace_always(&sinks, "This SDK version is %s, build %s\n", "1.1", "DevBuild");
  // A count of one covers both halves: the ordinary line was dropped by the switched-off object
  // and the always-written line was not.
  ASSERT_EQ(trace.lines.size(), 1u);
  // A search instead of a comparison, so text that the trace object puts around the message does
  // not matter.
  EXPECT_NE(trace.lines[0].find("This SDK version is 1.1, build DevBuild\n"), std::string::npos);

  // Any other trace function gets the line like every other.
  SinksRecorder recorder;
  sinks_trace_always(recorder.sinks(), "Property: %s=%s\n", "name", "value");
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"Property: name=value\n"});
}

}  // namespace
