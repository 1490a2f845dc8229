/*
 * Tests the message system in both directions: raising a message from a printf-like format, and
 * dispatching a finished record as a peer would send it. A raised message becomes a record of
 * name=value fields, which is then expanded through the message catalogue and handed to a
 * callback; without a catalogue entry the callback gets the record itself. The fixture pins the
 * host name, loads the catalogue and opens a system whose callback fills a collector that the
 * tests inspect. The last tests work without the fixture and use threads to check closing during a
 * callback and concurrent raising.
 */
#include "engine/runtime/msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/msgcat.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/thread.h"
#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;
using brevanto::test::wait_until;

// 0xFE ends each field of a record, and 0xFF stands for a line break inside a value. They are
// std::string objects joined with + because a hex escape in a literal swallows any hex digits
// after it: "\xFEa" would not be two characters.
const std::string FE = "\xFE";
const std::string FF = "\xFF";

// An id that no catalogue entry has: its records reach the callback unexpanded.
constexpr unsigned kUnknownId = 7001;

// The length is stored as the callback received it, because it need not equal text.size(). Raised
// messages report one more, dispatched ones report the exact size, and a text that was cut reports
// its uncut length.
struct Delivered {
  unsigned id;
  int severity;
  std::string text;
  int length;
};

// Collects what the record callback receives.
struct Collector {
  std::mutex mutex;
  std::vector<Delivered> messages;

  static void callback(void* self, unsigned id, int severity, const char* text, int length) {
    auto* c = static_cast<Collector*>(self);
    // Callbacks may arrive from several threads. Tests that read messages without this lock do so
    // after the raising call has returned or the threads have been joined.
    std::lock_guard<std::mutex> lock(c->mutex);
    c->messages.push_back({id, severity, text, length});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

void pinned_host_name(void*, char* out, size_t size) {
  snprintf(out, size, "%s", "testhost.example");
}
const netinfo_provider kPinnedHost = {nullptr, pinned_host_name, nullptr, nullptr, nullptr};

// A record built the way a peer sends it.
std::string record(const std::string& mid, const std::string& sev, const std::string& params) {
  // Writes seven header fields, the last of them the empty _pkg. The caller must end each
  // parameter with FE itself, since only the final line break is added here.
  return "_ms=agent.host" + FE + "_si=target agent" + FE + "_mid=" + mid + FE + "_sev=" + sev + FE +
         "_dt=2024/03/05" + FE + "_tm=14:07:09" + FE + "_pkg=" + FE + params + "\n";
}

// Whether text has the shape: "#" stands for one digit, "+" for one or more
// digits, anything else for itself.
bool has_shape(const std::string& text, const std::string& shape, size_t t = 0, size_t s = 0) {
  if (s == shape.size()) return t == text.size();
  if (shape[s] == '+') {
    // Takes the whole run of digits and never gives one back, so a "+" directly followed by "#" or
    // a digit cannot match: "+1" fails on "21".
    size_t end = t;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) end++;
    return end > t && has_shape(text, shape, end, s + 1);
  }
  if (t == text.size()) return false;
  bool ok = shape[s] == '#' ? isdigit(static_cast<unsigned char>(text[t])) != 0 : text[t] == shape[s];
  return ok && has_shape(text, shape, t + 1, s + 1);
}

// Parameters of a raw record: everything after the "_pkg" field, final line break dropped.
std::string params_of(const std::string& raw) {
  // _pkg has an empty value, so its name and terminator form one fixed marker, and whatever
  // follows it is parameters.
  std::string marker = "_pkg=" + FE;
  size_t at = raw.find(marker);
  if (at == std::string::npos) return "<no header>";
  std::string rest = raw.substr(at + marker.size());
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

class MsgSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous provider is kept so that TearDown can put it back. The pinned name ends up in
    // the _ms field of raised records, which makes that header predictable on any machine.
    previous_provider_ = netinfo_set_provider(&kPinnedHost);
    ASSERT_EQ(msgcat_load(), 1);
    open(2);
  }
  void TearDown() override {
    // The system is closed before the catalogue it expands from is freed.
    msg_system_close(system_);
    msgcat_free();
    netinfo_set_provider(previous_provider_);
  }
  void open(int level) {
    // Closes the system already open, so a test can switch level in the middle without leaking the
    // one from SetUp.
    if (system_ != nullptr) msg_system_close(system_);
    system_ = msg_system_open(level, &collector_, &Collector::callback, nullptr);
    ASSERT_NE(system_, nullptr);
  }
  const Delivered& only() {
    // A wrong count is recorded as a failure without ending the test, so something must still be
    // returned: the latest message, or a placeholder whose severity of -9 matches no expected
    // value. The reference points into the vector and must not be used after the next clear or
    // delivery.
    EXPECT_EQ(collector_.messages.size(), 1u);
    static const Delivered none{0, -9, "", 0};
    return collector_.messages.empty() ? none : collector_.messages.back();
  }

