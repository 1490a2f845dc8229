#pragma once
// The session record. This file is private to the session library: its
// modules include it, everything else works through session.h and the
// module headers.
//
// Lock order on a session: data, then lists, then stats (the store lock
// inside the data lock, holding none other); the completion check
// takes the control lock inside the stats lock. The connector lock guards the
// URL list. No channel operation takes a session lock.

#include <openssl/types.h>
#include <stdint.h>

#include "engine/runtime/sev.h"
#include "engine/session/bw_list.h"
#include "engine/session/notify.h"
#include "engine/session/request_list.h"
#include "engine/session/sequence_index.h"
#include "engine/session/session.h"
#include "engine/session/url_list.h"

struct channel;
struct channel_line_record;
struct data_element;
struct data_element_pool;
struct file_status_entry;
struct manifest_context;
struct received_file;

// ---- Streams ----

typedef struct session_stream {
  int id;  // 0 or 1; also the stream byte of the elements it sends
  struct session* session;
  int state;
  int running;  // 1 while the work thread runs
  struct manifest_context* manifest;
  int described;  // manifest stream: items described in this attempt (its thread only)
  int thread;     // -1 when not started
  int event;   // wakes the work thread
  struct file_item* current;
  int64_t file_bytes;  // bytes of the current file in this attempt
  int64_t file_start;  // send side: where reading began (a resume location)
  char* work_path;     // receive side, or NULL
  // Receive side: the folder of the file being received, opened beneath the
  // destination with its work file, -1 when none.
  int folder;
  int file;            // -1 when none
  int64_t dummy_bytes_left;
  unsigned char checkpoint_file;
  unsigned char use_writer;  // receive side: the file's bytes go through received_writer
  int64_t write_offset;      // where the writer puts the file's next byte, -1 not yet known
} session_stream;

// ---- File lists (under the lists lock) ----

typedef struct session_item_list {
  struct file_item* head;
  struct file_item* tail;
  int count;
} session_item_list;

// ---- Connectors (control_connect.cpp) ----

// What the connector threads of the entry being connected share. Filled
// before the threads start and only read while they run, except the proxy
// text, which they write under the lock.
typedef struct session_connector {
  int lock;   // the connector lock: the URL list and its addresses; never traced
  int event;  // the control-channel connection event: set by each connector as it ends
  const session_sinks* sinks;
  prop_table* properties;  // http.proxy_host and http.proxy_port
  prop_table* parameters;  // the session's, handed to each channel's connect
  SSL_CTX* ssl_context;
  int encryption;
  const channel_trace_sinks* traces;
  int channel_timeout_ms;                  // of each channel's connect; 0 no limit
  char http_proxy[SESSION_PROXY_MAX + 1];  // "host:port" of an HTTP entry, "" none
  int callers;                // threads inside session_connect_control_channel
  int left_event;             // set when one of them returns
  unsigned char terminating;  // session_terminate has begun: no entry starts
  // Entries tried, and those where every address refused the TCP connection
  // (only the caller's thread writes them).
  int entries_tried;
  int entries_not_listening;
} session_connector;

// ---- The session record ----

struct session {
  // Configuration (written by session_create, read-only afterwards unless noted).
  prop_table* properties;  // the caller's; not copied
  char* user;              // copies of the logon credentials
  char* password;          // wiped when freed
  int encryption;          // CHANNEL_ENCRYPT_* (channel_ssl.h)
  char name[SESSION_NAME_MAX + 1];
  char local_host_name[SESSION_HOST_NAME_MAX + 1];
  char local_user_name[SESSION_USER_NAME_MAX + 1];
  const char* system_type;  // "unix"
  char* package_id;         // heap copies, "" when absent
  char* session_id;
  unsigned char null_destination;
  unsigned char certificate_validation;  // server identity check of the channels
  X509* ca_certificate;
  SSL_CTX* ssl_context;
  int statistics_period;
  int connect_timeout;     // seconds; -1: no limit (under the control lock)
  prop_table* parameters;  // owned from session_connect_control_channel on, which
                           // replaces it under the control lock
  const channel_trace_sinks* channel_traces;
  int dir_handling;  // SESSION_DIR_*
  int version_on_collision;
  // Received names with a hidden part (one beginning with ".") below the
  // destination are refused ("hidden_names" "refuse").
  unsigned char refuse_hidden;
  int use_port_range;
  int direction;  // SESSION_SEND / SESSION_RECEIVE
  char destination_dir[SESSION_PATH_MAX + 1];
  char sandbox_dir[SESSION_PATH_MAX + 1];
  int retries;
  int manifest_flush_limit;
  jhx_file_io_interface io;
  char strip_target_prefix[SESSION_PATH_MAX + 1];
  // The destination folder of a download, open for its session: every
  // received name is opened beneath it (session_place_open); -1 otherwise.
  int destination_fd;
  // The folder below it opened last, and its path below the destination
  // (data lock); -1 when none.
  int place_fd;
  char place_path[SESSION_PATH_MAX + 1];
  // The folder session_make_parent_dirs last found or made whole (data lock).
  char parents_made[SESSION_PATH_MAX + 1];
  // The hidden part below the destination last named in a refusal (data
  // lock): what lies inside it is refused without another message.
  char hidden_reported[SESSION_PATH_MAX + 1];
  int bandwidth_throttle;  // changed by session_set_bandwidth
  int wan_ceiling;
  int wan_floor;

