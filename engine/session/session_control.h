#pragma once
// Acting on a running session from other threads: ending the transfer with a
// completion code, the local command line that carries session commands to
// the agent, cancelling, bandwidth and WAN acceleration limits, and the
// statistics copy. The transfer library and the broker call these while
// session_perform_transfer runs.

#include "engine/session/bw_list.h"
#include "engine/session/codec/xmlrpc.h"
#include "engine/wire/file_item.h"
#include "engine/session/notify.h"
#include "engine/session/session.h"

enum {
  SESSION_COMMAND_MAX = 16382,  // characters of a local command line
  SESSION_MSG_CANCELLING = 41140,      // severity 1
  SESSION_MSG_CANCEL_NO_THREAD = 41141,
};

// Kinds of a bandwidth command (xmlrpc_command_info.kind).
enum {
  SESSION_BANDWIDTH_SET = 0,
  SESSION_BANDWIDTH_WAN = 1,
  SESSION_BANDWIDTH_SET_BROKER = 4,
};

// Ends the transfer from outside the session's parts: session_fail
// (session.h) with completion_code.
void session_terminate_transfer(session* session, int completion_code);

// Writes "command: <counter><text>\n" on the control channel and counts it:
// 1, or 0 without a control channel or when the line could not be queued.
int session_local_command(session* session, const char* text);

// Sends the cancel command to the agent and ends the transfer with
// SESSION_EXIT_CANCELLED on a thread of its own. Nothing once the session has ended.
void session_cancel(session* session);
// True once the transfer has ended or a cancel is under way (the cancel ends
// it only after its command reached the peer).
int session_ending(session* session);
// Thread body of the cancel (argument: the session); returns 0.
int session_cancel_thread(void* session);
// Waits for the cancel thread, when one was started (session_terminate).
void session_join_cancel_thread(session* session);

// Copies the statistics record with the snapshot time set and the channels'
// transport statistics filled. NULL arguments are ignored.
void session_get_stats(session* session, session_stats* record);

// Applies a bandwidth (kinds 0 and 4) or WAN (kind 1) command; other kinds do
// nothing. With effective, a bandwidth command hands back a copy of the
// effective entry of the session's bandwidth list (NULL when none), which the
// caller frees; a WAN command leaves *effective as it is and reads its bandwidth.
void session_set_bandwidth(session* session, const xmlrpc_command_info* command,
                           bw_entry** effective);
// The transfer's own bandwidth setting changed while it runs, in bytes per
// second: its request in the bandwidth list, which the transfer profile filed
// with the first setting, takes the new value (0 or less withdraws it), so the
// new setting competes with the other managers' requests as the first one did;
// then as session_set_bandwidth with a kind-0 command issued by the local host.
void session_set_own_bandwidth(session* session, int32_t bytes_per_second, bw_entry** effective);
// Files the transfer's own bandwidth request in the session's bandwidth list
// (manager and issuer: the local host, BW_COMMAND_TYPE_OWN), replacing the one filed
// before; a bandwidth below 1 withdraws it. Nothing without a list.
void session_file_own_bandwidth(session* session, int32_t bandwidth);
// The WAN part: floor and ceiling of a kind-1 command. effective (or NULL)
// gives the throttle reported with the notification.
void session_set_wan_limits(session* session, const xmlrpc_command_info* command,
                            const bw_entry* effective);

int session_get_bandwidth(session* session);
// A copy of the parameter table's value (free() it), or NULL.
char* session_get_parameter(session* session, const char* name);
bw_list* session_get_bw_list(session* session);
notification_context* session_get_notification_context(session* session);
// 1 when the manifest is complete, else 0 (0 for NULL).
int session_manifest_complete(session* session);

// ---- After the transfer (once session_perform_transfer has returned) ----

// Once the transfer has ended with its manifest complete: waits up to about
// 30 seconds for the file stream to become idle, then moves every item still
// waiting (completion, verify and send lists) to the restart list as a failed file.
void session_wait_work_idle(session* session);
// The restart list once the transfer has ended with its manifest complete,
// else NULL. The caller owns it from then on (file_item_list_free).
file_item* session_get_restart_list(session* session);
// Before the transfer: the restart list of the previous attempt becomes the
// session's (1), unless the list is empty, the session has ended, its
// manifest is complete or it has a restart list already (0).
int session_set_completion_list(session* session, file_item* list);
// Recounts the file results of list into record; NULL record does nothing.
void stats_finalize(session_stats* record, const file_item* list, const session_sinks* sinks);
// stats_finalize on the session's own record under the stats lock.
void session_finalize_stats(session* session, const file_item* list);