  const netinfo_provider* previous_provider_ = nullptr;
  Collector collector_;
  msg_system* system_ = nullptr;
};

// ---- Raising: record construction ----

struct FormatCase {
  const char* what;
  const char* format;
  const char* arg1;
  const char* arg2;
  std::string params;
};

// Fields are split by the blanks of the format, not by those of the arguments. With "v=%s w=%s"
// and the arguments "x y" and "z", the result is the two fields v=x y and w=z. Quotes that
// surround a value are removed, while a quote in the middle of a bare value is kept.
TEST_F(MsgSystem, ParameterFormatsBecomeRecordFields) {
  const FormatCase cases[] = {
      {"quoted values", "type='%s' server='%s'", "data", "h1", "type=data" + FE + "server=h1" + FE},
      {"a bare value ends at the format's next blank, not the argument's", "v=%s w=%s", "x y", "z",
       "v=x y" + FE + "w=z" + FE},
      {"blanks inside quotes are kept", "msg='a b %s'", "c", "", "msg=a b c" + FE},
      {"escaped quote inside quotes stays, backslash goes", "msg='it\\'s %s'", "ok", "",
       "msg=it's ok" + FE},
      {"escaped quote right after = starts a bare value", "v=\\'%s", "x", "", "v='x" + FE},
      {"tabs between parameters go", "a='%s'\tb=%s", "1", "2", "a=1" + FE + "b=2" + FE},
      {"= inside a value is kept", "expr='%s=%s'", "a", "b", "expr=a=b" + FE},
      {"quote inside a bare value is kept", "v=it's w='%s'", "q", "", "v=it's" + FE + "w=q" + FE},
      {"a final terminator is added once", "a=%s", "1", "", "a=1" + FE},
  };
  for (const auto& c : cases) {
    collector_.messages.clear();
    // Both arguments are passed even where the format uses one, as a variadic call may carry more
    // than the format consumes.
    msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", c.format, c.arg1, c.arg2);
    ASSERT_EQ(collector_.messages.size(), 1u) << c.what;
    EXPECT_EQ(params_of(collector_.messages[0].text), c.params) << c.what;
  }
}

TEST_F(MsgSystem, RecordHeaderCarriesSourceIdSeverityAndUtcTime) {
  msg_emit(system_, kUnknownId, MSG_SEV_WARN, "", "", "a='%s'", "1");
  const Delivered& d = only();
  EXPECT_EQ(d.id, kUnknownId);
  EXPECT_EQ(d.severity, MSG_SEV_WARN);
  // For a raised message the reported length counts one more than the text, as if including a
  // terminating null.
  EXPECT_EQ(d.length, static_cast<int>(d.text.size()) + 1);
  // Date and time change from run to run, so the shape fixes only their digit layout.
  std::string shape = "_ms=testhost.example" + FE + "_si=unknown source information" + FE + "_mid=7001" + FE +
                      "_sev=1" + FE + "_dt=####/##/##" + FE + "_tm=##:##:##" + FE + "_pkg=" + FE + "a=1" + FE + "\n";
  EXPECT_TRUE(has_shape(d.text, shape)) << d.text;
}

