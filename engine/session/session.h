#pragma once
// The engine session: one attempt to move a set of files between this machine
// and a remote agent. The transfer library fills a property table, creates a
// session from it (session_create.h), installs its callbacks and then drives
// the session through connect (control_connect.h), transfer (agent_launch.h),
// statistics and termination.
//
// This header is the session's core, the lowest of its modules: the names
// every part shares (states, directions, completion codes, the statistics
// record, the callbacks), the record's locks and states, and session_fail,
// the one way a part ends the transfer. The record is private to the session
// library (session_record.h); each part works on it below session_create.

#include <fcntl.h>
#include <openssl/types.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "engine/runtime/fs.h"
#include "engine/runtime/prop_table.h"
#include "engine/runtime/session_sinks.h"
#include "engine/session/notify.h"
#include "engine/session/session_limits.h"
#include "engine/transport/transport.h"

typedef struct session session;

struct file_item;
struct evp_md_ctx_st;

// Direction.
enum {
  SESSION_SEND = 0,     // upload
  SESSION_RECEIVE = 1,  // download
};

// Session states; each change posts notification type 0.
enum {
  SESSION_STATE_IDLE = 0,
  SESSION_STATE_INITIALIZING = 1,
  SESSION_STATE_ACTIVE = 2,
  SESSION_STATE_WAITING_ACTIVE_COMPLETION = 3,
  SESSION_STATE_WAITING_SLAVE_COMPLETION = 4,
  SESSION_STATE_TERMINATING = 5,
};

// Which state machine session_set_channel_state writes.
enum {
  SESSION_CHANNEL_CONTROL = 0,
  SESSION_CHANNEL_DATA = 1,
};

// Control-channel session states; each change posts notification type 1.
enum {
  CONTROL_STATE_NONE = 0,
  CONTROL_STATE_DISCONNECT_LAUNCH = 1,
  CONTROL_STATE_WAITING_SSL_DISCONNECT = 2,
  CONTROL_STATE_WAITING_SSL_RECONNECT = 3,
  CONTROL_STATE_AGENT_INIT_1 = 4,
  CONTROL_STATE_AGENT_INIT_2 = 5,
  CONTROL_STATE_AGENT_ACTIVE = 6,
  CONTROL_STATE_POST_PACKAGE = 7,
  CONTROL_STATE_BEING_TERMINATED = 8,
};

// Data-channel session states; each change posts notification type 2.
enum {
  DATA_STATE_NONE = 0,
  DATA_STATE_DISCONNECT_LAUNCH = 1,
  DATA_STATE_WAITING_SSL_DISCONNECT = 2,
  DATA_STATE_WAITING_SSL_RECONNECT = 3,
  DATA_STATE_WAITING_STARTED = 4,
  DATA_STATE_ACTIVE = 5,
  DATA_STATE_BEING_TERMINATED = 6,
};

// Completion codes the session records (exit codes of errcode.h).
enum {
  SESSION_EXIT_NONE = -1,  // ends the transfer without recording a code
  SESSION_EXIT_SUCCESS = 0,
  SESSION_EXIT_INITIALIZATION = 11,
  SESSION_EXIT_MEMORY = 12,  // MEMORY_ALLOCATION_ERROR
  SESSION_EXIT_PACKAGE_DEFINITION = 14,
  SESSION_EXIT_AUTHENTICATION = 15,
  SESSION_EXIT_MISSING_FILE = 17,  // MISSING_FILE_ERROR or FILE_NOT_FOUND_ERROR
  SESSION_EXIT_INTERNAL = 22,      // INTERNAL_ERROR
  SESSION_EXIT_PREPACKAGE = 24,
  SESSION_EXIT_TRANSFER_ERRORS = 26,
  SESSION_EXIT_ERRORS_OCCURRED = 32,
  SESSION_EXIT_AUTHORIZATION = 33,
  SESSION_EXIT_COMMUNICATION = 38,  // the protocol-error code
  SESSION_EXIT_CONNECTION = 41,
  SESSION_EXIT_HEARTBEAT = 45,
  SESSION_EXIT_MANIFEST = 58,  // MANIFEST_ERROR
  SESSION_EXIT_CANCELLED = 59,
  SESSION_EXIT_INVALID_DESTINATION = 60,
  // No server answered in time, or every connection was lost before its logon
  // ended ("Failed to connect control channel"); another attempt may do better.
  SESSION_EXIT_CONNECT_FAILED = 61,
  SESSION_EXIT_ZLIB = 62,        // UNDEFINED_ZLIB_ERROR
  SESSION_EXIT_PERMISSION = 64,  // "File Permission denied"
};

