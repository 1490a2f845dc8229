/*
 * Carries notifications from the threads that post them to one I/O thread, which hands them to the
 * session handler, the client callback or both. A post queues a record and sends the event loop
 * only its type and sequence number; the dispatcher then looks the record up by that number, so a
 * record purged in between is simply not found. One lock guards the queue, the record free list
 * and the loop pointers, and it is released before a handler or callback runs. Creation returns
 * only once the loop is ready or has failed, and freeing stops the loop and joins its thread
 * before the queue is released.
 */
#include "engine/session/notify.h"

#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "engine/runtime/freelist.h"
#include "engine/runtime/sev.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/trace.h"

// One queued notification. The sequence number ties it to its event in the loop, so the event
// never holds a pointer that a purge could leave dangling.
typedef struct notification_record {
  struct notification_record* next;
  int sequence;
  struct session* session;
  void* payload;
  int type;
} notification_record;

// Shared by the posting threads and the I/O thread. The queue, the free list, the sequence counter
// and the loop pointers change only under the lock once the thread runs.
struct notification_context {
  const session_sinks* sinks;  // NULL once the context is being freed
  client_context* client;
  notification_handler handler;
  sevContext* events;  // the I/O thread's loop; NULL while it is not running
  // Belongs to the loop in events: set and cleared together with it.
  sevNotify* notify;
  int io_thread;  // -1 when none
  int creator;    // alerted once the I/O thread is ready, then -1
  int io_ready;   // set by the I/O thread before it alerts the creator
  int lock;
  int next_sequence;
  notification_record* head;
  notification_record* tail;
  freelist free_records;
};

enum { kRecordChunk = 16 };

// Indexed by the type number, so the order must follow the notification types: 5 gives "remote
// command", 9 "file name collision".
static const char* const kTypeNames[NOTIFICATION_TYPE_MAX + 1] = {
    "session status update",
    "control channel status update",
    "data channel status update",
    "transfer statistics update",
    "remote command (client notification)",
    "remote command",
    "pre-file",
    "connection protocol fallback",
    "protocol connection",
    "file name collision",
};

const char* notification_type_name(int type) {
  return type >= 0 && type <= NOTIFICATION_TYPE_MAX ? kTypeNames[type] : "unknown";
}

__attribute__((format(printf, 2, 3))) static void notifications_trace(
    const notification_context* ctx, const char* format, ...) {
  // Silent without a sinks object or a trace context, so callers need not check for either.
  if (!ctx || !ctx->sinks || !ctx->sinks->trace_context) return;
  va_list args;
  va_start(args, format);
  trace_vprint((trace_object*)ctx->sinks->trace_context, 0, format, args);
  va_end(args);
}

// Types 0-2 carry an integer in the pointer; every other payload is a heap block.
static int payload_is_heap(int type) {
  return type >= NOTIFICATION_TRANSFER_STATISTICS && type <= NOTIFICATION_TYPE_MAX;
}

// Types 0-2 must not reach free: their pointer is a number, not an address.
static void discard_payload(int type, void* payload) {
  if (payload_is_heap(type)) free(payload);
}

// Called with the lock held. It drops the payload pointer without freeing it, so whoever recycles
// a record must first have taken, released or left the payload to its owner.
static void record_recycle(notification_context* ctx, notification_record* rec) {
  rec->payload = NULL;
  rec->session = NULL;
  freelist_put(&ctx->free_records, rec);
}

static void lock_take(const notification_context* ctx) { lock_acquire(ctx->lock, -1); }
static void lock_give(const notification_context* ctx) { lock_release(ctx->lock); }

// ---- Delivery on the I/O thread ----

static void deliver_to_client(notification_context* ctx, int type, void* payload) {
  if (ctx->client && ctx->client->callback) ctx->client->callback(ctx->client, type, payload);
}

// Takes the pending record with that sequence number off the queue; 0 when it
// was purged.
static int take_pending(notification_context* ctx, int sequence, struct session** session,
                        void** payload) {
  notification_record* prev = NULL;
  for (notification_record* rec = ctx->head; rec; prev = rec, rec = rec->next) {
    if (rec->sequence != sequence) continue;
    if (prev)
      prev->next = rec->next;
    else
      ctx->head = rec->next;
    // When the last record goes, the tail steps back to the one before it, or to NULL if the queue
    // is now empty; a post relies on that to choose between head and append.
    if (ctx->tail == rec) ctx->tail = prev;
    *session = rec->session;
    *payload = rec->payload;
    // The session and payload are copied out first, because recycling clears both fields.
    record_recycle(ctx, rec);
    return 1;
  }
  *session = NULL;
  *payload = NULL;
  return 0;
}

