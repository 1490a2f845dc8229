/*
 * Steers a session from outside its worker threads and settles its books once it has ended.
 * Commands, whether a cancel or a bandwidth change, are built under the control lock and go down
 * to the agent through session_local_command, which takes that lock again, so it has to be
 * re-entrant. A cancel only starts here: a helper thread ends the transfer through session_fail.
 * After the end, session_wait_work_idle sweeps unfinished items onto the restart list,
 * session_get_restart_list hands that list out, and stats_finalize recounts the totals from a list
 * of items. Where locks nest there, the order is data, lists, stats.
 */
#include "engine/session/session_control.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/thread.h"
#include "engine/session/channel.h"
#include "engine/session/file_list.h"
#include "engine/session/received_store.h"
#include "engine/session/session_record.h"
#include "engine/session/stream.h"

// clang-format off
// The cancel command: local host name, current time in seconds.
static const char kCancelFormat[] =
    "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>sdk</originator_jid>"
    "<methodCall><methodName>cancel</methodName><params><param><value><struct><member>"
    "<name>header</name><value><struct><member><name>managername</name><value>%s</value>"
    "</member><member><name>cmdsource</name><value>GUI</value></member></struct></value>"
    "</member></struct></value></param><param><value><struct><member><name>cmdproperties</name>"
    "<value><struct><member><name>cmdpriority</name><value>0</value></member><member>"
    "<name>cmdtransid</name><value>%ld</value></member></struct></value></member></struct>"
    "</value></param><param><value><struct><member><name>jobid</name><value>SDK</value>"
    "</member></struct></value></param></params></methodCall></XMLCMD>";
// clang-format on

static const int kCancelSendWaitMs = 2000;
// With this step the wait for the cancel command makes at most 2000 / 5 = 400 polls.
static const int kCancelSendPollMs = 5;

// ---- Ending the transfer ----

void session_terminate_transfer(session* s, int code) { session_fail(s, code); }

// ---- Local commands ----

int session_local_command(session* s, const char* text) {
  // Returns 0 when there is no session, text, control channel or memory, otherwise what the
  // channel's enqueue reports. Queued does not mean sent: the cancel path polls separately for
  // that.
  if (!s || !text) return 0;
  session_control_lock(s);
  int written = 0;
  if (s->control_channel) {
    char* line = (char*)malloc(SESSION_COMMAND_MAX + 1);
    if (line) {
      // snprintf returns the length it wanted, not what it stored. A result equal to
      // SESSION_COMMAND_MAX still fits with its own newline; only a larger one was cut, and then
      // the last stored character is overwritten with the newline.
      int n = snprintf(line, SESSION_COMMAND_MAX + 1, "command: %d%s\n", s->local_command_counter,
                       text);
      // A cut line keeps its end: the agent must never see two lines run together.
      if (n > SESSION_COMMAND_MAX) line[SESSION_COMMAND_MAX - 1] = '\n';
      written = channel_enqueue_message(s->control_channel, line);
      free(line);
    }
    // The number advances for each attempt made with a control channel, even if the line could not
    // be allocated or queued, so numbers may have gaps but do not repeat because of a failure.
    s->local_command_counter++;
  }
  session_control_unlock(s);
  return written;
}

// ---- Cancel ----

// Ending the transfer shuts the control channel down and drops what is still
// queued, so the cancel command is given a bounded time to reach the agent.
static void wait_cancel_command_sent(session* s) {
  // The lock is dropped before each sleep so that other threads can work on the session meanwhile.
  // The wait stops early if the transfer ends for another reason, and running out of time is not
  // reported: the cancel goes ahead either way.
  for (int waited = 0; waited < kCancelSendWaitMs; waited += kCancelSendPollMs) {
    session_control_lock(s);
    int sent = s->ended || channel_messages_sent(s->control_channel);
    session_control_unlock(s);
    if (sent) return;
    thread_sleep_ms(kCancelSendPollMs);
  }
}