TEST_F(MsgSystem, GivenSourceTextsReplaceTheDefaultsAndAreCut) {
  std::string source(200, 's');
  std::string info(300, 'i');
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, source.c_str(), info.c_str(), "");
  const std::string& text = only().text;
  // Searching backwards from position 0 can match only at index 0, which makes this a prefix test.
  // The source is cut from 200 to 127 characters and the information from 300 to 255.
  EXPECT_EQ(text.rfind("_ms=" + std::string(127, 's') + FE + "_si=" + std::string(255, 'i') + FE, 0), 0u)
      << text;
}

TEST_F(MsgSystem, WithoutParametersTheRecordIsTheHeaderAlone) {
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", "");
  EXPECT_EQ(params_of(only().text), "");
  collector_.messages.clear();
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", nullptr);
  EXPECT_EQ(params_of(only().text), "");
}

TEST_F(MsgSystem, ImproperFormatsRaiseNothingAndPrintTheMessagingError) {
  // Builds a valid format of exactly MSG_FORMAT_MAX characters: replacing the first two with "a="
  // keeps the length. One more character must be refused, and the end of the test shows that the
  // limit itself is still accepted.
  std::string longest(MSG_FORMAT_MAX, 'x');
  longest.replace(0, 2, "a=");
  std::string too_long = longest + "x";
  const struct {
    const char* what;
    std::string format;
  } bad[] = {
      {"ends inside quotes", "a='x"},
      {"ends right after =", "a=1 b="},
      {"1024 characters", too_long},
  };
  for (const auto& c : bad) {
    collector_.messages.clear();
    // Capturing starts before the message is raised and ends right after it, so err holds only the
    // output of this call.
    testing::internal::CaptureStderr();
    msg_emit(system_, 9021, MSG_SEV_ERROR, "", "", c.format.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(collector_.messages.empty()) << c.what;
    // The process id varies, so "+" stands for it, while the message id must be the one passed in.
    EXPECT_TRUE(has_shape(err, "*** Messaging Error (pid=+) -- Improper message format submitted for MSGID '9021'\n"))
        << c.what << ": " << err;
  }
  collector_.messages.clear();
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", longest.c_str());
  EXPECT_EQ(params_of(only().text), longest + FE) << "1023 characters are accepted";
}

TEST_F(MsgSystem, LineBreaksTravelAsFFAndComeBackOnExpansion) {
  // The value's line break becomes 0xFF, which leaves the record with a single line break, the one
  // at its end. Expanding the same value under a catalogued id turns 0xFF back into a line break.
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", "msg='%s'", "one\ntwo");
  EXPECT_EQ(params_of(only().text), "msg=one" + FF + "two" + FE);
  EXPECT_EQ(std::count(only().text.begin(), only().text.end(), '\n'), 1);

  collector_.messages.clear();
  msg_emit(system_, 60148, MSG_SEV_ERROR, "", "", "msg='%s'", "one\ntwo");
  EXPECT_EQ(only().text, "60148 one\ntwo\n");
}

// A value that carries the record's own marker bytes (server text in another
// code page) gets "?" in their place, so the record keeps its fields and a
// receiver reads back the same ones.
struct MarkerCase {
  const char* what;
  std::string err;
  std::string carried;  // the value as the record carries it
};

TEST_F(MsgSystem, MarkerBytesInValuesNeverSplitTheRecord) {
  const MarkerCase cases[] = {
      {"0xFE at the start", FE + "abc", "?abc"},
      {"0xFE in the middle", "ab" + FE + "c", "ab?c"},
      {"0xFE at the end", "abc" + FE, "abc?"},
      {"0xFF at the start", FF + "abc", "?abc"},
      {"0xFF in the middle", "ab" + FF + "c", "ab?c"},
      {"0xFF at the end", "abc" + FF, "abc?"},
      {"a smuggled field", "x" + FE + "host=evil" + FE + FF, "x?host=evil??"},
      {"markers only", FE + FF + FE, "???"},
  };
  // The terminator belongs to the search text, so the whole field is matched and replaced, not
  // just the start of a longer number.
  const std::string unknown_mid = "_mid=" + std::to_string(kUnknownId) + FE;
  for (const auto& c : cases) {
    collector_.messages.clear();
    msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", "err='%s' host='%s'", c.err.c_str(), "h1");
    ASSERT_EQ(collector_.messages.size(), 1u) << c.what;
    // This has to be a copy, because the list it comes from is cleared before the record is
    // dispatched.
    std::string rec = collector_.messages[0].text;
    EXPECT_EQ(params_of(rec), "err=" + c.carried + FE + "host=h1" + FE) << c.what;

    // Received as the agent error message, it expands with both fields.
    size_t at = rec.find(unknown_mid);
    ASSERT_NE(at, std::string::npos) << c.what;
    // Swapping the unknown id for a catalogued one lets the very record that was raised be
    // received and expanded. If a marker had split the value, as in "x" 0xFE "host=evil", the
    // expanded text would name the wrong host; with "?" in its place the host is still h1.
    rec.replace(at, unknown_mid.size(), "_mid=60016" + FE);
    collector_.messages.clear();
    msg_dispatch_raw(system_, rec.c_str());
    EXPECT_EQ(only().text, "60016 Error message from the 'h1' agent: " + c.carried + "\n") << c.what;
  }
}

// The header holds caller-supplied text as well. A raw 0xFE in the source would end _ms early and
// turn the rest into a field named x.
TEST_F(MsgSystem, MarkerBytesInTheSourceTextsAreReplacedToo) {
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, ("src" + FE + "x=y").c_str(), ("info" + FF).c_str(),
           "a='%s'", "1");
  const std::string& text = only().text;
  EXPECT_EQ(text.rfind("_ms=src?x=y" + FE + "_si=info?" + FE, 0), 0u) << text;
  EXPECT_EQ(params_of(text), "a=1" + FE);
}