// Runs on the I/O thread, once for an event posted to the loop: code is the notification type and
// value the record's sequence number.
static void notifications_dispatch(void* user_data, int32_t code, int64_t value, uint32_t,
                                   sevNotify*, sevContext*) {
  notification_context* ctx = (notification_context*)user_data;
  if (code < 0 || code > NOTIFICATION_TYPE_MAX) return;
  int type = code;
  int sequence = (int)value;
  const char* name = notification_type_name(type);
  notifications_trace(ctx, "The %s notification event (%d)\n", name, sequence);

  struct session* session;
  void* payload;
  lock_take(ctx);
  // The result is not needed: a purged record leaves session and payload NULL, and the NULL
  // session is what the cases below test.
  take_pending(ctx, sequence, &session, &payload);
  lock_give(ctx);

  switch (type) {
    // The session handler comes first and the client second, both with the same payload.
    case NOTIFICATION_SESSION_STATUS:
    case NOTIFICATION_CONTROL_CHANNEL_STATUS:
    case NOTIFICATION_DATA_CHANNEL_STATUS:
    case NOTIFICATION_TRANSFER_STATISTICS:
    case NOTIFICATION_PROTOCOL_CONNECTION:
      if (!session)
        notifications_trace(ctx, "The %s notification event (%d) not found\n", name, sequence);
      else if (ctx->handler)
        ctx->handler(ctx, session, payload, type, sequence);
      deliver_to_client(ctx, type, payload);
      break;
    // Goes to the session handler alone; the client is never told of this type here.
    case NOTIFICATION_REMOTE_COMMAND:
      if (!session)
        notifications_trace(ctx, "The %s notification event (%d) not found\n", name, sequence);
      else if (ctx->handler)
        ctx->handler(ctx, session, payload, type, sequence);
      break;
    default:  // 4, 6, 7, 9: the client only
      if (session)
        deliver_to_client(ctx, type, payload);
      else
        notifications_trace(ctx, "The %s notification event (%d) not found\n", name, sequence);
      break;
  }
  // The payload is released only after the handler and the client have returned, so neither may
  // free it or keep the pointer. After a purge it is NULL, which free accepts.
  discard_payload(type, payload);
}

static int notifications_io_thread(void* arg) {
  notification_context* ctx = (notification_context*)arg;
  notifications_trace(ctx, "The notifications I/O thread (tid=%d) starts\n", (int)gettid());
  // Held from before the loop is made until it is published, so the creator sees the ready flag
  // and the loop pointer change together.
  lock_take(ctx);
  sevContext* events = sevCreate(1, 0, 0, NULL, NULL, 1);
  if (events && !sevRegisterNotify(events, notifications_dispatch, ctx, &ctx->notify)) {
    sevFree(events);
    events = NULL;
  }
  ctx->events = events;
  // Set on failure too: it means the attempt is over, and the creator then tells success from
  // failure by whether events is set.
  ctx->io_ready = 1;
  thread_alert(ctx->creator);
  ctx->creator = -1;
  if (events) {
    // The loop must run without the lock, since both posting and dispatching take it.
    lock_give(ctx);
    sevMainloop(events);
    lock_take(ctx);
    // Cleared under the lock before the loop is freed, so a later post or free sees NULL and does
    // not touch a dead loop.
    ctx->events = NULL;
    ctx->notify = NULL;
    sevFree(events);
  } else {
    notifications_trace(ctx, "Unable to initialize the notifications context\n");
  }
  notifications_trace(ctx, "The notifications thread terminates\n");
  lock_give(ctx);
  return 0;
}

// ---- Interface ----

static void context_destroy(notification_context* ctx) {
  for (notification_record* rec = ctx->head; rec;) {
    notification_record* next = rec->next;
    discard_payload(rec->type, rec->payload);
    rec = next;
  }
  freelist_release(&ctx->free_records);
  lock_destroy(ctx->lock);
  free(ctx);
}