// Body of the thread session_cancel starts. It waits without holding the lock, then ends the
// transfer with the cancelled code; if something else ended it first, session_fail does nothing
// and the earlier outcome stands.
int session_cancel_thread(void* argument) {
  session* s = (session*)argument;
  sinks_trace(s->sinks, "The session cancel thread starts\n");
  wait_cancel_command_sent(s);
  session_control_lock(s);
  session_fail(s, SESSION_EXIT_CANCELLED);
  if (s->sinks->trace_context) sinks_trace(s->sinks, "The session cancel thread terminates\n");
  session_control_unlock(s);
  return 0;
}

// Returns without waiting for the transfer to end; the thread does that up to about two seconds
// later. Once the transfer has ended, a call does nothing. A repeated call before that sends the
// command again but starts no second thread, because the check and the creation happen under one
// hold of the control lock.
void session_cancel(session* s) {
  if (!s) return;
  session_control_lock(s);
  if (!s->ended) {
    char* command = (char*)malloc(SESSION_COMMAND_MAX + 1);
    if (command) {
      int64_t now_us = 0;
      time_now_us(&now_us);
      snprintf(command, SESSION_COMMAND_MAX + 1, kCancelFormat, s->local_host_name,
               (long)(now_us / 1000000));
      session_local_command(s, command);
      free(command);
    }
    // The thread is kept, not detached, so that session_terminate can wait
    // for it: a detached one could still reach a session already freed.
    if (s->cancel_thread < 0) s->cancel_thread = thread_create(session_cancel_thread, s);
    // Also true when an earlier call started the thread. After a failed start the handle stays
    // negative, so a later cancel tries again.
    if (s->cancel_thread >= 0)
      SINKS_MESSAGE(s->sinks, SESSION_MSG_CANCELLING, 1, "");
    else
      SINKS_MESSAGE(s->sinks, SESSION_MSG_CANCEL_NO_THREAD, 0, "");
  }
  session_control_unlock(s);
}

// True from the moment a cancel thread exists, which is earlier than session_terminating: the
// ended flag is set only after that thread's wait.
int session_ending(session* s) {
  session_control_lock(s);
  int ending = s->ended || s->cancel_thread >= 0;
  session_control_unlock(s);
  return ending;
}

// Taking the handle out under the lock leaves it to one caller to join. The join itself must be
// made without the control lock, since the cancel thread needs that lock to finish and would
// otherwise never end.
void session_join_cancel_thread(session* s) {
  if (!s) return;
  session_control_lock(s);
  int thread = s->cancel_thread;
  s->cancel_thread = -1;
  session_control_unlock(s);
  if (thread >= 0) thread_join(thread, NULL, -1);
}

// ---- Statistics ----

void session_get_stats(session* s, session_stats* record) {
  // The counters are copied under the stats lock and the transport figures read later under the
  // control lock, so the two locks are not nested and the record is not one exact instant.
  if (!s || !record) return;
  session_stats_lock(s);
  *record = s->stats;
  session_stats_unlock(s);
  time_now_us(&record->snapshot_time);

  session_control_lock(s);
  channel* control = s->control_channel;
  channel* data = s->data_channel;
  // A live channel's figures replace the copied ones, cleared first so that no old value shows
  // through. Without a channel the figures kept in the session's record stay.
  if (control) {
    memset(&record->control_transport, 0, sizeof record->control_transport);
    channel_get_transport_stats(control, &record->control_transport);
  }
  if (data) {
    memset(&record->data_transport, 0, sizeof record->data_transport);
    channel_get_transport_stats(data, &record->data_transport);
  }
  session_control_unlock(s);
}

// ---- Bandwidth ----

static void post_command(session* s, const xmlrpc_command_info* command, const bw_entry* effective) {
  // The notification needs a command that outlives the caller's, hence the heap copy. It is freed
  // here only when posting fails; without memory the notification is dropped silently.
  xmlrpc_command_info* copy = (xmlrpc_command_info*)malloc(sizeof *copy);
  if (!copy) return;
  *copy = *command;
  if (effective) copy->throttle = effective->bandwidth;
  if (!notification_post(s->notifications, s, copy, NOTIFICATION_REMOTE_COMMAND_CLIENT)) free(copy);
}