TEST_F(MsgSystem, ARecordIsCutToItsBuffer) {
  // The value alone is longer than the record buffer, so two cuts follow: first the record, then
  // the text delivered. The reported length exceeds the size of the text, which lets a callback
  // notice the second cut.
  std::string huge(MSG_RECORD_SIZE + 1000, 'v');
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", "v=%s", huge.c_str());
  const Delivered& d = only();
  // Unexpanded: the record itself, cut to the expansion buffer as well.
  EXPECT_EQ(d.text.size(), static_cast<size_t>(MSG_EXPAND_SIZE - 1));
  EXPECT_EQ(d.text.substr(d.text.size() - 4), "...\n");
  EXPECT_EQ(d.length, MSG_RECORD_SIZE - 1);  // the whole record (65534 bytes with its line break) plus one
}

// ---- Raising: expansion through the catalogue ----

struct ExpansionCase {
  const char* what;
  int level;
  unsigned id;
  int severity;
  const char* format;
  const char* args[3];
  const char* expected;  // nullptr: nothing delivered
};

// Errors and warnings start with the id, right-aligned in five columns, so 300 appears as "  300
// "; info and debug have no prefix. A placeholder without a matching field stays as written: %err%
// when err is not given, and "%server %" because the blank is part of the name. A line break is
// added even when the catalogue text already ends in one, hence the double break for 41108.
TEST_F(MsgSystem, RaisedMessagesAreExpandedByLevelAndSeverity) {
  const ExpansionCase cases[] = {
      {"error gets the id prefix", 2, 41301, MSG_SEV_ERROR, "server='%s' port='%s' err='%s'",
       {"srv", "1234", "Connection refused"},
       "41301 Unable to establish a TCP connection with 'srv:1234': Connection refused\n"},
      {"info has no prefix", 2, 41301, MSG_SEV_INFO, "server='%s' port='%s'", {"srv", "x", ""},
       "Unable to establish a TCP connection with 'srv:x': %err%\n"},
      {"debug is not delivered at level 2", 2, 41301, MSG_SEV_DEBUG, "server='%s'", {"srv", "", ""}, nullptr},
      {"debug is delivered at level 3", 3, 41000, MSG_SEV_DEBUG, "type='%s' server='%s'", {"data", "h", ""},
       "Internal error: Attempt to read from the data channel to 'h' which is not in the logged on state.\n"},
      {"warning prefix is right-aligned in five columns", 2, 300, MSG_SEV_WARN, "", {"", "", ""}, "  300 <undefined>\n"},
      {"a placeholder naming no field stays as written", 2, 41114, MSG_SEV_ERROR, "server='%s'", {"s1", "", ""},
       "41114 Unable to start the '%server %' data element processing thread.\n"},
      {"first of two variants", 2, 60149, MSG_SEV_INFO, "msg='%s'", {"hello", "", ""}, "hello\n"},
      {"the catalogue text's own line break is kept", 2, 41108, MSG_SEV_ERROR, "server='%s' err='%s'", {"s", "e", ""},
       "41108 Unable to bind the CA certificate to SSL context for communication with 's': e\n\n"},
      {"the UDP relay failure is expanded", 2, 41509, MSG_SEV_ERROR, "server='%s' relay='%s'",
       {"srv", "rly", ""}, "41509 Unable to resolve the UDP relay host 'rly' for communication with 'srv'.\n"},
  };
  for (const auto& c : cases) {
    // The level is fixed when a system is opened, so each case opens its own.
    open(c.level);
    collector_.messages.clear();
    msg_emit(system_, c.id, c.severity, "", "", c.format, c.args[0], c.args[1], c.args[2]);
    if (c.expected == nullptr) {
      EXPECT_TRUE(collector_.messages.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(collector_.messages.size(), 1u) << c.what;
    EXPECT_EQ(collector_.messages[0].text, c.expected) << c.what;
    EXPECT_EQ(collector_.messages[0].id, c.id) << c.what;
    EXPECT_EQ(collector_.messages[0].length, static_cast<int>(strlen(c.expected)) + 1) << c.what;
  }
}

TEST_F(MsgSystem, UnknownIdsAreDeliveredUnexpanded) {
  msg_emit(system_, kUnknownId, MSG_SEV_ERROR, "", "", "server='%s'", "s");
  EXPECT_EQ(only().text.rfind("_ms=", 0), 0u);
  EXPECT_EQ(params_of(only().text), "server=s" + FE);
}

TEST_F(MsgSystem, WithoutTheCatalogueEveryMessageIsDeliveredUnexpanded) {
  msgcat_free();
  msg_emit(system_, 41301, MSG_SEV_ERROR, "", "", "server='%s'", "s");
  EXPECT_EQ(only().text.rfind("_ms=", 0), 0u);
  // Loaded again so that the msgcat_free in TearDown finds a loaded catalogue, as it does after
  // the other tests.
  ASSERT_EQ(msgcat_load(), 1);
}

// The text goes through neither printf formatting nor the catalogue, so "%msg%" arrives as it is.
// A line break is added only when the text lacks one, unlike expanded messages, and an empty text
// becomes a lone line break.
TEST_F(MsgSystem, MessageIdOneIsAFinishedText) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain %msg% text", "plain %msg% text\n"},
      {"ends with a break\n", "ends with a break\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    collector_.messages.clear();
    msg_emit(system_, MSG_ID_TEXT, MSG_SEV_INFO, "", "", c.text);
    EXPECT_EQ(only().text, c.expected);
    EXPECT_EQ(only().id, 1u);
    EXPECT_EQ(only().length, static_cast<int>(strlen(c.expected)) + 1);
  }
}

TEST_F(MsgSystem, ExpandedTextTooLongForTheBufferIsCut) {
  // 40000 characters fit into a record but not into the expansion buffer, so here only the
  // expanded text is cut. The length is 40000 plus the line break plus one, which makes 40002.
  std::string value(40000, 'v');
  msg_emit(system_, 60148, MSG_SEV_INFO, "", "", "msg='%s'", value.c_str());
  const Delivered& d = only();
  EXPECT_EQ(d.text.size(), static_cast<size_t>(MSG_EXPAND_SIZE - 1));
  EXPECT_EQ(d.text.substr(d.text.size() - 4), "...\n");
  EXPECT_EQ(d.length, 40000 + 1 + 1);  // the uncut text with its line break, plus one
}

// A null user pointer silences a system even at level 3 with a callback set. The system from
// msg_init and the null system have no collector to inspect; raising on them just has to return.
TEST_F(MsgSystem, ASystemWithoutUserDataEmitsNothing) {
  msg_system* quiet = msg_system_open(3, nullptr, &Collector::callback, nullptr);
  ASSERT_NE(quiet, nullptr);
  msg_emit(quiet, 41301, MSG_SEV_ERROR, "", "", "server='%s'", "s");
  msg_system_close(quiet);
  EXPECT_TRUE(collector_.messages.empty());

  msg_system* bare = msg_init(2);
  ASSERT_NE(bare, nullptr);
  msg_emit(bare, 41301, MSG_SEV_ERROR, "", "", "server='%s'", "s");
  msg_system_close(bare);
  msg_emit(nullptr, 41301, MSG_SEV_ERROR, "", "", "server='%s'", "s");
}

TEST_F(MsgSystem, TheDefaultCallbackPrintsRaisedMessagesOnStandardOutput) {
  // Only the address matters: a system without user data would emit nothing.
  int user = 0;
  msg_system* printing = msg_system_open(2, &user, nullptr, nullptr);
  ASSERT_NE(printing, nullptr);
  testing::internal::CaptureStdout();
  msg_emit(printing, 41137, MSG_SEV_ERROR, "", "", "server='%s'", "h9");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "41137 The control channel to 'h9' has failed.\n");

  testing::internal::CaptureStderr();
  // The default callback separates the two directions, sending raised messages to standard output
  // and received records to standard error.
  msg_dispatch_raw(printing, record("41137", "0", "server=h8" + FE).c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "41137 The control channel to 'h8' has failed.\n");
  msg_system_close(printing);
}

