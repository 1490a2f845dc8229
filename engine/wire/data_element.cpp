/*
 * Hands out buffers that each hold one framed element and steps them through sending or receiving.
 * A buffer comes from data_element_get; it is then either sealed by data_element_finish once its
 * payload is in, or readied by data_element_start_receive and advanced by data_element_received
 * until that reports completion. data_element_release gives it back. Getting and releasing change
 * the pool's counters and lists under the pool's lock, while the framing functions take no lock
 * and rely on one thread at a time working on an element.
 */
#include "engine/wire/data_element.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/thread.h"

enum { LENGTH_FIELD_LIMIT = 65533 };  // lengths from here on are invalid on the wire

// With 8-byte pointers the fields before bytes take 64 bytes, and 64 + 4 + 64004 = 64072. A new
// field or another pointer size stops the build here.
static_assert(sizeof(data_element) == DATA_ELEMENT_BUFFER_SIZE,
              "a data element buffer is one allocation of 64072 bytes");

data_element_pool* data_element_pool_create(int input_max, int output_max,
                                            const session_sinks* sinks) {
  // The zero fill is what makes the lists empty and the counters 0; buffers are allocated later,
  // on demand, by pool_take.
  data_element_pool* pool = (data_element_pool*)calloc(1, sizeof *pool);
  if (pool == NULL) return NULL;
  pool->lock = lock_create(0);
  if (pool->lock < 0) {
    free(pool);
    return NULL;
  }
  pool->input_max = input_max;
  pool->output_max = output_max;
  // Only the pointer is kept, so the sinks must outlive the pool.
  pool->sinks = sinks;
  return pool;
}

// One kind's counters and free list.
typedef struct pool_side {
  const char* name;
  int max;
  // The counters and the list head are pointers into the pool, so a pool_side passed by value
  // still updates the pool itself.
  int* allocated;
  int* beyond;
  data_element** free_list;
} pool_side;

// Any kind but output is treated as input, which is why data_element_get turns unknown kinds away
// first.
static pool_side pool_side_of(data_element_pool* pool, int kind) {
  if (kind == DATA_ELEMENT_OUTPUT)
    return {"output", pool->output_max, &pool->output_allocated, &pool->output_beyond,
            &pool->free_output};
  return {"input", pool->input_max, &pool->input_allocated, &pool->input_beyond, &pool->free_input};
}

// Runs with the pool's lock held. A free buffer is preferred even with force, so force matters
// only when the free list is empty and the count has reached the maximum.
static data_element* pool_take(data_element_pool* pool, int kind, int force) {
  pool_side side = pool_side_of(pool, kind);
  data_element* element = *side.free_list;
  if (element != NULL) {
    *side.free_list = element->next;
    element->next = NULL;
    // A recycled buffer keeps its number and kind, but also its old lengths, cursor and flags; the
    // framing functions must set those before use.
    element->events[0] = element->events[1] = -1;
    sinks_trace(pool->sinks, "Rellocated %s data element buffer %d\n", side.name, element->number);
    return element;
  }
  if (!force && *side.allocated >= side.max) {
    sinks_trace(pool->sinks, "The maximum %s data element buffer count of %d has been reached\n",
                side.name, side.max);
    return NULL;
  }
  element = (data_element*)malloc(sizeof *element);
  if (element == NULL) {
    sinks_trace(pool->sinks, "Unable to allocate %s data element buffer %d\n", side.name,
                *side.allocated + 1);
    return NULL;
  }
  // Clears only the bookkeeping fields; the 64008 element bytes stay uninitialised until a header
  // and payload are written.
  memset(element, 0, offsetof(data_element, bytes));
  element->pool_next = pool->all;
  pool->all = element;
  element->kind = kind;
  // Tested before the count goes up: with a maximum of 8 and 8 allocated, a forced buffer counts
  // as beyond and gets number 9. The beyond counter is a running total that release does not
  // lower.
  if (*side.allocated >= side.max) (*side.beyond)++;
  element->number = ++*side.allocated;
  element->events[0] = element->events[1] = -1;
  sinks_trace(pool->sinks, "Allocated %s data element buffer %d of a maximum of %d\n", side.name,
              element->number, side.max);
  return element;
}