// 1 for the completion codes another attempt cannot mend: credentials,
// refusals, settings, missing files, a cancel; 0 for the rest. Inline: the
// transfer library's core reads it without the session library.
static inline int session_exit_is_final(int code) {
  switch (code) {
    case SESSION_EXIT_PACKAGE_DEFINITION:
    case SESSION_EXIT_AUTHENTICATION:
    case SESSION_EXIT_MISSING_FILE:
    case SESSION_EXIT_AUTHORIZATION:
    case SESSION_EXIT_MANIFEST:
    case SESSION_EXIT_CANCELLED:
    case SESSION_EXIT_INVALID_DESTINATION:
    case SESSION_EXIT_PERMISSION:
      return 1;
    default:
      return 0;
  }
}

// 1 when a message's text gives a full disk or quota as its cause (the texts
// of ENOSPC and EDQUOT), here or in the peer's reason for giving a file up:
// another attempt at once cannot mend it. Inline, as session_exit_is_final.
static inline int session_text_says_no_space(const char* text) {
  return text != NULL &&
         (strstr(text, "No space left on device") != NULL || strstr(text, "Disk quota exceeded") != NULL);
}

// Verdicts of the compare callbacks.
enum {
  SESSION_VERDICT_SKIP = 1,
  SESSION_VERDICT_TRANSFER = 2,
};

// Disposition of a file item whose type cannot be transferred.
enum { SESSION_DISPOSITION_ERROR = 4 };  // error found before the transfer

// Numbered messages raised while a session is created and configured
// (severity 0 unless noted); those of the URL list are in url_list.h.
enum {
  SESSION_MSG_MKDIR_FAILED = 30199,  // "name='%s' err='%s'"
  SESSION_MSG_NO_CA_CERTIFICATE = 41100,
  SESSION_MSG_BAD_CA_CERTIFICATE = 41102,
  SESSION_MSG_NO_MEMORY = 41104,
  SESSION_MSG_BAD_MODE = 41105,
  SESSION_MSG_BAD_ENCRYPTION = 41106,  // "encrypt='%s'"
  SESSION_MSG_TLS_CONTEXT = 41107,     // "server='%s' err='%s'"
  SESSION_MSG_CA_BINDING = 41108,      // "server='%s' err='%s'"
  SESSION_MSG_NO_CREDENTIALS = 41109,
  SESSION_MSG_SYMBOLIC_LINK = 41119,  // the verdict's "file='%s'" messages
  SESSION_MSG_CHARACTER_DEVICE = 41120,
  SESSION_MSG_BLOCK_DEVICE = 41121,
  SESSION_MSG_FIFO = 41122,
  SESSION_MSG_UNSUPPORTED_TYPE = 41123,
  SESSION_MSG_BAD_RETRIES = 41125,    // severity 1, "retries='%s'"
  SESSION_MSG_NO_DESTINATION = 41132,
  // The server ended a channel cleanly while the transfer ran: "type='%s'
  // server='%s'" (control or data).
  SESSION_MSG_CHANNEL_CLOSED = 41149,
  // A received file or folder whose way beneath the destination passes a
  // symbolic link: "name='%s' link='%s'".
  SESSION_MSG_THROUGH_LINK = 41153,
  SESSION_MSG_BAD_BANDWIDTH = 60102,  // severity 1
};

// ---- Callbacks ----

// Trace outputs handed to the channels the session creates (not copied).
typedef struct channel_trace_sinks {
  void* control_context;
  transport_trace_fn control;
  void* data_context;
  transport_trace_fn data;
} channel_trace_sinks;

// The file-I/O operations: every engine access to a local file goes through
// them. context is handed back as the first argument of every entry.
typedef int (*xvq_open_fn)(void* context, const char* path, int flags, ...);
// Opens `name` inside the open folder `folder` (a received file's place).
typedef int (*xvq_open_at_fn)(void* context, int folder, const char* name, int flags, ...);
// Inside an open function: the mode its "..." carries after `flags` (0
// without O_CREAT) into `out`.
#define XVQ_OPEN_MODE(flags, out)   \
  do {                              \
    (out) = 0;                      \
    if ((flags) & O_CREAT) {        \
      va_list xvq_args_;            \
      va_start(xvq_args_, flags);   \
      (out) = va_arg(xvq_args_, int); \
      va_end(xvq_args_);            \
    }                               \
  } while (0)
typedef ssize_t (*xvq_read_fn)(void* context, int handle, void* buffer, size_t size);
typedef ssize_t (*xvq_write_fn)(void* context, int handle, const void* buffer, size_t size);
typedef int (*xvq_fstat_fn)(void* context, const char* path, xvq_stat* status);
typedef int (*xvq_truncate_fn)(void* context, int handle, double size);
typedef int (*xvq_close_fn)(void* context, int handle);
// With a digest context the bytes from the current position up to offset are
// fed into the digest; without one it only positions. Result: position reached.
typedef double (*xvq_set_file_pointer_fn)(void* context, int handle, double offset,
                                          struct evp_md_ctx_st* digest);