// ---- Dispatching received records ----

struct DispatchCase {
  const char* what;
  std::string record;
  unsigned id;
  int severity;
  std::string expected;  // empty: the record itself, unchanged
};

// Received records skip the level filter, so severity 3 is delivered on this level 2 system, and
// the reported length equals the text size without the extra one. Header values that cannot be
// used become id 0 or severity -1. A record that is malformed after a good header keeps its id and
// severity but is delivered unexpanded.
TEST_F(MsgSystem, ReceivedRecordsAreExpandedOrDeliveredAsTheyCame) {
  const DispatchCase cases[] = {
      {"first variant of 60149", record("60149", "2", "msg=from agent" + FE), 60149, 2, "from agent\n"},
      {"error prefix", record("41027", "0", ""), 41027, 0, "41027 Invalid credentials: login rejected\n"},
      {"no severity filter on dispatch", record("60148", "3", "msg=dbg" + FE), 60148, 3, "dbg\n"},
      {"no id field", "_ms=a" + FE + "_sev=0" + FE + "msg=x" + FE + "\n", 0, -1, ""},
      {"id out of range", record("70000", "0", ""), 0, -1, ""},
      {"id not a number", record("41x", "0", ""), 0, -1, ""},
      {"valid id, bad severity", record("41027", "9", ""), 41027, -1, ""},
      {"id without catalogue entry", record("41146", "1", "name=f" + FE), 41146, 1, ""},
      {"0xFE before a field's =", record("60148", "0", "junk" + FE + "msg=x" + FE), 60148, 0, ""},
      {"ends inside a value", "_ms=a" + FE + "_mid=60148" + FE + "_sev=0" + FE + "msg=x", 60148, 0, ""},
  };
  for (const auto& c : cases) {
    collector_.messages.clear();
    msg_dispatch_raw(system_, c.record.c_str());
    ASSERT_EQ(collector_.messages.size(), 1u) << c.what;
    const Delivered& d = collector_.messages[0];
    std::string expected = c.expected.empty() ? c.record : c.expected;
    EXPECT_EQ(d.text, expected) << c.what;
    EXPECT_EQ(d.id, c.id) << c.what;
    EXPECT_EQ(d.severity, c.severity) << c.what;
    EXPECT_EQ(d.length, static_cast<int>(expected.size())) << c.what;
  }
}

