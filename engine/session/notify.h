#pragma once
// Notification queue: how a session reports to its caller.
//
// Session code must not call out while it holds its locks or runs on its
// transport threads, so it posts numbered notifications to the session's
// notification context. One I/O thread per context (running a socket event
// loop) takes them off the queue in posting order and delivers them, one at a
// time and with no context lock held: first to the handler (for the types that
// have one), then to the caller's client callback.
//
// clang-format off
//   type  payload                                          handler  client  freed
//   0-2   new state, an integer carried in the pointer       yes      yes     no
//   3     heap copy of the session statistics record         yes      yes     yes
//   4     heap xmlrpc_command_info                           -        yes     yes
//   5     heap text: broker command line                     yes      -       yes
//   6     heap text: path of the file about to be opened     -        yes     yes
//   7     heap notification_protocol_fallback                -        yes     yes
//   8     heap notification_protocol_connection              yes      yes     yes
//   9     heap text: renamed file name at the target         -        yes     yes
// clang-format on
//
// Heap payloads are malloc'ed by the poster and belong to the context once
// notification_post returns 1: they are freed exactly once, after delivery,
// when purged, or when the context is freed with them still queued.

#include <stdint.h>

#include "engine/runtime/session_sinks.h"

struct session;

enum {
  NOTIFICATION_SESSION_STATUS = 0,
  NOTIFICATION_CONTROL_CHANNEL_STATUS = 1,
  NOTIFICATION_DATA_CHANNEL_STATUS = 2,
  NOTIFICATION_TRANSFER_STATISTICS = 3,
  NOTIFICATION_REMOTE_COMMAND_CLIENT = 4,
  NOTIFICATION_REMOTE_COMMAND = 5,
  NOTIFICATION_PRE_FILE = 6,
  NOTIFICATION_PROTOCOL_FALLBACK = 7,
  NOTIFICATION_PROTOCOL_CONNECTION = 8,
  NOTIFICATION_FILE_NAME_COLLISION = 9,
  NOTIFICATION_TYPE_MAX = 9,
};

// Payload of type 7; the protocols are transport.h's TRANSPORT_TCP (1), _UDP (2), _HTTP (3).
typedef struct notification_protocol_fallback {
  int32_t protocol;           // now tried
  int32_t previous_protocol;  // of the previous URL-list entry, 0 for the first
} notification_protocol_fallback;

// Payload of type 8 (260 bytes).
typedef struct notification_protocol_connection {
  int32_t protocol;
  char server_name[128];    // NUL-padded
  char relay_address[128];  // NUL-padded; the server name for a direct connection
} notification_protocol_connection;

struct client_context;
// Called as callback(client context, type, payload); the payload is only lent.
typedef void (*notification_callback)(struct client_context* client, int type, void* payload);

// Owned by the transfer library; the engine keeps only its address.
typedef struct client_context {
  void* user;
  notification_callback callback;
} client_context;

typedef struct notification_context notification_context;

// Called on the I/O thread before the client callback for types 0, 1, 2, 3, 5, 8.
typedef void (*notification_handler)(notification_context* context, struct session* session,
                                     void* payload, int type, int sequence);

// Starts the I/O thread and returns once it can take posts; NULL when the lock,
// the thread or its event loop cannot be had. client may be NULL (nothing is
// delivered to the caller then), and so may handler (no handler runs then: a
// broker command reaches nobody). The session's is the broker's
// (broker_notification_handler).
notification_context* notifications_create(client_context* client, const session_sinks* sinks,
                                           notification_handler handler);
// The sinks the context was created with.
const session_sinks* notifications_sinks(notification_context* context);
// Queues a notification: 1, or 0 (NULL context, type outside 0..9, no memory, or
// the I/O thread's loop refused the post) and the payload stays the caller's.
int notification_post(notification_context* context, struct session* session, void* payload,
                      int type);
// Calls the client callback at once on the calling thread; payload stays the caller's.
void notification_deliver_now(notification_context* context, int type, void* payload);
// Drops the pending notifications of session (all when NULL) without
// delivering them; their heap payloads are freed. A dropped statistics
// notification still reaches the client, without payload.
void notifications_purge(notification_context* context, struct session* session);
// Stops the I/O thread (a delivery in progress finishes first), frees the
// payloads still queued and the context. Not to be called from a callback.
void notifications_free(notification_context* context);

// The trace name of a type ("unknown" outside 0..9).
const char* notification_type_name(int type);
