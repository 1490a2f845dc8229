/*
 * Keeps a pool of data element buffers for input and output, each kind with its own limit,
 * counters and free list, all guarded by one lock. data_element_get takes a buffer from the free
 * list or allocates one, and data_element_release puts it back or frees it. A buffer's number
 * decides which: numbers up to the limit are kept for reuse, higher ones come from forced
 * requests. Every buffer is also on the pool's list of all buffers, through which
 * data_element_pool_free reaches those still lent out.
 */
#include "engine/session/data_element.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/thread.h"

static_assert(sizeof(data_element) == DATA_ELEMENT_BUFFER_SIZE,
              "a data element buffer is one allocation of 64072 bytes");

data_element_pool* data_element_pool_create(int input_max, int output_max,
                                            const session_sinks* sinks) {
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
  int* allocated;
  int* beyond;
  data_element** free_list;
} pool_side;

// The counters and the list head are returned as pointers, so pool_take and data_element_release
// change the pool itself through the copy.
static pool_side pool_side_of(data_element_pool* pool, int kind) {
  if (kind == DATA_ELEMENT_OUTPUT)
    return {"output", pool->output_max, &pool->output_allocated, &pool->output_beyond,
            &pool->free_output};
  return {"input", pool->input_max, &pool->input_allocated, &pool->input_beyond, &pool->free_input};
}

static data_element* pool_take(data_element_pool* pool, int kind, int force) {
  pool_side side = pool_side_of(pool, kind);
  data_element* element = *side.free_list;
  if (element != NULL) {
    *side.free_list = element->next;
    // Only the link and the events are reset. The other fields and the payload still hold what the
    // last use left in them.
    element->next = NULL;
    element->events[0] = element->events[1] = -1;
    sinks_trace(pool->sinks, "Rellocated %s data element buffer %d\n", side.name, element->number);
    return element;
  }
  // With a limit of 4 and 4 allocated, a plain request gets NULL here, while a forced one goes on
  // and makes buffer 5.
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
  // Clears the fields before the payload bytes and leaves the payload itself uninitialised, which
  // saves touching the whole buffer.
  memset(element, 0, offsetof(data_element, bytes));
  element->pool_next = pool->all;
  pool->all = element;
  element->kind = kind;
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
  lock_acquire(pool->lock, -1);
  data_element* element = pool_take(pool, kind, force);
  lock_release(pool->lock);
  return element;
}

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
  // With a limit of 4, buffer 5 leaves the list of all buffers and is freed, so the count shrinks
  // back towards 4. It must be unlinked first, or data_element_pool_free would free it again.
  if (element->number > side.max) {
    pool_unlink(pool, element);
    (*side.allocated)--;
    free(element);
  } else {
    // The events are posted with the lock still held, so a woken thread that calls
    // data_element_get finds this buffer already on the free list.
    if (element->kind == DATA_ELEMENT_OUTPUT) {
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

void data_element_pool_free(data_element_pool* pool) {
  if (pool == NULL) return;
  // Walks the list of all buffers, not the free lists, so lent buffers are freed too: nobody may
  // still hold one. The next pointer is read before its buffer goes.
  data_element* element = pool->all;
  while (element != NULL) {
    data_element* next = element->pool_next;
    free(element);
    element = next;
  }
  lock_destroy(pool->lock);
  free(pool);
}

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