  // Control and progress (control lock unless noted).
  unsigned char ended;
  unsigned char heartbeats_requested;
  unsigned char manifest_complete;
  int state;  // SESSION_STATE_*
  int local_command_counter;
  int32_t heartbeat_messages;  // received since the last tick
  int32_t heartbeat_silent_ticks;
  char* current_server_name;  // of the connected control channel; not owned
  int current_server_port;
  struct channel* control_channel;
  struct channel* data_channel;
  struct channel* data_channel_connecting;  // being connected without the control lock
  int control_channel_state;
  int data_channel_state;
  struct channel_line_record* control_partial;  // partly read control message
  struct channel_line_record* data_partial;     // partly read data channel line (data lock)
  unsigned char control_truncated;
  unsigned char control_renewing;  // the TLS renewal runs without the control lock
  int heartbeat_period_ms;         // 0: AGENT_HEARTBEAT_PERIOD_MS
  int64_t connect_start_us;
  int cancel_thread;  // -1 none
  sevTimer* heartbeat_timer;
  sevTimer* peer_stats_timer;
  sevContext* events;  // thread-safe, no timer thread
  struct data_element_pool* pool;
  int completion_code;  // the first code recorded stays

  url_list urls;  // connector lock
  session_connector connector;

  session_stream streams[2];
  int active_manifest_stream;  // -1 none

  notification_context* notifications;
  bw_list* bandwidth_list;  // "slave_agent"
  char* remote_host_name;   // from the agent, or NULL
  // "data_channel_key: " of the agent: the connect tag and the proof of a
  // UDP data channel; empty when the agent named none.
  char data_channel_key[SESSION_DATA_CHANNEL_KEY_HEX + 1];

  // Data elements (data lock).
  struct data_element* receiving;  // element being received, or NULL
  unsigned char reading_paused;
  struct data_element* received_head;
  struct data_element* received_tail;
  int data_event;   // wakes the data element processing thread
  int data_thread;  // -1 none
  int incoming_sequence;
  int outgoing_sequence;

  // Downloaded files on their way to the disk (received_store.cpp; store
  // lock, taken inside the data lock).
  int store_lock;
  int store_event;   // wakes the store worker
  int store_thread;  // -1 none
  unsigned char store_stopping;
  unsigned char store_closed;  // no worker any more: the session ends
  struct received_file* store_head;
  struct received_file* store_tail;
  int store_count;      // files queued
  int64_t store_since;  // when the first of them was queued (time_mono_now_us)

  // The writer of large downloaded files (received_writer.cpp), NULL until used.
  struct received_writer* writer;

  // File lists (lists lock).
  request_list requests;
  session_item_list verify;
  session_item_list send;
  session_item_list completion;
  struct file_item* restart_head;
  struct file_item* restart_tail;
  unsigned char restart_handed_out;
  // A download's entries of the earlier attempt by sequence, indexed as the
  // list is handed over; freed wherever the list is replaced or taken apart.
  // Unindexed (no memory for it): the saved entries are walked for.
  sequence_index restart_index;
  unsigned char restart_unindexed;
  struct file_status_entry* status_head;
  struct file_status_entry* status_tail;
  int status_count;

  // Statistics (stats lock).
  session_stats stats;
  unsigned char initial_throttle_pending;