// Appends ":<value>" for a limit of 0 or more, which the session keeps, else ":".
static int wan_limit(session* s, const xmlrpc_command_info* command, char* text, size_t size,
                     int value, const char* what, int* kept) {
  // A negative limit means unchanged: the kept value is not touched and the agent gets an empty
  // field. The result is the number of characters added, which the caller uses as its next offset.
  if (value < 0) return snprintf(text, size, ":");
  sinks_trace(s->sinks, "The WAN acceleration %s has been set to %d by %s from %s\n", what, value,
              command->issuer_name, command->manager_name);
  *kept = value;
  return snprintf(text, size, ":%d", value);
}

// Sends "setbwlimits <throttle>:<floor>:<ceiling>" with the throttle left empty. Floor 100 and
// ceiling -1 give "setbwlimits :100:"; 0 counts as a real limit, and two negative limits send
// nothing. The longest line is 12 + 11 + 11 + 1 = 35 characters, so the offsets stay inside the
// 64-byte buffer.
void session_set_wan_limits(session* s, const xmlrpc_command_info* command,
                            const bw_entry* effective) {
  if (!s || !command || command->kind != SESSION_BANDWIDTH_WAN) return;
  if (command->floor < 0 && command->ceiling < 0) return;
  session_control_lock(s);
  char text[64];
  int n = snprintf(text, sizeof text, "setbwlimits ");
  n += wan_limit(s, command, text + n, sizeof text - n, command->floor, "floor", &s->wan_floor);
  n += wan_limit(s, command, text + n, sizeof text - n, command->ceiling, "ceiling",
                 &s->wan_ceiling);
  snprintf(text + n, sizeof text - n, "\n");
  session_local_command(s, text);
  post_command(s, command, effective);
  session_control_unlock(s);
}

// Takes no lock itself: the caller should hold the control lock, as session_set_own_bandwidth
// does, because a connect may replace the parameter table read here.
void session_file_own_bandwidth(session* s, int32_t bandwidth) {
  if (!s->bandwidth_list) return;
  bw_entry entry;
  memset(&entry, 0, sizeof entry);
  const char* manager = s->parameters ? prop_get(s->parameters, "mngr_name") : NULL;
  // Kind 1 when the table names a manager other than this host, ignoring case; 0 when it names
  // this host or none.
  entry.kind = manager && strcasecmp(manager, s->local_host_name) != 0 ? 1 : 0;
  snprintf(entry.manager_name, sizeof entry.manager_name, "%s", s->local_host_name);
  entry.command_type = BW_COMMAND_TYPE_OWN;
  snprintf(entry.issuer, sizeof entry.issuer, "%s", s->local_host_name);
  entry.bandwidth = bandwidth;
  int64_t now_us = 0;
  time_now_us(&now_us);
  entry.time = now_us / 1000000;
  // A bandwidth of 0 or less withdraws this host's entry instead of filing one.
  if (entry.bandwidth >= 1) {
    sinks_trace(s->sinks, "Adding bandwidth entry from %s\n", entry.issuer);
    bw_list_add(s->bandwidth_list, &entry);
    sinks_trace(s->sinks, "Adding bandwidth entry from %s - done\n", entry.issuer);
  } else {
    bw_list_remove(s->bandwidth_list, &entry);
  }
}

// Files the entry before applying the command, so that the choice of the effective entry in
// session_set_bandwidth already takes it into account. One hold of the control lock covers both
// steps.
void session_set_own_bandwidth(session* s, int32_t bytes_per_second, bw_entry** effective) {
  if (!s) return;
  xmlrpc_command_info command;
  memset(&command, 0, sizeof command);
  command.kind = SESSION_BANDWIDTH_SET;
  command.throttle = bytes_per_second;
  session_control_lock(s);
  snprintf(command.issuer_name, sizeof command.issuer_name, "%s", s->local_host_name);
  session_file_own_bandwidth(s, bytes_per_second);
  session_set_bandwidth(s, &command, effective);
  session_control_unlock(s);
}