data_element* data_element_get(data_element_pool* pool, int kind, int force) {
  if (pool == NULL) return NULL;
  if (kind != DATA_ELEMENT_INPUT && kind != DATA_ELEMENT_OUTPUT) {
    sinks_trace(pool->sinks, "Invalid data element buffer allocation type of %d requested\n", kind);
    return NULL;
  }
  // The lock spans the free list lookup, the limit test and the count update, so two threads can
  // neither take the same buffer nor both claim the last place below the maximum.
  lock_acquire(pool->lock, -1);
  data_element* element = pool_take(pool, kind, force);
  lock_release(pool->lock);
  return element;
}

// Walks the links rather than the elements, so removing the head needs no special case. The caller
// holds the lock.
static void pool_unlink(data_element_pool* pool, data_element* element) {
  for (data_element** at = &pool->all; *at != NULL; at = &(*at)->pool_next) {
    if (*at == element) {
      *at = element->pool_next;
      return;
    }
  }
}

void data_element_release(data_element_pool* pool, data_element* element) {
  if (pool == NULL || element == NULL) return;
  lock_acquire(pool->lock, -1);
  pool_side side = pool_side_of(pool, element->kind);
  sinks_trace(pool->sinks, "Releasing %s data element buffer %d\n", side.name, element->number);
  // The buffer's own number decides, not the current count: with a maximum of 8, number 9 is freed
  // and number 3 is kept. It must leave the list of all buffers first, or data_element_pool_free
  // would free it again.
  if (element->number > side.max) {
    pool_unlink(pool, element);
    (*side.allocated)--;
    free(element);
  } else {
    if (element->kind == DATA_ELEMENT_OUTPUT) {
      // The events are set before the buffer is on the free list, but still under the lock, so a
      // woken thread that calls data_element_get waits until the buffer is there. Each slot is
      // then cleared so that it is not posted again by a later release.
      for (int stream = 0; stream < 2; ++stream) {
        if (element->events[stream] == -1) continue;
        event_set(element->events[stream]);
        sinks_trace(pool->sinks,
                    "Posted output data element buffer available event for stream %d\n", stream);
        element->events[stream] = -1;
      }
    }
    element->next = *side.free_list;
    *side.free_list = element;
  }
  lock_release(pool->lock);
}

// Takes no lock, so no other thread may still be using the pool or holding one of its buffers.
void data_element_pool_free(data_element_pool* pool) {
  if (pool == NULL) return;
  data_element* element = pool->all;
  while (element != NULL) {
    data_element* next = element->pool_next;
    free(element);
    element = next;
  }
  lock_destroy(pool->lock);
  free(pool);
}

// Returns string literals, which the caller must not free.
const char* data_element_type_name(int type) {
  switch (type) {
    case 1:
      return "activate manifest";
    case 2:
      return "data";
    case 3:
      return "data terminator";
    case 4:
      return "abort";
    case 5:
      return "purge";
    case 6:
      return "set location";
    case 15:
      return "activate_stream";
    case 16:
      return "file complete";
    case 17:
      return "file done";
    case 18:
      return "file send";
    case 19:
      return "file skip";
    case 20:
      return "file skip error";
    case 25:
      return "abort acknowledgement";
    case 28:
      return "abandon file";
    case 31:
      return "data channel keep alive";
    case 32:
      return "transfer manifest information";
    case 33:
      return "transfer manifest response";
    case 34:
      return "transfer manifest terminator";
    default:
      return "unknowm";
  }
}

// ---- Tracing ----

void data_element_trace(const session_sinks* sinks, data_element* element, int mode) {
  int type = data_element_type(element);
  if (mode == DATA_ELEMENT_TRACE_RECEIVED || mode == DATA_ELEMENT_TRACE_ENQUEUING)
    sinks_trace(sinks, "%s '%s' (%d) data element for stream %d, seq=%d, length %d\n",
                mode == DATA_ELEMENT_TRACE_ENQUEUING ? "Enqueuing a" : "Received a complete",
                data_element_type_name(type), type, data_element_stream(element), element->sequence,
                data_element_length_field(element));
  const char* detail = NULL;
  switch (type) {
    case ELEMENT_DATA_TERMINATOR:
    case ELEMENT_FILE_DONE:
      detail = "\tBytes=%.*s\n";
      break;
    case ELEMENT_ABORT:
      detail = "\tAbort message=%.*s\n";
      break;
    case ELEMENT_PURGE:
      detail = "\tPurge message=%.*s\n";
      break;
    case ELEMENT_SET_LOCATION:
      detail = "\tLocation=%.*s\n";
      break;
    case ELEMENT_ACTIVATE_STREAM:
      detail = "\tFile number=%.*s\n";
      break;
    case ELEMENT_FILE_COMPLETE: {
      // Split at the first blank; the payload is read in place, never changed.
      const char* text = (const char*)element->bytes + DATA_ELEMENT_HEADER_SIZE;
      // With the payload "1234 7" the length is 6 and the blank is at 4, so first is 4 and rest is
      // 6 - 4 - 1 = 1. Without a blank the whole payload is shown as Bytes and FileNumber stays
      // empty.
      int length = element->payload_length;
      const char* blank = (const char*)memchr(text, ' ', (size_t)length);
      int first = blank ? (int)(blank - text) : length;
      int rest = blank ? length - first - 1 : 0;
      sinks_trace(sinks, "\tBytes=%.*s, FileNumber=%.*s\n", first, text, rest, blank ? blank + 1 : "");
      return;
    }
    default:
      return;
  }
  // The payload has no terminating NUL, so the precision in the format bounds what is printed.
  sinks_trace(sinks, detail, element->payload_length,
              (const char*)element->bytes + DATA_ELEMENT_HEADER_SIZE);
}

