/*
 * Carries the agent conversation in both directions. A repeating timer formats the session's
 * counters into a text line for the control channel and posts a snapshot of them to the caller.
 * Lines coming from the agent update the peer's counters, turn into heap-copied notifications, or
 * move the session towards its end, where the agent's exit code is weighed against the failures
 * counted here. Counters are guarded by the stats lock, and the state, the channel and the timer
 * by the control lock; where both are held, the stats lock is taken first.
 */
#include "engine/session/peer_messages.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/parse.h"
#include "engine/session/channel.h"
#include "engine/session/completion_check.h"
#include "engine/session/session_control.h"
#include "engine/session/session_record.h"

static const char kBrokerCommand[] = "BROKERCMD";
static const char kComplete[] = "complete ";
static const char kFileRenamed[] = "FILE_RENAMED_AT_TGT:";
// The received keys include the "=", so a longer key that merely begins the same does not match.
static const char kTargetFileBytes[] = "tgtflbytes=";
static const char kTargetReceivedBytes[] = "tgtrecvflbytes=";

// ---- This side's statistics ----

typedef struct stats_line {
  char text[PEER_STATS_LINE_SIZE];
  size_t length;
} stats_line;

static void append(stats_line* line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// vsnprintf returns the length it wanted, not what it wrote, so length can pass the buffer size:
// at 1020, a 10-character field stores 3 characters and a NUL but sets length to 1030. Later calls
// then return at once, and session_send_stats_update must clamp length before using it as an
// index.
static void append(stats_line* line, const char* format, ...) {
  if (line->length >= sizeof line->text) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line->text + line->length, sizeof line->text - line->length, format, args);
  va_end(args);
  if (n > 0) line->length += (size_t)n;
}

static void counter(stats_line* line, const char* key, int32_t value) {
  if (value > 0) append(line, " %s=%d", key, value);
}

// Leaves out only zero, so a negative byte count is still sent, whereas counter drops negatives
// too.
static void bytes(stats_line* line, const char* key, int64_t value) {
  if (value != 0) append(line, " %s=%lld", key, (long long)value);
}

// Under the stats lock.
static void upload_fields(session* s, stats_line* line) {
  const session_stats& t = s->stats;
  bytes(line, "tgtflbytes", t.target_file_bytes);
  counter(line, "crntbwthrtl", t.current_bandwidth);
  counter(line, "te", t.transfer_errors);
  counter(line, "pe", t.unrecovered_errors);
  counter(line, "tf", t.files_to_transfer);
  counter(line, "td", t.dirs_to_transfer);
  bytes(line, "tb", t.bytes_to_transfer);
  counter(line, "ft", t.files_transferred);
  counter(line, "dt", t.dirs_transferred);
  counter(line, "fs", t.files_skipped);
  counter(line, "ds", t.dirs_skipped);
  bytes(line, "fbdatskp", t.file_bytes_skipped);
  bytes(line, "nwrecvd", t.bytes_received);
  bytes(line, "nwsent", t.bytes_sent);
  // Echoes the count last taken from the agent's own "tgtflbytes=" field in
  // session_on_stats_update.
  bytes(line, "nwacked", t.peer_target_file_bytes);
  if (s->initial_throttle_pending) {
    append(line, " initbwthrtl=%d", 0);
    s->initial_throttle_pending = 0;
  }
}

// Both locks stay held until the line is queued, so the counters in one line belong together and
// the ended and channel checks still hold at the enqueue.
void session_send_stats_update(session* s) {
  session_stats_lock(s);
  session_control_lock(s);
  if (!s->ended && s->control_channel) {
    stats_line line = {"stats_update:", strlen("stats_update:")};
    if (s->direction == SESSION_RECEIVE)
      append(&line, " tgtflbytes=%lld", (long long)s->stats.target_file_bytes);
    else
      upload_fields(s, &line);
    // A line cut for length keeps its end.
    if (line.length >= sizeof line.text - 1) line.length = sizeof line.text - 2;
    // After the clamp length is at most 1022, which leaves bytes 1022 and 1023 for the newline and
    // the NUL.
    line.text[line.length] = '\n';
    line.text[line.length + 1] = '\0';
    channel_enqueue_message(s->control_channel, line.text);
  }
  session_control_unlock(s);
  session_stats_unlock(s);
}

// Delivery happens later on another thread, so it needs its own copy rather than the live record.
// Without memory this report is simply skipped. Both callers have released their locks by this
// point.
static void post_stats(session* s) {
  session_stats* copy = (session_stats*)malloc(sizeof *copy);
  if (!copy) return;
  session_get_stats(s, copy);
  if (!notification_post(s->notifications, s, copy, NOTIFICATION_TRANSFER_STATISTICS)) free(copy);
}