// For the two set kinds, effective is an output: it receives the chosen entry, which the caller
// must then free, or NULL if there is none. For other kinds it is an input read by the WAN path,
// so a caller passing it must have initialized what it points to.
void session_set_bandwidth(session* s, const xmlrpc_command_info* command, bw_entry** effective) {
  if (!s || !command) return;
  session_control_lock(s);
  bw_entry* entry = NULL;
  if (s->bandwidth_list && bw_list_select(s->bandwidth_list))
    entry = bw_list_get_effective(s->bandwidth_list);
  if (command->kind != SESSION_BANDWIDTH_SET && command->kind != SESSION_BANDWIDTH_SET_BROKER) {
    free(entry);
    session_set_wan_limits(s, command, effective ? *effective : NULL);
    session_control_unlock(s);
    return;
  }
  sinks_trace(s->sinks, "The bandwidth has been set to %d by %s from %s\n", command->throttle,
              command->issuer_name, command->manager_name);
  // The list's effective entry wins over the command. If the command asks for 800 and the
  // effective entry says 500, then 500 is kept, given to an active sending channel and sent as
  // "setbwlimits 500::".
  int applied = entry ? entry->bandwidth : command->throttle;
  s->bandwidth_throttle = applied;
  if (s->direction == SESSION_SEND && s->data_channel_state == DATA_STATE_ACTIVE)
    channel_set_bandwidth(s->data_channel, applied);
  char text[64];
  snprintf(text, sizeof text, "setbwlimits %d::\n", applied);
  session_local_command(s, text);
  if (effective)
    *effective = entry;
  else
    free(entry);
  // Passing no effective entry makes the notification carry the throttle that was asked for, not
  // the one applied.
  post_command(s, command, NULL);
  session_control_unlock(s);
}

// ---- Accessors ----

int session_get_bandwidth(session* s) {
  if (!s) return 0;
  session_control_lock(s);
  int throttle = s->bandwidth_throttle;
  session_control_unlock(s);
  return throttle;
}

// Returns a copy the caller must free, since the table may be replaced once the lock is released.
// NULL stands for an absent parameter as well as for no memory.
char* session_get_parameter(session* s, const char* name) {
  if (!s || !name) return NULL;
  // A connect replaces the table under the control lock.
  session_control_lock(s);
  const char* value = s->parameters ? prop_get(s->parameters, name) : NULL;
  char* copy = value ? strdup(value) : NULL;
  session_control_unlock(s);
  return copy;
}

bw_list* session_get_bw_list(session* s) { return s ? s->bandwidth_list : NULL; }

notification_context* session_get_notification_context(session* s) {
  return s ? s->notifications : NULL;
}

int session_manifest_complete(session* s) {
  if (!s) return 0;
  session_control_lock(s);
  int complete = s->manifest_complete ? 1 : 0;
  session_control_unlock(s);
  return complete;
}

// ---- After the transfer ----

enum {
  // Together these bound the wait for the file stream to about 30 seconds.
  WORK_IDLE_CHECKS = 30,
  WORK_IDLE_CHECK_MS = 1000,
};

static int file_stream_busy(session* s) {
  session_data_lock(s);
  session_stream* stream = &s->streams[1];
  int busy = stream->running && stream->state != STREAM_IDLE;
  session_data_unlock(s);
  return busy;
}

// The manifest's thread says last whether the manifest was whole, and it may
// have ended the transfer itself (nothing left to describe) before saying
// so: once the transfer has ended it is waited for, which is soon, since it
// stops at the end.
static void settle_manifest_thread(session* s) {
  // The handle is swapped for -1 under the data lock, so a later call finds nothing to join; the
  // join is made after the lock is released.
  session_data_lock(s);
  int thread = s->streams[0].thread;
  s->streams[0].thread = -1;
  session_data_unlock(s);
  if (thread >= 0) thread_join(thread, NULL, -1);
}