typedef struct jhx_file_io_interface {
  void* context;
  xvq_open_fn xvq_open_function;
  xvq_read_fn xvq_read;
  xvq_write_fn xvq_write;
  xvq_fstat_fn xvq_fstat;
  xvq_truncate_fn xvq_truncate;
  xvq_close_fn xvq_close;
  xvq_set_file_pointer_fn xvq_set_file_pointer;
  xvq_open_at_fn xvq_open_at;
} jhx_file_io_interface;

// Default verdict of a receiving session for one received file descriptor.
typedef int (*session_verdict_fn)(struct session* session, struct file_item* item,
                                  const xvq_stat* target_status);
// Caller's compare callback: its verdict replaces the default verdict.
typedef int (*session_compare_fn)(struct session* session, struct file_item* item,
                                  const xvq_stat* target_status, int default_verdict);
// Caller's filter: non-zero includes the path in the manifest.
typedef int (*session_filter_fn)(struct session* session, const char* path, const xvq_stat* status);

// ---- Statistics record (under the stats lock) ----
// Counters are 32-bit, byte counts and times 64-bit; times are microseconds
// since the epoch. The comments give the keys of the "stats_update:" line.
typedef struct session_stats {
  char protocol[8];             // "TCP", "UDP" or "HTTP" of the entry being connected
  int64_t target_file_bytes;    // tgtflbytes
  int64_t bytes_of_files_sent;  // set by stats_finalize only
  int32_t current_bandwidth;    // crntbwthrtl, stays 0
  int32_t files_to_transfer;    // tf
  int32_t files_transferred;    // ft
  int32_t files_skipped;        // fs
  int32_t files_deleted;
  int64_t bytes_to_transfer;   // tb
  int64_t file_bytes_skipped;  // fbdatskp
  int64_t bytes_deleted;
  int32_t dirs_to_transfer;  // td
  int32_t dirs_transferred;  // dt
  int32_t dirs_skipped;      // ds
  int32_t dirs_deleted;
  int32_t transfer_errors;  // te, stays 0
  int32_t permission_errors;
  int32_t unrecovered_errors;  // pe
  int32_t dirs_failed;
  int32_t files_failed;
  int32_t files_missing;
  // Files of this side that could not be read (among files_failed): no
  // other attempt reads them better.
  int32_t files_unreadable;
  // Received names this side refused to write (among files_failed and
  // dirs_failed): no other attempt writes them either.
  int32_t names_refused;
  int64_t start_time;
  int64_t end_time;
  int64_t snapshot_time;
  int64_t peer_target_file_bytes;  // the peer's tgtflbytes, reported back as nwacked
  int64_t peer_received_bytes;     // the peer's tgtrecvflbytes
  int64_t bytes_sent;              // nwsent
  int64_t bytes_received;          // nwrecvd
  int64_t disk_read_time;          // stays 0
  transport_stats data_transport;
  transport_stats control_transport;
} session_stats;

// 1 when another attempt cannot mend how this one ended: a final code, or a
// partial transfer whose every failed file is one of this side that could not
// be read or a received name this side refused (stats as finalized for the
// attempt). Inline, as session_exit_is_final.
static inline int session_attempt_is_final(int code, const session_stats* stats) {
  if (session_exit_is_final(code)) return 1;
  if (code != SESSION_EXIT_TRANSFER_ERRORS || stats == NULL) return 0;
  int32_t hopeless = stats->files_unreadable + stats->names_refused;
  return hopeless > 0 && stats->files_failed + stats->dirs_failed <= hopeless;
}

// ---- Setters and accessors ----

// Copies the table, only while the session is idle. NULL arguments are ignored.
void session_set_file_io_ops(session* session, const jhx_file_io_interface* table);
client_context* session_get_client_context(session* session);
// The TLS client context; the transfer library adds its trusted roots to its store.
SSL_CTX* session_get_ssl_context(session* session);
void session_set_file_compare_callback(session* session, session_compare_fn callback);
void session_set_file_filter_callback(session* session, session_filter_fn callback);
// Fills table with the file-system functions of fs.h.
void io_ops_init_default(jhx_file_io_interface* table, void* context);

// Writes the state when it changes: trace and notification type 0. Takes the control lock.
void session_set_state(session* session, int state);
const char* session_state_name(int state);
// Writes one of the two channel states (SESSION_CHANNEL_*) when it changes:
// trace and notification. Takes the control lock.
void session_set_channel_state(session* session, int which, int state);
const char* control_state_name(int state);  // "unknown" outside 1..8
const char* data_state_name(int state);     // "unknown" outside 1..6

// ---- Ending the transfer ----

// The one way for a part of the session to end the transfer, whether it
// failed or the agent reported it complete: sets the ended flag and both
// channel states, shuts the channels down (cancelling them first for
// SESSION_EXIT_CANCELLED), records the code unless one is recorded or it is
// SESSION_EXIT_NONE, and stops the session's event loop. Only the first call
// acts. Safe from any thread and with the control lock held.
void session_fail(session* session, int completion_code);
// 1 once the transfer has ended (the ended flag, read under the control lock).
int session_terminating(session* session);