// A period of zero or less selects the default; 5 seconds gives 5000.
static uint32_t stats_period_ms(session* s) {
  int seconds = s->statistics_period > 0 ? s->statistics_period : SESSION_STATISTICS_PERIOD;
  return (uint32_t)seconds * 1000u;
}

void peer_stats_timer_register(session* s) {
  sevRegisterTimer(s->events, stats_period_ms(s), 0, peer_stats_timer_callback, s,
                   &s->peer_stats_timer);
}

// The control lock is dropped before the line is sent, because sending takes the stats lock first
// and holding on would reverse the lock order. Arming again comes last, so the period runs from
// the end of this work.
void peer_stats_timer_callback(void* argument, sevTimer*, sevContext*) {
  session* s = (session*)argument;
  sinks_trace(s->sinks, "Peer statistics update timer callback invoked\n");
  session_control_lock(s);
  s->peer_stats_timer = NULL;  // this one-shot timer is gone once it has run
  session_control_unlock(s);
  session_send_stats_update(s);
  post_stats(s);
  session_control_lock(s);
  if (!s->ended) peer_stats_timer_register(s);
  session_control_unlock(s);
  sinks_trace(s->sinks, "Peer statistics update timer callback complete\n");
}

// ---- The agent's statistics ----

// The value of key where it starts a field of text (at its start or after a
// blank); 1 with *value set, 0 when absent, empty, not a number or beyond
// a signed count.
static int field_value(const char* text, const char* key, uint64_t* value) {
  size_t key_length = strlen(key);
  // A hit inside a longer word is stepped over: in "xtgtflbytes=5 tgtflbytes=7" the first match
  // follows an "x" and is ignored, and the second yields 7.
  for (const char* at = strstr(text, key); at; at = strstr(at + 1, key)) {
    if (at != text && at[-1] != ' ') continue;
    const char* start = at + key_length;
    size_t length = strcspn(start, " ");
    // The limit leaves room for the NUL in number. An empty or overlong value ends the search,
    // even if the key appears again later.
    if (length == 0 || length > PEER_NUMBER_MAX) return 0;
    char number[PEER_NUMBER_MAX + 1];
    memcpy(number, start, length);
    number[length] = '\0';
    // The counts it reports are signed: one past them is no count.
    return parse_uint64(number, value) == 0 && *value <= (uint64_t)INT64_MAX;
  }
  return 0;
}

void session_on_stats_update(session* s, const char* text) {
  sinks_trace(s->sinks, "Stats update received: %s\n", text);
  if (s->direction == SESSION_RECEIVE) return;
  uint64_t value = 0;
  session_stats_lock(s);
  // A field that is absent or unreadable leaves the previous count in place.
  if (field_value(text, kTargetFileBytes, &value)) s->stats.peer_target_file_bytes = (int64_t)value;
  if (field_value(text, kTargetReceivedBytes, &value))
    s->stats.peer_received_bytes = (int64_t)value;
  session_stats_unlock(s);
  post_stats(s);
}

// ---- Control messages ----

void session_on_control_message(session* s, const char* line) {
  sinks_trace(s->sinks, "Control message received: %s\n", line);
  // Testing the first character keeps an empty line from being read past its end. The marker may
  // then stand anywhere in the line.
  const char* renamed = line[0] && line[1] == 'N' ? strstr(line, kFileRenamed) : NULL;
  if (!renamed) return;
  renamed += strlen(kFileRenamed);
  sinks_trace(s->sinks, "File name collision message received: %s\n", renamed);
  char* copy = strdup(renamed);
  if (copy && !notification_post(s->notifications, s, copy, NOTIFICATION_FILE_NAME_COLLISION))
    free(copy);
}

// ---- Commands ----

static int session_state(session* s) {
  // The state may change once the lock is released, so the result is only a snapshot.
  session_control_lock(s);
  int state = s->state;
  session_control_unlock(s);
  return state;
}