TEST_F(MsgSystem, OnlyTheFirstFiftyFieldsAreUsed) {
  // 7 header fields + 42 fillers: msg is the 50th field, then the 51st.
  std::string fillers;
  // Seven header fields and 42 fillers make 49, so msg is field 50 and is used. One more filler in
  // the second record pushes it to 51, where it is ignored and the placeholder %msg% remains in
  // the text.
  for (int i = 0; i < 42; i++) fillers += "f" + std::to_string(i) + "=v" + FE;
  msg_dispatch_raw(system_, record("60148", "2", fillers + "msg=fiftieth" + FE).c_str());
  msg_dispatch_raw(system_, record("60148", "2", fillers + "f42=v" + FE + "msg=late" + FE).c_str());
  ASSERT_EQ(collector_.messages.size(), 2u);
  EXPECT_EQ(collector_.messages[0].text, "fiftieth\n");
  EXPECT_EQ(collector_.messages[1].text, "%msg%\n");
}

// ---- Record helpers ----

TEST(MsgFindRawHeader, RecognisesARecordByItsFirstSixteenCharacters) {
  EXPECT_EQ(msg_find_raw_header("_ms=x"), 0);
  EXPECT_EQ(msg_find_raw_header((std::string(15, ' ') + "_ms=x").c_str()), 15);
  EXPECT_EQ(msg_find_raw_header((std::string(16, ' ') + "_ms=x").c_str()), -1);
  EXPECT_EQ(msg_find_raw_header("ms=host si=x mt=text"), -1);
  EXPECT_EQ(msg_find_raw_header(nullptr), -1);
}