  // Callbacks.
  const session_sinks* sinks;  // the caller's; not copied
  client_context* client;      // the caller's; not copied
  session_verdict_fn default_verdict;
  session_compare_fn compare;
  session_filter_fn filter;

  // Locks (recursive, created unowned).
  int lists_lock;
  int control_lock;
  int stats_lock;
  int data_lock;
  unsigned char lock_trace;
};

// The session locks with their lock trace (infinite wait). 0 acquired, else a
// wait result of thread.h.
int session_control_lock(session* session);
void session_control_unlock(session* session);
int session_lists_lock(session* session);
void session_lists_unlock(session* session);
int session_stats_lock(session* session);
void session_stats_unlock(session* session);
int session_data_lock(session* session);
void session_data_unlock(session* session);

// ---- Helpers used by the other session modules ----

// 1 when the session's file handles are the system's own descriptors (the
// default file-I/O operations), so that calls outside the table may use them.
int session_io_is_default(const session* session);

// Default verdict for a received file descriptor (target_status NULL: no
// target): 1 do not transfer, 2 transfer, 4 a type that cannot be received.
int session_should_send(session* session, struct file_item* item, const xvq_stat* target_status);
// The decision of session_should_send on the descriptor's fields: path, mode
// bits, size and modification time, whether the target exists and its status.
// An unsupported type raises its message and sets *disposition to
// SESSION_DISPOSITION_ERROR.
int session_verdict_for(session* session, const char* path, uint32_t mode, double size,
                        int64_t modification_time, int target_exists, const xvq_stat* target_status,
                        int* disposition);
// Makes the destination folder of a download as it was named (links on the
// way followed: the user named it) and opens it for the session: 1, or 0
// after SESSION_MSG_MKDIR_FAILED.
int session_open_destination(session* session);
// Creates the folders above the last part of a received path beneath the
// destination, none through a symbolic link (the usual mode): 1, or 0 after
// SESSION_MSG_MKDIR_FAILED or SESSION_MSG_THROUGH_LINK, errno saying why
// (ELOOP: a symbolic link on the way).
int session_make_parent_dirs(session* session, const char* path);

// A received path (inside the destination folder, as the decisions map it)
// as the file system is asked about it: its folder, opened part by part
// beneath the destination without following a link, and its last name.
typedef struct session_place {
  int folder;        // -1 when not open
  const char* name;  // the last part, inside the path given
  size_t reached;    // bytes of the path below the destination opened before a failure
  unsigned char owned;  // the folder is this place's to close, not the session's
} session_place;

// The part of `path` below the destination folder ("" for the folder
// itself), or NULL when the path does not lie there.
const char* session_below_destination(const session* session, const char* path);
// Opens the folder of `path`; with `make` the folders missing on the way
// are made. 0, or -1 with errno (ELOOP: a symbolic link on the way, EXDEV:
// not below the destination). The caller holds the data lock: the session
// keeps the folder it opened last for the next name in it (files come
// folder by folder), and what it keeps is used under that lock only.
int session_place_open(session* session, const char* path, int make, session_place* place);
void session_place_close(session_place* place);
// A descriptor of the place's folder for the caller to keep and close.
int session_place_keep(session_place* place);
// Closes the folder the session keeps (at its end).
void session_place_forget(session* session);
// unlink(2) and fs_lstat_info of a received path at its place (no folder
// made): 0, or -1 with errno.
int session_received_unlink(session* session, const char* path);
int session_received_lstat(session* session, const char* path, xvq_stat* status);
// After session_place_open or an open at the place failed with ELOOP:
// raises SESSION_MSG_THROUGH_LINK naming the link and returns 1; 0 (nothing
// raised) for any other error.
int session_place_refused(session* session, const char* path, const session_place* place,
                          int error);
// Closes the channel of slot (clearing it first) with the lock that unlock
// and relock stand for given up around the close, which waits for the
// channel's threads. A partly read line goes back to the channel.
void session_close_channel(session* session, struct channel** slot,
                           struct channel_line_record** partial,
                           void (*unlock)(struct session*), int (*relock)(struct session*));
// Loads the property ca_certificate into the session: 1, or 0 after its message.
int session_load_ca_certificate(session* session);
// The session's settings for naming targets (a view: valid while the session is).
target_naming session_target_naming(session* session);