// The code the transfer ends with for the agent's code, under the stats lock.
static int final_code(session* s, int code) {
  const session_stats& t = s->stats;
  if (code == 0) {
    // The agent's success does not hide what this side saw go wrong. Files
    // that are not there are no error another attempt could mend.
    if (t.files_missing > 0 && t.files_failed == 0 && t.dirs_failed == 0) {
      sinks_trace(s->sinks, "Switching exit code from: %d to %d\n", code,
                  SESSION_EXIT_MISSING_FILE);
      return SESSION_EXIT_MISSING_FILE;
    }
    // Reached with missing files too: 2 missing and 1 failed gives the transfer error code, not
    // the missing file one.
    if (t.files_failed > 0 || t.dirs_failed > 0) {
      sinks_trace(s->sinks, "Switching exit code from: %d to %d\n", code,
                  SESSION_EXIT_TRANSFER_ERRORS);
      return SESSION_EXIT_TRANSFER_ERRORS;
    }
    return 0;
  }
  int replacement = code;
  // Denied permissions say where files were written: those of an upload's
  // sources here make a partial transfer like any file that failed.
  if (s->direction == SESSION_RECEIVE && t.permission_errors > 0 &&
      t.permission_errors == t.files_failed) {
    // Applies only when permissions explain every failed file: 3 of 3 switches the code, 3 of 4
    // keeps the agent's.
    replacement = SESSION_EXIT_PERMISSION;
    sinks_trace(s->sinks, "Switching exit code from: %d to %d due to permission errors\n", code,
                replacement);
  } else if (t.files_missing > 0 && t.files_failed == 0) {
    replacement = SESSION_EXIT_MISSING_FILE;
    sinks_trace(s->sinks, "Switching exit code from: %d to %d\n", code, replacement);
  }
  return replacement;
}

static void on_complete(session* s, const char* text, const char* code_text) {
  int32_t code = 0;
  // An unreadable or empty code must not pass for 0, which would mean success, so it becomes a
  // communication error. final_code may still replace that.
  if (parse_int32(code_text, &code) != 0 || code_text[0] == '\0') {
    SINKS_MESSAGE(s->sinks, PEER_MSG_BAD_COMPLETE, 0, "cmd='%s'", text);
    code = SESSION_EXIT_COMMUNICATION;
  }
  session_stats_lock(s);
  code = final_code(s, code);
  session_stats_unlock(s);
  session_control_lock(s);
  if (s->control_channel) channel_shutdown(s->control_channel, "The session is complete");
  session_control_unlock(s);
  // Called for code 0 as well: this is how a successful transfer ends here, too.
  session_fail(s, code);
}

void session_on_agent_command(session* s, const char* text) {
  sinks_trace(s->sinks, "Agent command received: %s\n", text);
  size_t prefix = strlen(kBrokerCommand);
  if (strncmp(text, kBrokerCommand, prefix) == 0) {
    // The command follows "BROKERCMD" and one separator.
    if (strlen(text) <= prefix + 1) return;
    // With the 9-character prefix the command starts at offset 10, whatever the separator is; a
    // text of 10 characters or fewer carries no command and was dropped above.
    char* copy = strdup(text + prefix + 1);
    if (copy && !notification_post(s->notifications, s, copy, NOTIFICATION_REMOTE_COMMAND))
      free(copy);
    return;
  }
  // A "complete" arriving in any other state is ignored after the trace.
  if (strncmp(text, kComplete, strlen(kComplete)) == 0 &&
      session_state(s) == SESSION_STATE_WAITING_SLAVE_COMPLETION)
    on_complete(s, text, text + strlen(kComplete));
}

// ---- The agent's end ----

void session_on_slave_done(session* s, const char* text) {
  int32_t value = 0;
  // Only whether the text is a number matters; the value is not used. Anything else counts as one
  // unrecovered error, and the steps below still run.
  if (parse_int32(text, &value) != 0 || text[0] == '\0') {
    session_stats_lock(s);
    int count = ++s->stats.unrecovered_errors;
    session_stats_unlock(s);
    sinks_trace(s->sinks, "Unrecovered error: current count %d\n", count);
  }
  sinks_trace(s->sinks, "Slave done message received: %s\n", text);
  // The new state is set before the completion check, so the check already sees the agent's side
  // as finished.
  session_set_state(s, SESSION_STATE_WAITING_ACTIVE_COMPLETION);
  session_check_completion(s);
  session_stats_lock(s);
  // Names that were asked for and are not there were reported one by one
  // and end the transfer as missing files.
  int nothing = s->stats.files_to_transfer == 0 && s->stats.dirs_to_transfer == 0 &&
                s->stats.files_missing == 0;
  // With no files, no directories and 2 missing names this stays false, leaving the missing file
  // code to final_code. session_fail runs here with the stats lock held.
  if (nothing) {
    SINKS_MESSAGE(s->sinks, PEER_MSG_NOTHING_FOUND, 0, "");
    session_fail(s, SESSION_EXIT_MANIFEST);
  }
  session_stats_unlock(s);
}