// The owner must have stored the payload and set payload_length beforehand, as both the length
// field and remaining come from it. The 16-bit cast loses nothing up to the 64004 byte maximum.
void data_element_finish(data_element* element, int type, int stream, int sequence) {
  element->bytes[0] = (unsigned char)type;
  element->bytes[1] = (unsigned char)stream;
  be16_write(element->bytes + 2, (uint16_t)element->payload_length);
  element->cursor = element->bytes;
  element->remaining = element->payload_length + DATA_ELEMENT_HEADER_SIZE;
  element->sequence = sequence;
  element->send_time = 0;
}

// ---- Reassembly ----

void data_element_start_receive(data_element* element, int sequence) {
  element->cursor = element->bytes;
  element->payload_length = 0;
  element->remaining = DATA_ELEMENT_HEADER_SIZE;
  // A header flag left from the buffer's last use would make the next four bytes count as a
  // finished payload.
  element->flags = 0;
  element->sequence = sequence;
}

int data_element_received(data_element* element, int count, const session_sinks* sinks) {
  // Keeps the cursor within the part being read, header or payload; bytes past it are not counted.
  if (count > element->remaining) count = element->remaining;
  element->cursor += count;
  element->remaining -= count;
  // Read before the flag is set below, so it tells whether the bytes just counted belonged to the
  // payload or to the header.
  int header_done = element->flags & DATA_ELEMENT_HEADER_COMPLETE;
  if (element->remaining > 0) {
    sinks_trace(sinks,
                header_done ? "Received %d more bytes of the data element, seq=%d, remlen=%d\n"
                            : "Received %d more bytes of the data element header, seq=%d, remlen=%d\n",
                count, element->sequence, element->remaining);
    return DATA_ELEMENT_PARTIAL;
  }
  if (header_done) return DATA_ELEMENT_COMPLETE;
  element->flags |= DATA_ELEMENT_HEADER_COMPLETE;
  int type = data_element_type(element);
  int length = data_element_length_field(element);
  // The payload area ends before the largest length the wire allows: such an
  // element is refused like an invalid length, never read past the buffer.
  if (length >= LENGTH_FIELD_LIMIT || length > DATA_ELEMENT_PAYLOAD_MAX) {
    sinks_trace(sinks,
                "Received a '%s' (%d) data element header for stream, seq=%d, with an invalid "
                "length field of %d\n",
                data_element_type_name(type), type, element->sequence, length);
    // Remaining is 0 and the header flag is set by now, so the element must be restarted or
    // released, not fed further.
    return DATA_ELEMENT_BAD_LENGTH;
  }
  // The same two fields now track the payload. For a length of 10, the 4 header bytes give PARTIAL
  // with 10 remaining, 6 more give PARTIAL with 4 remaining, and the last 4 give COMPLETE.
  element->payload_length = element->remaining = length;
  element->cursor = element->bytes + DATA_ELEMENT_HEADER_SIZE;
  sinks_trace(sinks, "Received a '%s' (%d) data element header for stream %d, seq=%d, remlen=%d\n",
              data_element_type_name(type), type, data_element_stream(element), element->sequence,
              length);
  // An element without a payload is finished here, since no further read would come to complete
  // it.
  return length == 0 ? DATA_ELEMENT_COMPLETE : DATA_ELEMENT_PARTIAL;
}