// Returns 0 at once while the transfer still runs, so it does not block on a working manifest
// thread. The manifest flag has to be read after the join, because that thread may set it last.
static int ended_with_manifest(session* s) {
  session_control_lock(s);
  int ended = s->ended;
  session_control_unlock(s);
  if (!ended) return 0;
  settle_manifest_thread(s);
  session_control_lock(s);
  int ready = s->manifest_complete;
  session_control_unlock(s);
  return ready;
}

// Empties the list, counting each moved item as a failed file. The caller holds the lists lock;
// the stats lock is taken inside it for each item.
static void move_to_restart_list(session* s, session_item_list* list) {
  while (file_item* item = item_list_pop(list)) {
    restart_list_add(s, item);
    session_stats_lock(s);
    s->stats.files_failed++;
    session_stats_unlock(s);
  }
}

void session_wait_work_idle(session* s) {
  if (!s) return;
  // Files received whole are stored and counted before the lists are read.
  received_store_drain(s);
  if (!ended_with_manifest(s)) return;
  // The event is set again after each pause to wake a stream that may be sleeping on it. The data
  // lock is not held across the pause, so the stream can finish its item. After the last check the
  // sweep goes on even if the stream is still busy.
  for (int i = 0; i < WORK_IDLE_CHECKS && file_stream_busy(s); ++i) {
    sinks_trace(s->sinks, "Waiting for stream work thread to become idle\n");
    thread_sleep_ms(WORK_IDLE_CHECK_MS);
    if (s->streams[1].event >= 0) event_set(s->streams[1].event);
  }
  session_data_lock(s);
  session_stream* stream = &s->streams[1];
  if (file_item* item = stream->current) {
    sinks_trace(s->sinks, "Wait for work thread shutdown completed with a remaining active file (%p)\n",
                (void*)item);
    if (item->descriptor->path) {
      // The item leaves the stream before it joins the completion list, so it has one place only;
      // the sweep below then moves it to the restart list with the rest.
      stream->current = NULL;
      sinks_trace(s->sinks, "Remaining file name: '%s', \n", item->descriptor->path);
      session_lists_lock(s);
      item_list_append(&s->completion, item);
      session_lists_unlock(s);
    }
  }
  session_lists_lock(s);
  move_to_restart_list(s, &s->completion);
  move_to_restart_list(s, &s->verify);
  move_to_restart_list(s, &s->send);
  session_lists_unlock(s);
  session_data_unlock(s);
}

// Hands out the session's own list, not a copy. NULL can mean that the transfer has not ended,
// that the manifest was incomplete or that nothing is left to restart.
file_item* session_get_restart_list(session* s) {
  if (!s || !ended_with_manifest(s)) return NULL;
  session_lists_lock(s);
  int count = 0;
  for (file_item* item = s->restart_head; item; item = item->next) ++count;
  sinks_trace(s->sinks, "Returning %d items on the stateful restart list\n", count);
  s->restart_handed_out = 1;
  // Its holder may change the list from now on.
  sequence_index_free(&s->restart_index);
  s->restart_unindexed = 0;
  file_item* list = s->restart_head;
  session_lists_unlock(s);
  return list;
}

// Returns 1 when the session took the list over; on 0 it kept no reference and the list remains
// the caller's. It is refused once the transfer has ended or the manifest is complete, and when a
// restart list is already present.
int session_set_completion_list(session* s, file_item* list) {
  if (!s || !list) return 0;
  session_control_lock(s);
  int refused = s->ended || s->manifest_complete;
  session_control_unlock(s);
  if (refused) return 0;
  session_lists_lock(s);
  int taken = s->restart_head == NULL;
  if (taken) {
    int count = 1;
    // The walk finds the tail as well as the count, which starts at 1 because the list is known
    // not to be empty.
    file_item* last = list;
    for (; last->next; last = last->next) ++count;
    s->restart_head = list;
    s->restart_tail = last;
    s->restart_handed_out = 0;
    // A download answers each file by taking its entry off this list.
    s->restart_unindexed = s->direction == SESSION_RECEIVE &&
                           !sequence_index_build(&s->restart_index, list);
    sinks_trace(s->sinks, "The file completion list set contains %d files\n", count);
  }
  session_lists_unlock(s);
  return taken;
}

