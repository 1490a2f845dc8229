#pragma once
// A stand-in for the engine session library in tests of the transfer
// library's engine adapter. It defines exactly the session calls the library
// makes, does what the test scripted and records every call in order. A test
// program links it (library fake_engine) with transferlib_core in place of
// engine_session; the engine runtime (message system, traces, property
// tables, files) stays the real one.
//
//   FakeEngineScript script;
//   script.connect_results = {CONNECT_RESULT_TRY_NEXT, CONNECT_RESULT_CONNECTED};
//   script.notifications = {FakeNotification::state(NOTIFICATION_SESSION_STATUS, 2)};
//   FakeEngine::reset(script);
//   ... drive the adapter ...
//   EXPECT_EQ(FakeEngine::calls(), (std::vector<std::string>{"session_create", ...}));

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/session/codec/xmlrpc.h"
#include "engine/wire/file_item.h"
#include "engine/session/session.h"

namespace brevanto::test {

// One notification the fake delivers to the session's client callback.
struct FakeNotification {
  int type = 0;
  bool in_pointer = false;  // types 0-2: the value travels in the pointer itself
  intptr_t value = 0;
  std::vector<unsigned char> payload;  // else: lent for the call

  static FakeNotification state(int type, intptr_t value) { return {type, true, value, {}}; }
  template <typename Record>
  static FakeNotification record(int type, const Record& record) {
    FakeNotification n{type, false, 0, std::vector<unsigned char>(sizeof record)};
    std::memcpy(n.payload.data(), &record, sizeof record);
    return n;
  }
  static FakeNotification text(int type, const std::string& text) {
    FakeNotification n{type, false, 0, std::vector<unsigned char>(text.begin(), text.end())};
    n.payload.push_back(0);
    return n;
  }
};

// A numbered message raised through the session's message sink: the
// parameters are the message's parameter text ("server='x'").
struct FakeMessage {
  unsigned id = 0;
  int severity = 0;
  std::string parameters;
};

struct FakeFileStatus {
  unsigned char disposition = 0;
  uint64_t size = 0;
  double offset = 0;
  std::string path;
  char type = 'F';
  int64_t modification_time = 0;
};

struct FakeEngineScript {
  bool create_fails = false;
  // The session's TLS context: a real one, so that trust can be added to it.
  bool ssl_context = true;
  // One result per session_connect_control_channel call; then "exhausted".
  std::vector<int> connect_results;
  // The connect waits (bounded) until session_stop_connecting and then fails,
  // as the engine's does when it is cut short.
  bool connect_waits_for_stop = false;
  int exit_code = 0;
  // One exit code per session_perform_transfer call, in order; exit_code
  // once they are used up.
  std::vector<int> exit_codes;
  // perform waits (bounded) for session_cancel and then ends "cancelled".
  bool perform_waits_for_cancel = false;
  // While perform runs: trace lines, then messages (both on the calling
  // thread), then the notifications, on a thread of the fake's own.
  std::vector<std::string> general_trace;
  std::vector<std::string> control_trace;
  std::vector<std::string> data_trace;
  std::vector<FakeMessage> messages;
  std::vector<FakeNotification> notifications;
  session_stats stats{};
  int manifest_complete = 0;
  // Paths of the restart list handed out after the transfer; empty: none.
  std::vector<std::string> restart_list;
  bool takes_completion_list = true;
  std::vector<FakeFileStatus> file_status;
  // What LBProbe answers (0, or 63 when the probe failed).
  int probe_result = 0;
  // The rate the engine reports back for a bandwidth command; -1: no record.
  int32_t applied_bandwidth = -1;
};

class FakeEngine {
 public:
  // Forgets every session, call and record of the previous test.
  static void reset(const FakeEngineScript& script);
  // Every engine call so far by name, in order.
  static std::vector<std::string> calls();
  static int count(const std::string& call);
  static int live_sessions();

  // What the last session was given.
  static std::string session_name();
  static int connect_timeout();
  static jhx_file_io_interface file_io();
  static bool has_compare_callback();
  static bool has_filter_callback();
  // The value of a property in the table the last connect handed over.
  static std::string connect_property(const std::string& short_name);
  // The properties table the last session was created from.
  static prop_table* session_properties();
  // The bytes per second of the last own bandwidth setting; -1 none.
  static int32_t last_own_bandwidth();
  // The list the last stats_finalize call got, and whether it got sinks.
  static const file_item* finalized_list();
  static bool finalized_with_sinks();
  // Certificates in the last session's TLS trust store.
  static int trusted_certificates();

  // Calls the last session's callbacks as the engine's stream threads would.
  static int compare(const file_item* item, int default_disposition);
  static int filter(const char* path);

  // Engine file items for tests (the fake's file_item_list_free frees them).
  static file_item* make_file_list(const std::vector<std::string>& paths, uint32_t mode = 0x8000);
};

}  // namespace brevanto::test