TEST(MsgGetField, CopiesAValueUpToItsTerminator) {
  std::string rec = record("41027", "0", "name=abcde" + FE);
  char out[64];
  EXPECT_EQ(msg_get_field(rec.c_str(), "_mid", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "41027");
  // Four bytes hold three characters and the terminator. The cut value still counts as success, so
  // a caller learns nothing of the cut from the result.
  EXPECT_EQ(msg_get_field(rec.c_str(), "name", out, 4), 1);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(msg_get_field(rec.c_str(), "missing", out, sizeof(out)), 0);
  // A value that runs to the end of the text without 0xFE counts as not found.
  EXPECT_EQ(msg_get_field("name=open-ended", "name", out, sizeof(out)), 0);
}

// ms, si and mt must all be present, and leaving out any one gives 0. Quotes let si contain
// blanks, while mt takes the rest of the line, blanks and colon included.
TEST(MsgParseDisplayFields, ReadsSourceInformationAndText) {
  char source[MSG_SOURCE_SIZE];
  char info[MSG_SOURCE_INFO_SIZE];
  const char* text = nullptr;
  const char* line = "ms=host1 si=\"source agent\" mt=the text: done";
  ASSERT_EQ(msg_parse_display_fields(line, source, info, &text), 1);
  EXPECT_STREQ(source, "host1");
  EXPECT_STREQ(info, "source agent");
  EXPECT_STREQ(text, "the text: done");

  EXPECT_EQ(msg_parse_display_fields("ms=host1 si=x", source, info, &text), 0);
  EXPECT_EQ(msg_parse_display_fields("ms=host1 mt=x", source, info, &text), 0);
  EXPECT_EQ(msg_parse_display_fields("si=x mt=y", source, info, &text), 0);
  EXPECT_EQ(msg_parse_display_fields("plain agent line", source, info, &text), 0);
}

// ---- Closing while a callback runs ----

// The callback of the first message blocks until released; later ones count.
struct BlockingCallback {
  Latch entered;
  Latch release;
  std::atomic<int> calls{0};

  static void callback(void* self, unsigned id, int severity, const char* text, int length) {
    auto* b = static_cast<BlockingCallback*>(self);
    // fetch_add returns the count before the increment, so exactly one call sees 0 and blocks,
    // even if several arrive together.
    if (b->calls.fetch_add(1) == 0) {
      b->entered.open();
      b->release.wait();
    }
  }
};

// Sums the waiters over the whole lock table, so the tests need not know which lock a message
// system uses. Negative counts are raised to 0 so that they cannot cancel real waiters.
int all_lock_waiters() {
  int n = 0;
  for (int l = 0; l < LOCK_MAX; l++) n += std::max(lock_waiter_count(l), 0);
  return n;
}

TEST(MsgSystemClose, ClosingWhileACallbackRunsWaitsForItAndFreesAfterwards) {
  ASSERT_EQ(msgcat_load(), 1);
  BlockingCallback blocking;
  msg_system* system = msg_system_open(2, &blocking, &BlockingCallback::callback, nullptr);
  ASSERT_NE(system, nullptr);
  // The later waits expect totals of exactly 1 and 2, which means something only if nobody is
  // waiting at the start.
  ASSERT_EQ(all_lock_waiters(), 0);

  std::thread raiser([&] { msg_emit(system, 41137, MSG_SEV_ERROR, "", "", "server='%s'", "h"); });
  // The raiser must be inside the callback before the close begins; otherwise the close could
  // finish first and there would be nothing to wait for.
  ASSERT_TRUE(blocking.entered.wait());

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    msg_system_close(system);
    closed = true;
  });
  ASSERT_TRUE(wait_until([] { return all_lock_waiters() == 1; }));  // the closer waits

  // A raiser that arrives while the close is pending leaves without delivering.
  std::thread late([&] { msg_emit(system, 41137, MSG_SEV_ERROR, "", "", "server='%s'", "late"); });
  // The late raiser has to be queued before the callback is released. If it started later, the
  // closer might already have freed the system it is about to use.
  ASSERT_TRUE(wait_until([] { return all_lock_waiters() == 2; }));

  EXPECT_FALSE(closed.load());  // cannot finish while the callback runs
  blocking.release.open();
  raiser.join();
  closer.join();
  late.join();
  EXPECT_TRUE(closed.load());
  // One call means that the late raiser left without delivering.
  EXPECT_EQ(blocking.calls.load(), 1);
  msgcat_free();
}