// Adds a file's size to a total; a total past what it can count stays at the
// largest count (the transfer that described so much was refused already).
static void add_bytes(int64_t* total, int64_t size) {
  *total = size <= INT64_MAX - *total ? *total + size : INT64_MAX;
}

// Rebuilds the counts from the list alone, so running it twice on the same list gives the same
// result. It takes no lock: the caller guards the record and keeps the list unchanged meanwhile.
void stats_finalize(session_stats* record, const file_item* list, const session_sinks* sinks) {
  if (!record) return;
  if (sinks) sinks_trace(sinks, "Finalizing stats\n");
  record->bytes_of_files_sent = 0;
  record->files_to_transfer = record->files_transferred = record->files_skipped = 0;
  record->files_deleted = 0;
  record->bytes_to_transfer = record->file_bytes_skipped = record->bytes_deleted = 0;
  record->dirs_to_transfer = record->dirs_transferred = record->dirs_skipped = 0;
  // Names that were not there are not in the list: their count stays. Those
  // not sent are: a record counted live has them already, one made from the
  // list alone has them from it.
  record->dirs_deleted = record->dirs_failed = record->files_failed = 0;
  record->files_unreadable = 0;
  record->names_refused = 0;
  int32_t not_sent = 0;
  for (const file_item* item = list; item; item = item->next) {
    // Refused, unsent and unreadable items are sorted out before the folder test and add no bytes.
    // Refused and unreadable ones count both as failed and under their own cause, which
    // session_attempt_is_final compares: 2 refused and 1 unreadable with 3 failures in all make
    // the attempt final.
    if (item->disposition == FILE_REFUSED) {
      if (file_item_is_dir(item)) {
        record->dirs_to_transfer++;
        record->dirs_failed++;
      } else {
        record->files_to_transfer++;
        record->files_failed++;
      }
      record->names_refused++;
      continue;
    }
    if (item->disposition == FILE_NOT_SENT) {
      record->files_to_transfer++;
      not_sent++;
      continue;
    }
    if (item->disposition == FILE_UNREADABLE) {  // a file whatever it was
      record->files_to_transfer++;
      record->files_failed++;
      record->files_unreadable++;
      continue;
    }
    if (file_item_is_dir(item)) {
      record->dirs_to_transfer++;
      record->dirs_skipped++;
      continue;
    }
    // The size is a double, and converting one outside the 64-bit range is undefined, so it is
    // clamped first: -5 becomes 0, and 1e19 becomes INT64_MAX.
    double described = item->descriptor->size;
    int64_t size = described <= 0                    ? 0
                   : described < (double)INT64_MAX ? (int64_t)described
                                                   : INT64_MAX;
    record->files_to_transfer++;
    add_bytes(&record->bytes_to_transfer, size);
    int skipped = item->disposition == FILE_SKIPPED || item->disposition == FILE_SKIPPED_16;
    // A skipped file that had an earlier attempt counts as transferred. A 1000-byte file skipped
    // with previous_attempts 0 adds 1000 to file_bytes_skipped; with 1 it adds them to
    // bytes_of_files_sent.
    if (skipped && item->previous_attempts < 1) {
      record->files_skipped++;
      add_bytes(&record->file_bytes_skipped, size);
    } else if (skipped || item->disposition == FILE_DONE) {
      record->files_transferred++;
      add_bytes(&record->bytes_of_files_sent, size);
    } else {
      record->files_failed++;
    }
  }
  // Takes the larger count, not the sum, so files already counted live are not counted twice: 3
  // live and 2 listed stay 3, while 0 live and 2 listed become 2.
  if (record->files_missing < not_sent) record->files_missing = not_sent;
}

// The stats lock is held for the whole recount, so session_get_stats cannot copy totals that are
// reset but not yet rebuilt.
void session_finalize_stats(session* s, const file_item* list) {
  if (!s) return;
  session_stats_lock(s);
  stats_finalize(&s->stats, list, s->sinks);
  session_stats_unlock(s);
}