notification_context* notifications_create(client_context* client, const session_sinks* sinks,
                                           notification_handler handler) {
  notification_context* ctx = (notification_context*)calloc(1, sizeof *ctx);
  if (!ctx) return NULL;
  ctx->client = client;
  ctx->sinks = sinks;
  ctx->handler = handler;
  // Zeroed memory would read as handle 0, so both handles are set to -1, which marks none.
  ctx->io_thread = -1;
  ctx->creator = -1;
  freelist_init(&ctx->free_records, sizeof(notification_record), kRecordChunk);
  ctx->lock = lock_create(1);
  if (ctx->lock < 0) {
    free(ctx);
    return NULL;
  }
  ctx->creator = thread_self_handle();
  // The lock is created already held; without this release the new thread would block on its first
  // step.
  lock_give(ctx);
  if (ctx->creator >= 0) ctx->io_thread = thread_create(notifications_io_thread, ctx);
  if (ctx->io_thread < 0) {
    notifications_trace(ctx, "Failed to initialize notifications context\n");
    context_destroy(ctx);
    return NULL;
  }

  // Only the ready flag counts: an alert left over from earlier work must not
  // pass for the thread's signal.
  for (;;) {
    lock_take(ctx);
    int ready = ctx->io_ready;
    lock_give(ctx);
    if (ready) break;
    thread_wait_alert(-1);
  }
  lock_take(ctx);
  // The thread holds the lock from its signal until it enters the loop or has given up, so this
  // reads a settled value.
  int running = ctx->events != NULL;
  lock_give(ctx);
  if (running) return ctx;

  notifications_trace(ctx, "Failed to initialize notifications context\n");
  // The thread still traces and releases the lock after its signal.
  thread_join(ctx->io_thread, NULL, -1);
  context_destroy(ctx);
  return NULL;
}

// On 1 the payload belongs to the queue and is released after dispatch, by a purge or when the
// context is freed. On 0 it stays with the caller.
int notification_post(notification_context* ctx, struct session* session, void* payload,
                      int type) {
  // An unknown type would never be taken off the queue.
  if (!ctx || type < 0 || type > NOTIFICATION_TYPE_MAX) return 0;
  lock_take(ctx);
  notification_record* rec = (notification_record*)freelist_take(&ctx->free_records);
  if (!rec) {
    lock_give(ctx);
    return 0;
  }
  rec->next = NULL;
  rec->sequence = ctx->next_sequence;
  // Counted as unsigned because overflow of a signed int is undefined; the number wraps around
  // after the largest int.
  ctx->next_sequence = (int)((unsigned)ctx->next_sequence + 1u);
  rec->session = session;
  rec->payload = payload;
  rec->type = type;
  notifications_trace(ctx, "Posted %s notification (%d)\n", notification_type_name(type),
                      rec->sequence);
  // A post the loop refuses would never be delivered: the caller keeps its payload.
  // The record is queued only afterwards; the dispatcher cannot look before we
  // release the lock.
  if (ctx->events && sevPostNotify(ctx->events, ctx->notify, type, rec->sequence) < 0) {
    // Only the record is given back here; recycling leaves the payload itself untouched for the
    // caller.
    record_recycle(ctx, rec);
    lock_give(ctx);
    return 0;
  }
  if (ctx->tail)
    ctx->tail->next = rec;
  else
    ctx->head = rec;
  ctx->tail = rec;
  lock_give(ctx);
  return 1;
}

// Calls the client on the calling thread, past the queue, the session handler and the lock. The
// payload is not released here, unlike that of a posted notification.
void notification_deliver_now(notification_context* ctx, int type, void* payload) {
  if (ctx) deliver_to_client(ctx, type, payload);
}

// Drops the queued records of one session, or the whole queue when session is NULL. Their events
// still reach the loop and find nothing. A record the dispatcher has already taken is not
// affected.
void notifications_purge(notification_context* ctx, struct session* session) {
  if (!ctx) return;
  lock_take(ctx);
  notification_record* prev = NULL;
  for (notification_record* rec = ctx->head; rec;) {
    // Read before recycling, after which the record may no longer be used.
    notification_record* next = rec->next;
    if (session && rec->session != session) {
      prev = rec;
      rec = next;
      continue;
    }
    if (prev)
      prev->next = next;
    else
      ctx->head = next;
    if (ctx->tail == rec) ctx->tail = prev;
    notifications_trace(ctx, "Purging the %s notification (%d)\n",
                        notification_type_name(rec->type), rec->sequence);
    // The dispatcher will not find the record, so its payload is released here.
    discard_payload(rec->type, rec->payload);
    record_recycle(ctx, rec);
    rec = next;
  }
  lock_give(ctx);
}

void notifications_free(notification_context* ctx) {
  if (!ctx) return;
  lock_take(ctx);
  // Done under the lock, since the I/O thread clears and frees the loop under the same lock.
  if (ctx->events) sevAbort(ctx->events);
  int io_thread = ctx->io_thread;
  ctx->io_thread = -1;
  // Released before the join: the I/O thread needs the lock to clean up after its loop, and
  // joining while holding it would deadlock.
  lock_give(ctx);
  // Joined even when the loop already ended on its own, so no thread record is left behind.
  if (io_thread >= 0) thread_join(io_thread, NULL, -1);
  ctx->sinks = NULL;
  context_destroy(ctx);
}

const session_sinks* notifications_sinks(notification_context* ctx) {
  if (!ctx) return NULL;
  lock_take(ctx);
  const session_sinks* sinks = ctx->sinks;
  lock_give(ctx);
  return sinks;
}
