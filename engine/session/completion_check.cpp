/*
 * Decides when a session has dealt with everything it has to transfer, and then moves it on to
 * waiting for the slave's completion. A check compares the stats counters with the totals; when
 * they match it stamps the end time, changes the state, shuts the data channel down and queues a
 * postpackage command. Completing the manifest triggers a check too. Locks nest in the order
 * lists, stats, control.
 */
#include "engine/session/completion_check.h"

#include <stdio.h>

#include "engine/runtime/clock.h"
#include "engine/session/channel.h"
#include "engine/session/session_record.h"

// Stats lock held: every checker takes it, so the state read here is the one
// the last check left, and only one of them moves the session on.
static int all_accounted_for(session* s) {
  const session_stats& t = s->stats;
  session_control_lock(s);
  int ended = s->ended;
  int state = s->state;
  int manifest_complete = s->manifest_complete;
  session_control_unlock(s);
  // A transfer that ended otherwise is no longer waiting for its files.
  if (ended) return 0;
  // A receiver counts files only: 10 to transfer are done with 7 transferred, 2 skipped and 1
  // failed.
  if (s->direction == SESSION_RECEIVE)
    return state == SESSION_STATE_WAITING_ACTIVE_COMPLETION &&
           t.files_transferred + t.files_skipped + t.files_failed == t.files_to_transfer;
  // Until the manifest is complete the totals may still grow, so matching counters prove nothing
  // yet.
  return state == SESSION_STATE_ACTIVE && manifest_complete &&
         t.dirs_transferred + t.files_transferred + t.files_skipped + t.dirs_skipped +
                 t.files_failed + t.dirs_failed + t.files_missing ==
             t.dirs_to_transfer + t.files_to_transfer;
}

void session_check_completion(session* s) {
  session_stats_lock(s);
  const session_stats& t = s->stats;
  session_control_lock(s);
  int now_state = s->state;
  session_control_unlock(s);
  sinks_trace(s->sinks,
              "Active state completion check: session state=%s, files to transfer=%d, files "
              "transferred=%d, directories transferred=%d,                                files "
              "skipped=%d, directories skipped=%d, file failed=%d, directories failed=%d, "
              "file/directory missing=%d\n",
              session_state_name(now_state), t.files_to_transfer, t.files_transferred,
              t.dirs_transferred, t.files_skipped, t.dirs_skipped, t.files_failed, t.dirs_failed,
              t.files_missing);
  if (all_accounted_for(s)) {
    time_now_us(&s->stats.end_time);
    session_set_state(s, SESSION_STATE_WAITING_SLAVE_COMPLETION);
    session_control_lock(s);
    if (s->data_channel) channel_shutdown(s->data_channel, "All file transfers are complete");
    char line[256];
    // With no unrecovered errors the line reads "command: postpackage normal".
    snprintf(line, sizeof line, "%spostpackage %s\n", "command: ",
             s->stats.unrecovered_errors != 0 ? "error" : "normal");
    if (s->control_channel) channel_enqueue_message(s->control_channel, line);
    session_control_unlock(s);
  }
  session_stats_unlock(s);
}

void session_set_manifest_complete(session* s, int complete) {
  // Released before the lists lock is taken, as the control lock is the innermost.
  session_control_lock(s);
  s->manifest_complete = (unsigned char)complete;
  session_control_unlock(s);
  if (!complete) return;
  session_lists_lock(s);
  session_check_completion(s);
  session_lists_unlock(s);
}