TEST(MsgSystemClose, ClosingWhileADispatchCallbackRunsIsSafe) {
  ASSERT_EQ(msgcat_load(), 1);
  BlockingCallback blocking;
  msg_system* system = msg_system_open(2, &blocking, &BlockingCallback::callback, nullptr);
  ASSERT_NE(system, nullptr);
  std::string rec = record("60148", "0", "msg=x" + FE);
  std::thread dispatcher([&] { msg_dispatch_raw(system, rec.c_str()); });
  ASSERT_TRUE(blocking.entered.wait());
  std::thread closer([&] { msg_system_close(system); });
  // Releasing the callback only once the closer is seen waiting ensures that the close really
  // overlaps the dispatch.
  ASSERT_TRUE(wait_until([] { return all_lock_waiters() == 1; }));
  blocking.release.open();
  dispatcher.join();
  closer.join();
  EXPECT_EQ(blocking.calls.load(), 1);
  msgcat_free();
}

// Many threads raise at once; every message arrives whole.
TEST(MsgSystemConcurrency, ConcurrentRaisersAreSerialised) {
  ASSERT_EQ(msgcat_load(), 1);
  Collector collector;
  msg_system* system = msg_system_open(2, &collector, &Collector::callback, nullptr);
  ASSERT_NE(system, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(i);
        msg_emit(system, 41137, MSG_SEV_ERROR, "", "", "server='%s'", host.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  msg_system_close(system);
  // Four threads raising 50 messages each give 200. The list is read without its lock, since the
  // threads have been joined and the system closed.
  ASSERT_EQ(collector.messages.size(), 200u);
  for (const auto& d : collector.messages) {
    // "#" matches the thread number and "+" the message number, so the thread count must stay at
    // ten or below. The order of arrival is not checked, only that no two texts were mixed.
    EXPECT_TRUE(has_shape(d.text, "41137 The control channel to 'h#-+' has failed.\n")) << d.text;
  }
  msgcat_free();
}

}  // namespace
